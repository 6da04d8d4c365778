#pragma once
// TransactionManager: sends the transactions and deployments of one account and waits for their receipts.
//
// Every send takes the manager's mutex, reads the account's pending nonce, hands a copy of the account's
// transaction options carrying the nonce to the caller's send function and releases the mutex once the
// transaction is submitted; waiting happens outside the mutex, so a slow block never holds up the next send.
// Every wait under the mutex has the manager's call time limit: the wait for the mutex, the nonce read, the
// node's answers about earlier transactions (below) and the send function itself, which runs on a thread of
// its own while its caller waits. A node that stops answering fails the sends, it does not hold them; the
// requests it leaves unanswered run on at most kMaxUnansweredCalls threads of the manager (BoundedCalls). A
// send function that outlives the limit lets the mutex go and keeps its caller until it returns.
// The nonce given out is max(pending nonce, last nonce used + 1): a transaction that has not reached the
// node's pending state yet never has its nonce handed out twice.
// A submission whose outcome is not known (its request ran past the limit or failed in an unclear way, or the
// wait for its receipt timed out) keeps its nonce in doubt: no send gets it while the request may still
// deliver the transaction. Once the request has ended, the next send asks the node for the transaction by
// hash: a known one keeps its nonce used, an unknown one gives it back (the node's pending nonce is taken
// again). A nonce is thus given back only when its transaction is known to be in neither the pool nor the
// chain: dropped (unknown to the node for a while), replaced, or not known after its request ended.
//
// A send is in doubt until the node says where its transaction is. Whatever comes back in place of the
// acknowledgement once the transaction was signed (the node's error object, a transport error, an HTTP status,
// a closed connection, a time-out, an answer that cannot be read) holds its nonce, and before anything is
// reported, freed or sent again the manager asks the node for the transaction by its hash (within the call time
// limit): one rule, sendOutcome below, for every send of the manager (ExecTrans, SendFunds, Resubmit) and so for
// settlement and the commands. Mined or pending, the send went through and is answered as sent, whatever the
// error said (a gateway's "request timed out" after the node took it, "already known"). Unknown to the node, it
// is refused, with the node's words, when the error was one of the node's own refusals of the transaction
// (RefusalOf: nonce too low, funds, price, size, gas, sender ...); not sent when no request was written (the send
// function failed on its own, or eth::Delivery::NotSent), or when the account's nonce has passed it and the node,
// asked once more, still does not know it (the error says another transaction took that nonce); its nonce is then
// free. A request written and not answered by the node (eth::Delivery::Unanswered: a time-out, a closed connection,
// and, as the chain clients mark them, a gateway's status or error object, busy: submission.hpp) may reach the node
// later than its sender stopped waiting: the error says the transaction may have reached it and the nonce stays
// held, as it does when the node cannot be asked (the next send asks again, once the call time limit has passed
// once more). "Not sent" is thus said only when the transaction cannot arrive. The error of a failed
// send is a SendError (SendErrorOf), whatever wraps it; a report function hears of every answer that was lost
// (all but the node's refusals).
//
// Waits are bounded: a wait ends with an error when its transaction is replaced (another transaction of the
// account was mined with its nonce), dropped, timed out, or when the call it serves ends (call_abort.hpp: the
// transaction stays sent, its nonce in doubt). A mined transaction is done only when its status is success.
//
// Stop (also Close) ends every wait and pause of the manager at once with an error of kind Cancelled and
// refuses later sends; the owner stops its managers first when it shuts down, so that no task waits on a
// chain that will not answer any more.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "eth/abi/bind/bound.hpp"
#include "eth/abi/bind/generated.hpp"
#include "eth/common/bigint.hpp"
#include "eth/types/contract_address.hpp"
#include "src/ethutils/factory.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/bounded_call.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::server::trans {

// An external user account below this balance (wei) gets funded.
extern const eth::uint256 ExtUserMinBalance;  // 0.1 ether
// The amount sent when funding (wei).
extern const eth::uint256 ExtUserFundBalance;  // 2 ether

// Funding settings read by the tenant deployment.
struct Config {
  eth::BigInt DefaultTenantFund;
  eth::BigInt DefaultAdminFund;
};

struct WaitOptions {
  std::chrono::milliseconds poll{200};                    // between two receipt reads
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};  // whole wait
  std::chrono::milliseconds dropGrace{std::chrono::seconds(5)};  // unknown to the node this long: dropped
};

// What became of a send whose answer was not the node's plain acknowledgement.
enum class SendState {
  Refused,  // the node refused the transaction (RefusalOf) and, asked by hash, does not know it
  NotSent,  // nothing was signed, no request was written, or the account's nonce has passed the transaction;
            // and the node does not know it: it cannot arrive
  InDoubt,  // the answer was lost and the node could not be asked, or does not know the transaction while the
            // request may still reach it (written, and the node did not answer it: eth::Delivery::Unanswered):
            // the transaction may still be mined
  Pending,  // the answer was lost; the node holds the transaction in its pool
  Mined,    // the answer was lost; the transaction is in a block
};
std::string_view SendStateText(SendState s);  // "refused", "not sent", "in doubt", "pending", "mined"

// A send whose answer was lost (anything but a plain acknowledgement or the node's refusal), once the node was
// asked about it.
struct LostAnswer {
  eth::Hash hash;
  uint64_t nonce = 0;
  SendState state = SendState::InDoubt;    // NotSent, InDoubt, Pending or Mined
  std::optional<eth::Receipt> receipt;     // when mined and the receipt could be read
  std::string error;                       // what the send ran into
  // InDoubt only: the node was asked and does not know the transaction, but the request was written and the
  // node did not answer it, so it may still reach the node (else the node could not be asked).
  bool mayArrive = false;
};
using LostAnswerFn = std::function<void(const LostAnswer&)>;

// The error of a send that failed: its state (Refused, NotSent or InDoubt) and, once a transaction was signed,
// its hash and nonce. The text is the node's or the transport's; for a send in doubt, followed by what is known
// of its transaction.
class SendError final : public errors::ErrorValue {
 public:
  SendError(SendState state, std::string text, std::optional<eth::Hash> hash = std::nullopt,
            std::optional<uint64_t> nonce = std::nullopt)
      : state(state), hash(hash), nonce(nonce), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  const SendState state;
  const std::optional<eth::Hash> hash;
  const std::optional<uint64_t> nonce;

 private:
  std::string text_;
};
// The send error that e is or has among its causes; null when there is none.
std::shared_ptr<const SendError> SendErrorOf(const errors::Err& e);

// A send function submits one transaction built on the options it is given and returns it.
using SendFn = std::function<eth::Result<eth::Transaction>(const eth::bind::TransactOpts&)>;

class TransactionManager : public std::enable_shared_from_this<TransactionManager> {
 public:
  // Opens the kept client and reads the network id through it.
  static errors::Result<std::shared_ptr<TransactionManager>> MakeTransMan(ClientMaker makeClient,
                                                                         eth::bind::TransactOpts bt,
                                                                         const log::Log* lg = nullptr);
  ~TransactionManager();

  // One send under the nonce discipline.
  errors::Result<eth::Transaction> ExecTrans(const SendFn& send);
  // A send, then the wait for its receipt. A failed (reverted) receipt is an error; with expectLogs a receipt
  // without logs is one too.
  errors::Result<eth::Receipt> ExecWaitTrans(const SendFn& send, bool expectLogs);

  // One deployment under the nonce discipline (a generated Deploy<Contract> applied to the options). When the
  // answer to it was lost and the node has its transaction (pending or mined), the deployment is answered all
  // the same: the deploy function is called once more with the same nonce and `noSend` set, which builds the
  // binding at the contract's address without submitting anything (the first send's transaction is answered).
  template <class B>
  using DeployFn = std::function<eth::Result<eth::bind::Deployment<B>>(const eth::bind::TransactOpts&)>;
  template <class B>
  errors::Result<eth::bind::Deployment<B>> ExecDeploy(const DeployFn<B>& deploy) {
    std::optional<eth::bind::Deployment<B>> out;
    auto tx = ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
      auto d = deploy(o);
      if (!d) return std::unexpected(d.error());
      out.emplace(std::move(*d));
      return out->tx;
    });
    if (!tx) return std::unexpected(tx.error());
    if (!out) {
      auto b = deploy(rebindOpts(*tx));
      if (!b) return std::unexpected(lostDeployment(*tx, b.error()));
      out.emplace(eth::bind::Deployment<B>{eth::CreateAddress(bt_.from, tx->nonce), *tx, std::move(b->binding)});
    }
    return std::move(*out);
  }
  // A deployment and the wait until it is mined with code at its address; the address is the one the
  // receipt records. A deployment that was sent and then failed (reverted, or no code) is an error record
  // of op "ExecWaitDeploy" that keeps the contract's address under "address", the wait's error its cause.
  template <class B>
  errors::Result<std::pair<eth::Address, B>> ExecWaitDeploy(const DeployFn<B>& deploy) {
    auto d = ExecDeploy<B>(deploy);
    if (!d) return std::unexpected(d.error());
    auto at = waitDeployed(d->tx, d->address);
    if (!at) return std::unexpected(at.error());
    return std::pair<eth::Address, B>(*at, std::move(d->binding));
  }
  // ExecWaitDeploy for a caller that needs only the contract's address (a lost answer needs no binding).
  template <class B>
  errors::Result<eth::Address> ExecWaitDeployAt(const DeployFn<B>& deploy) {
    std::optional<eth::Address> sentTo;
    auto tx = ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
      auto d = deploy(o);
      if (!d) return std::unexpected(d.error());
      sentTo = d->address;
      return d->tx;
    });
    if (!tx) return std::unexpected(tx.error());
    return waitDeployed(*tx, sentTo.value_or(eth::CreateAddress(bt_.from, tx->nonce)));
  }

  // Waits (bounded) for the receipt of a transaction of this account; a reverted one is an error.
  errors::Result<eth::Receipt> WaitMined(const eth::Transaction& tx);
  // The same, but a mined receipt is returned whatever its status.
  errors::Result<eth::Receipt> WaitReceipt(const eth::Transaction& tx);
  // Submits an already signed transaction of this account again, under the send mutex.
  errors::Result<void> Resubmit(const eth::Transaction& tx);

  // A fresh client; the caller closes it.
  errors::Result<ClientPtr> MakeClient();
  // MakeClient bound to this manager, for operations that take a client maker.
  ClientMaker Maker();
  eth::Address GetAddress() const { return bt_.from; }
  eth::bind::SignerFn GetSigner() const { return bt_.signer; }
  uint64_t NetworkId() const { return chainId_; }
  // Closes the kept client; the last operation on a manager. It stops the manager first.
  void Close();
  // Ends the waits and pauses in progress and refuses further sends and waits (errors of kind Cancelled).
  void Stop();
  bool Stopped() const { return stop_.stop_requested(); }
  // Sleeps d unless the manager stops first; false when stopped.
  bool Pause(std::chrono::milliseconds d) const;
  // The error of an operation that the stop ended.
  static errors::Err StoppedError(std::string_view op);

  errors::Result<bool> CheckCodeAt(const eth::Address& a);
  errors::Result<uint64_t> CurrentNonce();

  // A plain value transfer from this account through ec, waited for. It must be signed with the chain id. The
  // gas-price read and the submission through ec each have the funding time limit (10 s); the submission
  // happens outside the send mutex. Both run as the manager's bounded requests.
  errors::Result<void> SendFunds(const ClientPtr& ec, const eth::Address& toAcct, const eth::uint256& amt);
  // Tops up an external user account below ExtUserMinBalance; one funding at a time per account. Answers the
  // user's address.
  errors::Result<std::optional<eth::Address>> HandleExtWalletRequest(const eth::Address& contentSpace,
                                                                     const eth::Address& taAddr,
                                                                     const eth::Address& extUserAddr);

  // ---- Contract operations. Each opens its own client through the maker, uses it as the contract backend
  // and closes it on every way out; sends go through ExecTrans/ExecWaitTrans (mutex and nonce discipline).
  // Nothing is undone on failure: what was deployed or sent before it stays on the chain.

  // Deploys a content space with its KMS manager and five factories and links them to it (14 transactions;
  // 13 with the dated factory set of useV2Factories, which has no content-factory helper). The space is the
  // first deployment sent. Every link is read back before the next step.
  errors::Result<eth::Address> CreateContentSpace(const std::string& spaceName, bool useV2Factories);
  // Adds a KMS locator to the KMS manager of the space; a locator the manager does not take is an error.
  errors::Result<void> SetSpaceKMSAddress(const eth::Address& spaceAddr, const format::id::ID& kmsId,
                                          const eth::Bytes& locator);

  // Whether the contract at factoryAddr is a factory of the kind, by the beginning of its version text.
  errors::Result<void> CheckFactoryAddrAndMethodInvokedMatches(ethutils::FactoryMethod factoryMethod,
                                                               const eth::Address& factoryAddr);
  struct FactoryChange {
    eth::Address oldFactory, newFactory;
  };
  // Sets a factory of the space: factoryAddr, or a newly deployed factory of the kind when it is zero.
  errors::Result<FactoryChange> SetFactory(const eth::Address& spcAddr, ethutils::FactoryMethod factoryMethod,
                                           const eth::Address& factoryAddr);

  // Deploys a tenant of the space with its functions contract (registered under Tt4Bytes and Ag4Bytes),
  // attaches the admin group when the owner manages it, hands the tenant to the owner and funds the owner
  // with Conf->DefaultAdminFund. Only the space owner or a KMS registered with the space may do this.
  errors::Result<eth::Address> DeployTenant(const std::string& tenantName, const eth::Address& spaceAddr,
                                            const eth::Address& ownerAddr,
                                            const std::optional<eth::Address>& maybeAdminGroupAddr);
  // Calls the function registered with the tenant under func4Bytes, after the tenant's own pre-flight check
  // of the signed token. sigBytes: R, S, V (65 bytes; V 0/1 or 27/28).
  errors::Result<void> CallFuncUintAddr(const format::id::ID& tenantId, const ethutils::Selector& func4Bytes,
                                        const eth::BigInt& callUint, const eth::Address& callAddr,
                                        const std::string& encToken, eth::BytesView sigBytes);

  // Stores metaKey = metaVal on the meta object of the id (a user id: the user's access wallet in the space);
  // nothing is sent when the value is already there. The value written is checked on the chain.
  errors::Result<void> SetObjectMeta(const eth::Address& spaceAddr, std::string_view metaIdStr,
                                     std::string_view metaKey, std::string_view metaVal);
  // Creates an access group through the space and answers its address from the space's event.
  errors::Result<eth::Address> CreateGroup(const eth::Address& spaceAddr);
  // Drops the pending commit of an editable object: the transaction hash, or "" when nothing is pending.
  errors::Result<std::string> ClearPendingCommit(const format::id::ID& qId);

  using StatusFn = std::function<void(const std::string&)>;
  // Deletes all but the 10 newest versions of an editable object (a library or a content object), in
  // batches of 100 with a pause of batchDelay seconds after each, reporting progress through statusFunc. A dry
  // run only reports what it would delete.
  errors::Result<void> DeleteVersions(const eth::Address& spaceAddr, const format::id::ID& objId, bool dryRun,
                                      int64_t batchDelay, const StatusFn& statusFunc);

  // Deletes a library with the given content objects (their versions, the objects, the library's versions and
  // the library), then has every access index that recorded rights on them clean up. Only what this account
  // owns is deleted. The report's lines start with "(I) ", "(W) " or "(F) " (the failure that ended the run).
  errors::Result<std::vector<std::string>> DeleteLibraryFull(const eth::Address& spaceAddr,
                                                             const format::id::ID& libId,
                                                             const std::vector<format::id::ID>& cobjIds, bool dryRun);

  std::shared_ptr<Config> Conf = std::make_shared<Config>();

  void SetWaitOptions(const WaitOptions& w) { wait_ = w; }
  const WaitOptions& GetWaitOptions() const { return wait_; }
  // The pause before the second balance read of a funding and between version deletions (tests make it
  // short); by default Pause.
  void SetSleep(std::function<void(std::chrono::milliseconds)> s) { sleep_ = std::move(s); }
  // Hears of every send whose answer was lost, once the node was asked about it (on the sending thread). Set
  // before the first send.
  void SetLostAnswerReport(LostAnswerFn f) { lostReport_ = std::move(f); }
  // The time limit of SendFunds' gas-price read and submission.
  void SetFundsTimeout(std::chrono::milliseconds t) { fundsTimeout_ = t; }
  // The time limit of the wait for the send mutex, of each chain request made under it and of the send
  // function (default 60 s).
  void SetCallTimeout(std::chrono::milliseconds t) { callTimeout_ = t; }
  // While this many requests of the manager are left running past their time limit, new ones fail at once.
  static constexpr int kMaxUnansweredCalls = 4;
  // The manager's requests left running past their time limit.
  int UnansweredCalls() const { return calls_.unanswered(); }
  const log::Log& lg() const { return *log_; }

 private:
  TransactionManager(ClientMaker makeClient, eth::bind::TransactOpts bt, ClientPtr ec, uint64_t chainId,
                     const log::Log* lg);
  // The nonce of the next send; none when the node's pending nonce could not be read (the send goes on without
  // one), an error when the node did not answer within the call time limit. transMtx_ held.
  errors::Result<std::optional<uint64_t>> nextNonce(const ClientPtr& ec);
  ClientPtr keptClient() const;
  errors::Result<eth::Address> waitDeployed(const eth::Transaction& tx, const eth::Address& sentTo);
  // The options that build a deployment sent as tx again without submitting it (its nonce, price and gas; the
  // signer answers tx itself).
  eth::bind::TransactOpts rebindOpts(const eth::Transaction& tx) const;
  // The error of a deployment whose answer was lost while the node has its transaction and whose binding could
  // not be built again (why): the contract is (or will be) at its address.
  errors::Err lostDeployment(const eth::Transaction& tx, const eth::Error& why);
  errors::Result<eth::Receipt> waitFor(const eth::Transaction& tx);
  void forgetNonce(uint64_t nonce);

  // A submission whose outcome its caller did not learn. `ended` is set once the request has returned;
  // `hash`, when known, is written before that. A request written that the node did not answer may still reach
  // the node after it returned: the node is not asked for it before askAfter.
  struct Submission {
    std::atomic<bool> ended{false};
    std::optional<eth::Hash> hash;
    std::chrono::steady_clock::time_point askAfter{};
  };
  // Marks a submission ended when the last copy of the request holding it goes.
  struct EndMark {
    explicit EndMark(std::shared_ptr<Submission> sub) : s(std::move(sub)) {}
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;
    ~EndMark() { s->ended.store(true, std::memory_order_release); }
    std::shared_ptr<Submission> s;
  };
  struct Doubt {
    uint64_t nonce;
    std::shared_ptr<Submission> sub;
  };
  // A request written that the node did not answer (eth::Delivery::Unanswered) may reach the node late: the node
  // is not asked for its transaction before the call time limit has passed once more. Before the submission is
  // held or marked ended.
  void askLater(Submission& s, const eth::Error& cause) const;
  // Holds the nonce of a submission in doubt (nonceMu_ taken inside).
  void holdInDoubt(uint64_t nonce, std::shared_ptr<Submission> sub);
  // Asks the node about the ended submissions in doubt and settles each it answers for. transMtx_ held.
  void settleDoubts(const ClientPtr& ec);
  // The one rule for a send that did not end in the node's plain acknowledgement (see above): the submission
  // (its nonce held in doubt, its hash known) failed with `cause`. Once the request has ended, the node is asked
  // for the transaction by hash (and, when it does not know it, for the account's nonce) and the nonce settled
  // by the answer. Null when the node has the transaction (pending or mined), else the SendError to report.
  errors::Err sendOutcome(const ClientPtr& ec, const std::shared_ptr<Submission>& sub, uint64_t nonce,
                          const eth::Error& cause);

  ClientMaker makeClient_;
  eth::bind::TransactOpts bt_;
  mutable std::mutex ecMu_;
  ClientPtr ec_;
  uint64_t chainId_ = 0;
  eth::UnitMutex transMtx_;  // the send mutex
  std::mutex nonceMu_;         // the two below; never held across a request
  uint64_t lastPendingNonce_ = ~uint64_t(0);
  std::optional<uint64_t> lastUsed_;  // the nonce of the last transaction submitted
  std::vector<Doubt> doubts_;         // nonces never handed out while here
  WaitOptions wait_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::chrono::milliseconds fundsTimeout_{std::chrono::seconds(10)};
  std::chrono::milliseconds callTimeout_{std::chrono::seconds(60)};
  BoundedCalls calls_{kMaxUnansweredCalls};
  const log::Log* log_;
  LostAnswerFn lostReport_;
  std::stop_source stop_;
};

using TransManPtr = std::shared_ptr<TransactionManager>;

// Transaction options of a key held in the process, signing with the chain id (EIP-155).
eth::bind::TransactOpts NewKeyedTransactor(const eth::PrivateKey& key, uint64_t chainId);

}  // namespace vyn::server::trans
