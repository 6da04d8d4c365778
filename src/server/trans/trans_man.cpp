#include "src/server/trans/trans_man.hpp"

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "eth/common/hex.hpp"
#include "eth/types/contract_address.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/call_abort.hpp"

namespace vyn::server::trans {

using eth::Address;
using eth::Transaction;

namespace {

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }
std::unexpected<errors::Err> failEth(const eth::Error& e) { return std::unexpected(errors::Str(e.message)); }

// The node's own verdict on the transaction (nonce, funds, price, size, gas, sender): it will not take it as
// sent. "Already known" is no verdict: the node said it holds the transaction.
bool nodeRefused(Refusal r) { return r != Refusal::None && r != Refusal::AlreadyKnown; }

// A request that was written and that the node did not answer (a time-out, a closed connection, or an answer
// from the way to the node: a gateway's status or error object, busy; submission.hpp) may reach the node later
// than its sender stopped waiting.
bool mayStillArrive(const eth::Error& cause) {
  return cause.delivery == eth::Delivery::Unanswered && !nodeRefused(RefusalOf(cause));
}

// The error of a mined transaction that failed; none for a successful one.
errors::Err failedStatus(const eth::Receipt& r) {
  if (r.status == eth::kReceiptStatusSuccessful) return nullptr;
  return errors::Str("transaction failed - status 0. hash '" + r.txHash.hex() + "', gas used " +
                     std::to_string(r.gasUsed));
}

}  // namespace

std::string_view SendStateText(SendState s) {
  switch (s) {
    case SendState::Refused: return "refused";
    case SendState::NotSent: return "not sent";
    case SendState::InDoubt: return "in doubt";
    case SendState::Pending: return "pending";
    case SendState::Mined: return "mined";
  }
  return "in doubt";
}

std::shared_ptr<const SendError> SendErrorOf(const errors::Err& e) {
  // Causes nest at most as deep as the error records allow; the walk stops at the first plain error.
  errors::Err at = e;
  for (int depth = 0; at && depth < 10000; ++depth) {
    if (auto s = std::dynamic_pointer_cast<const SendError>(at)) return s;
    auto rec = errors::asError(at);
    if (!rec) return nullptr;
    at = rec->Cause();
  }
  return nullptr;
}

TransactionManager::TransactionManager(ClientMaker makeClient, eth::bind::TransactOpts bt, ClientPtr ec,
                                       uint64_t chainId, const log::Log* lg)
    : makeClient_(std::move(makeClient)),
      bt_(std::move(bt)),
      ec_(std::move(ec)),
      chainId_(chainId),
      sleep_([this](std::chrono::milliseconds d) { (void)Pause(d); }),
      log_(lg ? lg : &log::Default()) {}

TransactionManager::~TransactionManager() = default;

errors::Result<std::shared_ptr<TransactionManager>> TransactionManager::MakeTransMan(ClientMaker makeClient,
                                                                                    eth::bind::TransactOpts bt,
                                                                                    const log::Log* lg) {
  auto ec = makeClient();
  if (!ec) return std::unexpected(ec.error());
  auto id = (*ec)->networkID();
  if (!id) {
    (*ec)->close();
    return failEth(id.error());
  }
  return std::shared_ptr<TransactionManager>(new TransactionManager(std::move(makeClient), std::move(bt), *ec, *id, lg));
}

ClientPtr TransactionManager::keptClient() const {
  std::lock_guard g(ecMu_);
  return ec_;
}

void TransactionManager::holdInDoubt(uint64_t nonce, std::shared_ptr<Submission> sub) {
  std::lock_guard g(nonceMu_);
  if (!lastUsed_ || nonce > *lastUsed_) lastUsed_ = nonce;
  doubts_.push_back(Doubt{nonce, std::move(sub)});
}

void TransactionManager::askLater(Submission& s, const eth::Error& cause) const {
  if (mayStillArrive(cause)) s.askAfter = std::chrono::steady_clock::now() + callTimeout_;
}

void TransactionManager::settleDoubts(const ClientPtr& ec) {
  std::vector<Doubt> ended;
  {
    std::lock_guard g(nonceMu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& d : doubts_)
      if (d.sub->ended.load(std::memory_order_acquire) && now >= d.sub->askAfter) ended.push_back(d);
  }
  for (const auto& d : ended) {
    // Without a hash no transaction came out of the request: nothing can hold the nonce.
    bool known = false;
    if (d.sub->hash) {
      const eth::Hash h = *d.sub->hash;
      auto found = calls_.run<std::optional<std::pair<Transaction, bool>>>(
          callTimeout_, "looking up transaction " + h.hex(), [ec, h] { return ec->transactionByHash(h); });
      if (!found) {
        // Not answered: the nonce stays held until the node can tell.
        lg().Warn("could not look up a transaction in doubt - keeping its nonce", "hash", h.hex(), "nonce", d.nonce,
                  "error", found.error().message);
        continue;
      }
      known = found->has_value();
    }
    std::lock_guard g(nonceMu_);
    std::erase_if(doubts_, [&](const Doubt& x) { return x.sub == d.sub; });
    if (known) {
      if (!lastUsed_ || d.nonce > *lastUsed_) lastUsed_ = d.nonce;
    } else {
      lg().Info("transaction in doubt is not known to the node - its nonce is free again", "nonce", d.nonce);
      if (lastUsed_ && *lastUsed_ >= d.nonce) lastUsed_.reset();
    }
  }
}

errors::Err TransactionManager::sendOutcome(const ClientPtr& ec, const std::shared_ptr<Submission>& sub,
                                            uint64_t nonce, const eth::Error& cause) {
  const eth::Hash h = *sub->hash;
  const Refusal refusal = RefusalOf(cause);
  LostAnswer lost{h, nonce, SendState::InDoubt, std::nullopt, cause.message};
  std::string why = "the request may still deliver it";
  std::string taken;  // where the account's nonce has passed the transaction's
  if (sub->ended.load(std::memory_order_acquire)) {
    const auto lookup = [&] {
      return calls_.run<std::optional<std::pair<Transaction, bool>>>(
          callTimeout_, "looking up transaction " + h.hex(), [ec, h] { return ec->transactionByHash(h); });
    };
    auto found = lookup();
    bool passed = false;  // the account's nonce has passed the transaction's
    if (found && !*found) {
      const Address from = bt_.from;
      auto mined = calls_.run<uint64_t>(callTimeout_, "reading the nonce of " + from.hex(),
                                        [ec, from] { return ec->nonceAt(from, std::nullopt); });
      if (mined && *mined > nonce) {
        // Used by this transaction, mined since it was looked up (its request came late, or the node's index
        // had not caught up with its pool), or by another one: asked again, the node tells which.
        passed = true;
        found = lookup();
      }
    }
    if (!found) {
      why = "the node could not be asked for it: " + found.error().message;
      // The node said it holds the transaction: it is there, even though it cannot say so now.
      if (refusal == Refusal::AlreadyKnown) lost.state = SendState::Pending;
    } else if (!*found) {
      if (passed)
        taken = " - nonce " + std::to_string(nonce) + " of " + bt_.from.hex() + " is used by another transaction";
      if (mayStillArrive(cause) && !passed) {
        // Written, and the node did not answer it: the request may still be on its way (a gateway that answered at
        // once and forwards it late). The nonce stays held; the node is asked again once the call time limit has
        // passed once more (askLater).
        lost.mayArrive = true;
        why = "the node does not know it yet, but the request was written and the node has not answered it: it may "
              "still arrive";
      } else {
        // No request was written, the node refused the transaction, or its nonce is used: it cannot arrive.
        lost.state = nodeRefused(refusal) ? SendState::Refused : SendState::NotSent;
      }
    } else if ((*found)->second) {
      lost.state = SendState::Pending;
    } else {
      lost.state = SendState::Mined;
      auto r = calls_.run<std::optional<eth::Receipt>>(callTimeout_, "reading the receipt of " + h.hex(),
                                                        [ec, h] { return ec->transactionReceipt(h); });
      if (r && *r) lost.receipt = std::move(**r);
    }
  }
  if (lost.state != SendState::InDoubt) {
    std::lock_guard g(nonceMu_);
    std::erase_if(doubts_, [&](const Doubt& x) { return x.sub == sub; });
    if (lost.state == SendState::NotSent || lost.state == SendState::Refused) {
      if (lastUsed_ && *lastUsed_ >= nonce) lastUsed_.reset();
    } else if (!lastUsed_ || nonce > *lastUsed_) {
      lastUsed_ = nonce;
    }
  }
  if (lost.state == SendState::Refused) {
    // The node's own verdict, and the node does not have the transaction: its words are the answer.
    lg().Info("the node refused a transaction and does not know it", "account addr", bt_.from.hex(), "hash", h.hex(),
              "nonce", nonce, "refusal", std::string(RefusalText(refusal)), "error", cause.message);
    return std::make_shared<SendError>(SendState::Refused, cause.message + taken, h, nonce);
  }
  lg().Warn("the answer to a send was lost - the node was asked for its transaction", "account addr", bt_.from.hex(),
            "hash", h.hex(), "nonce", nonce, "state", std::string(SendStateText(lost.state)), "error", cause.message);
  if (lostReport_) lostReport_(lost);
  switch (lost.state) {
    case SendState::Pending:
    case SendState::Mined:
      return nullptr;
    case SendState::NotSent:
      // Nothing reached the node: the error is what the send ran into (the report says the node was asked).
      return std::make_shared<SendError>(SendState::NotSent, cause.message + taken, h, nonce);
    default:
      return std::make_shared<SendError>(SendState::InDoubt,
                                         cause.message + " - transaction " + h.hex() + " (nonce " +
                                             std::to_string(nonce) + ") may have reached the node and be mined; " +
                                             why + "; its nonce stays held",
                                         h, nonce);
  }
}

eth::bind::TransactOpts TransactionManager::rebindOpts(const Transaction& tx) const {
  eth::bind::TransactOpts o = bt_;
  o.nonce = tx.nonce;
  o.gasPrice = tx.gasPrice;
  o.gasLimit = tx.gas;
  o.value = tx.value;
  o.noSend = true;
  o.signer = [tx](const Address&, const Transaction&) -> eth::Result<Transaction> { return tx; };
  return o;
}

errors::Err TransactionManager::lostDeployment(const Transaction& tx, const eth::Error& why) {
  const Address at = eth::CreateAddress(bt_.from, tx.nonce);
  const eth::Hash h = tx.hash();
  SendState state = SendState::Pending;
  if (auto ec = keptClient()) {
    auto r = calls_.run<std::optional<eth::Receipt>>(callTimeout_, "reading the receipt of " + h.hex(),
                                                      [ec, h] { return ec->transactionReceipt(h); });
    if (r && *r) state = SendState::Mined;
  }
  return std::make_shared<SendError>(state,
                                     "the answer to deployment " + h.hex() + " was lost; the node has it (" +
                                         std::string(SendStateText(state)) + "): the contract is at " +
                                         eth::toChecksumHex(at) + " once mined, but its binding could not be made: " +
                                         why.message,
                                     h, tx.nonce);
}

errors::Result<std::optional<uint64_t>> TransactionManager::nextNonce(const ClientPtr& ec) {
  const Address from = bt_.from;
  settleDoubts(ec);
  auto pending = calls_.run<uint64_t>(callTimeout_, "reading the pending nonce of " + from.hex(),
                                      [ec, from] { return ec->pendingNonceAt(from); });
  if (!pending && (pending.error().is(eth::ErrorKind::Timeout) || pending.error().is(eth::ErrorKind::Stopped)))
    return failEth(pending.error());
  if (!pending) {
    lg().Warn("got error calling PendingNonceAt - proceeding", "tran addr", bt_.from.hex(), "error",
              pending.error().message);
    return std::optional<uint64_t>();
  }
  std::lock_guard g(nonceMu_);
  if (*pending == lastPendingNonce_)
    lg().Warn("got dup pending nonce - proceeding", "account addr", bt_.from.hex(), "nonce", *pending);
  lastPendingNonce_ = *pending;
  // A transaction sent a moment ago may not have reached the pending state yet: never reuse its nonce.
  uint64_t n = *pending;
  if (lastUsed_ && *lastUsed_ + 1 > n) n = *lastUsed_ + 1;
  // Nor the nonce of a submission in doubt.
  for (bool again = true; again;) {
    again = false;
    for (const auto& d : doubts_)
      if (d.nonce == n) {
        ++n;
        again = true;
      }
  }
  return std::optional<uint64_t>(n);
}

void TransactionManager::Stop() { stop_.request_stop(); }

bool TransactionManager::Pause(std::chrono::milliseconds d) const {
  // Ends early at the manager's stop or the abort of the unit this thread runs.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  const auto st = stop_.get_token();
  eth::waitInUnit(cv, lk, std::chrono::steady_clock::now() + d, [] { return false; }, st);
  return !st.stop_requested() && !CallAborted();
}

errors::Err TransactionManager::StoppedError(std::string_view op) {
  return errors::E(std::string(op), errors::K::Cancelled, "reason", "transaction manager stopped");
}

namespace {

// The send mutex, taken within the limit unless the unit's abort comes first.
errors::Result<void> lockWithin(std::unique_lock<eth::UnitMutex>& g, const Address& from,
                                std::chrono::milliseconds limit) {
  switch (g.mutex()->lockUntil(std::chrono::steady_clock::now() + limit)) {
    case eth::UnitMutex::Wait::Locked:
      g = std::unique_lock(*g.mutex(), std::adopt_lock);
      return {};
    case eth::UnitMutex::Wait::Aborted:
      return std::unexpected(CallAbortedError("wait for the send mutex of " + from.hex()));
    case eth::UnitMutex::Wait::TimedOut:
      break;
  }
  return std::unexpected(errors::Str("timed out waiting for the send mutex of " + from.hex() + " (" +
                                     std::to_string(limit.count()) + " ms)"));
}

}  // namespace

errors::Result<Transaction> TransactionManager::ExecTrans(const SendFn& send) {
  if (Stopped()) return std::unexpected(StoppedError("send transaction"));
  auto ec = keptClient();
  if (!ec) return failText("transaction manager closed");
  std::unique_lock g(transMtx_, std::defer_lock);
  if (auto locked = lockWithin(g, bt_.from, callTimeout_); !locked) return std::unexpected(locked.error());
  eth::bind::TransactOpts opts = bt_;
  auto nonce = nextNonce(ec);
  if (!nonce) return std::unexpected(nonce.error());
  opts.nonce = *nonce;
  // The transaction the send function signs, whatever signer it signs with (signTx): the node is asked for it
  // by hash when the answer is lost.
  auto signedTx = std::make_shared<std::optional<Transaction>>();
  opts.onSigned = [signedTx, before = opts.onSigned](const Transaction& t) {
    *signedTx = t;
    if (before) before(t);
  };
  // The send function runs as nested work of the unit, so that the mutex is held no longer than the limit. It
  // uses what its caller holds, so once begun the caller stays until it returns, with or without the mutex.
  using Sending = eth::rpc::Nested<eth::Result<Transaction>>;
  auto running = Sending::start("send transaction", [&send, &opts] { return send(opts); },
                                [] { return eth::Result<Transaction>(eth::fail("the send failed with an exception")); });
  if (!running) return failText("cannot start the send: " + running.error().message);
  std::shared_ptr<Submission> doubt;
  if (!(*running)->waitUntil(std::chrono::steady_clock::now() + callTimeout_)) {
    if (const auto left = (*running)->leave(); left == Sending::Left::NotBegun) {
      return failText("the send did not begin within the limit");
    } else if (left == Sending::Left::Ended) {
    } else if (!opts.nonce) {
      // The send reads its nonce itself: nothing to hold but the mutex.
      g.unlock();
    } else {
      doubt = std::make_shared<Submission>();
      holdInDoubt(*opts.nonce, doubt);
      lg().Warn("send took longer than the limit or its call ended - its nonce is held until it ends", "account addr",
                bt_.from.hex(), "nonce", *opts.nonce, "limit ms", callTimeout_.count());
      g.unlock();
    }
  }
  auto tx = (*running)->get();
  if (!tx && signedTx->has_value()) {
    // Whatever came back in place of the acknowledgement, the transaction may have reached the node. Its nonce
    // is held until the node, asked by hash, says where it is.
    const Transaction& sent = **signedTx;
    if (!doubt) {
      doubt = std::make_shared<Submission>();
      holdInDoubt(sent.nonce, doubt);
    }
    doubt->hash = sent.hash();
    askLater(*doubt, tx.error());
    doubt->ended.store(true, std::memory_order_release);
    if (auto err = sendOutcome(ec, doubt, sent.nonce, tx.error())) return std::unexpected(err);
    return sent;
  }
  if (doubt) {
    // The nonce stays held until the node has been asked for the transaction.
    if (tx) doubt->hash = tx->hash();
    doubt->ended.store(true, std::memory_order_release);
  }
  // Nothing was signed: nothing can have reached the node.
  if (!tx) return std::unexpected(std::make_shared<SendError>(SendState::NotSent, tx.error().message));
  std::lock_guard n(nonceMu_);
  if (!lastUsed_ || tx->nonce > *lastUsed_) lastUsed_ = tx->nonce;
  return *tx;
}

void TransactionManager::forgetNonce(uint64_t nonce) {
  // The transaction of this nonce will not be mined: let the next send take the chain's pending nonce again.
  std::lock_guard g(nonceMu_);
  if (lastUsed_ && *lastUsed_ >= nonce) lastUsed_.reset();
}

errors::Result<void> TransactionManager::Resubmit(const Transaction& tx) {
  auto ec = keptClient();
  if (!ec) return failText("transaction manager closed");
  auto sender = eth::Signer::forTransaction(tx).sender(tx);
  if (!sender) return failEth(sender.error());
  if (Stopped()) return std::unexpected(StoppedError("resubmit transaction"));
  std::unique_lock g(transMtx_, std::defer_lock);
  if (auto locked = lockWithin(g, bt_.from, callTimeout_); !locked) return std::unexpected(locked.error());
  auto sub = std::make_shared<Submission>();
  sub->hash = tx.hash();
  auto mark = std::make_shared<EndMark>(sub);
  auto sent = calls_.run<void>(callTimeout_, "resubmitting transaction " + tx.hash().hex(),
                               [ec, tx, mark] { return ec->sendTransaction(tx); });
  mark.reset();
  if (!sent && *sender == bt_.from) {
    // It may still reach the node: its nonce is not given out until the node says it does not know it.
    askLater(*sub, sent.error());
    holdInDoubt(tx.nonce, sub);
    if (auto err = sendOutcome(ec, sub, tx.nonce, sent.error())) return std::unexpected(err);
    return {};
  }
  if (!sent) return failEth(sent.error());
  std::lock_guard n(nonceMu_);
  if (*sender == bt_.from && (!lastUsed_ || tx.nonce > *lastUsed_)) lastUsed_ = tx.nonce;
  return {};
}

errors::Result<eth::Receipt> TransactionManager::waitFor(const Transaction& tx) {
  const eth::Hash h = tx.hash();
  const auto stopped = [&] { return std::unexpected(StoppedError("wait for transaction " + h.hex())); };
  if (Stopped()) return stopped();
  auto ec = keptClient();
  if (!ec) return failText("transaction manager closed");
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point unknownSince{};
  bool unknown = false;
  std::string lastErr;
  // It may still be in the pool: the next send asks the node before its nonce is given out again.
  const auto leaveInDoubt = [&] {
    auto sub = std::make_shared<Submission>();
    sub->hash = h;
    sub->ended.store(true, std::memory_order_release);
    holdInDoubt(tx.nonce, std::move(sub));
  };
  // The call that waits has ended: the transaction was sent and may still be mined.
  const auto aborted = [&] {
    leaveInDoubt();
    return std::unexpected(SentAndPendingError("wait for transaction", h.hex()));
  };
  for (;;) {
    if (Stopped()) return stopped();
    if (CallAborted()) return aborted();
    auto r = ec->transactionReceipt(h);
    if (r && *r) return std::move(**r);
    if (!r) lastErr = r.error().message;
    auto now = std::chrono::steady_clock::now();
    if (r) {
      auto known = ec->transactionByHash(h);
      if (known && *known) {
        unknown = false;
      } else if (known) {
        auto mined = ec->nonceAt(bt_.from, std::nullopt);
        if (mined && *mined > tx.nonce) {
          // The nonce is used; the receipt may have appeared in between.
          auto again = ec->transactionReceipt(h);
          if (again && *again) return std::move(**again);
          forgetNonce(tx.nonce);
          return failText("transaction " + h.hex() + " was replaced: nonce " + std::to_string(tx.nonce) +
                          " of " + bt_.from.hex() + " is used by another transaction");
        }
        if (!unknown) {
          unknown = true;
          unknownSince = now;
        }
        if (now - unknownSince >= wait_.dropGrace) {
          forgetNonce(tx.nonce);
          return failText("transaction " + h.hex() + " was dropped: the node does not know it");
        }
      }
    }
    if (now - start >= wait_.timeout) {
      leaveInDoubt();
      return failText("timed out waiting for transaction " + h.hex() + (lastErr.empty() ? "" : ": " + lastErr));
    }
    if (!Pause(wait_.poll)) return CallAborted() ? aborted() : stopped();
  }
}

errors::Result<eth::Receipt> TransactionManager::WaitReceipt(const Transaction& tx) { return waitFor(tx); }

errors::Result<eth::Receipt> TransactionManager::WaitMined(const Transaction& tx) {
  auto r = waitFor(tx);
  if (!r) return r;
  if (auto err = failedStatus(*r)) return std::unexpected(err);
  return r;
}

errors::Result<Address> TransactionManager::waitDeployed(const Transaction& tx, const Address& sentTo) {
  // The address the receipt records, else the one the deployment was sent to, goes with every failure.
  Address at = sentTo;
  auto failed = [&](errors::Err cause) {
    return std::unexpected(errors::Err(errors::E("ExecWaitDeploy", "address", at.hex(), std::move(cause))));
  };
  auto r = WaitReceipt(tx);
  if (!r) return failed(r.error());
  if (!r->contractAddress) return failText("transaction " + tx.hash().hex() + " is not a contract creation");
  at = *r->contractAddress;
  if (auto err = failedStatus(*r)) return failed(err);
  auto ec = keptClient();
  if (!ec) return failed(errors::Str("transaction manager closed"));
  auto code = ec->codeAt(at, std::nullopt);
  if (!code) return failed(errors::Str(code.error().message));
  if (code->empty()) return failed(errors::Str("no contract code after deployment"));
  return at;
}

errors::Result<eth::Receipt> TransactionManager::ExecWaitTrans(const SendFn& send, bool expectLogs) {
  auto tx = ExecTrans(send);
  if (!tx) return std::unexpected(tx.error());
  auto r = WaitMined(*tx);
  if (!r) return r;
  if (expectLogs && r->logs.empty())
    return failText("transaction failed - expected logs, none emitted. hash '" + tx->hash().hex() + "', address '" +
                    r->contractAddress.value_or(Address()).hex() + "', gas used " + std::to_string(r->gasUsed));
  return r;
}

errors::Result<ClientPtr> TransactionManager::MakeClient() { return makeClient_(); }

ClientMaker TransactionManager::Maker() { return makeClient_; }

void TransactionManager::Close() {
  Stop();
  ClientPtr ec;
  {
    std::lock_guard g(ecMu_);
    ec = std::move(ec_);
    ec_.reset();
  }
  if (ec) ec->close();
}

errors::Result<bool> TransactionManager::CheckCodeAt(const Address& a) {
  auto c = makeClient_();
  if (!c) return std::unexpected(c.error());
  ClientCloser closer(*c);
  auto code = (*c)->codeAt(a, std::nullopt);
  if (!code) return failEth(code.error());
  return !code->empty();
}

errors::Result<uint64_t> TransactionManager::CurrentNonce() {
  auto c = makeClient_();
  if (!c) return std::unexpected(c.error());
  ClientCloser closer(*c);
  auto n = (*c)->pendingNonceAt(bt_.from);
  if (!n) return failEth(n.error());
  return *n;
}

eth::bind::TransactOpts NewKeyedTransactor(const eth::PrivateKey& key, uint64_t chainId) {
  eth::bind::TransactOpts o;
  o.from = key.address();
  o.signer = eth::bind::keySigner(key, chainId);
  return o;
}

}  // namespace vyn::server::trans
