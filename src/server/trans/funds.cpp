// Funding of external wallets: plain value transfers from the manager's account.
#include <random>

#include "src/log/log.hpp"
#include "src/server/trans/trans_man.hpp"
#include "src/util/syncutil/named_locks.hpp"

namespace vyn::server::trans {

using eth::Address;
using eth::uint256;

const uint256 ExtUserMinBalance = uint256(100000000000000000ULL);
const uint256 ExtUserFundBalance = uint256(2000000000000000000ULL);

namespace {

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }
std::unexpected<errors::Err> failEth(const eth::Error& e) { return std::unexpected(errors::Str(e.message)); }

// One funding at a time per user account, across all managers of the process.
util::syncutil::NamedLocks<Address>& fundingLocks() {
  static util::syncutil::NamedLocks<Address> locks;
  return locks;
}

}  // namespace

errors::Result<void> TransactionManager::SendFunds(const ClientPtr& ec, const Address& toAcct, const uint256& amt) {
  auto gasPrice = calls_.run<uint256>(fundsTimeout_, "reading the gas price", [ec] { return ec->suggestGasPrice(); });
  if (!gasPrice) return failEth(gasPrice.error());
  // The nonce is taken and the transfer signed under the send mutex; the submission, which waits on the node,
  // happens outside it, so a node that does not answer holds up this transfer only.
  auto tx = ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
    if (!o.nonce) return eth::fail("cannot fund " + toAcct.hex() + ": the pending nonce of " + o.from.hex() +
                                   " could not be read");
    eth::Transaction t;
    t.nonce = *o.nonce;
    t.to = toAcct;
    t.value = amt;
    t.gas = 100000;
    t.gasPrice = *gasPrice;
    auto signedTx = eth::bind::signTx(o, t);
    if (!signedTx) return std::unexpected(signedTx.error());
    // A transfer signed without the chain id could be replayed on any other chain.
    if (!signedTx->isProtected()) return eth::fail("funding transfers must be signed with the chain id (EIP-155)");
    return *signedTx;
  });
  if (!tx) return std::unexpected(tx.error());
  const eth::Transaction signedTx = *tx;
  // The request may deliver the transfer after its time limit: on any failure the nonce stays in doubt until
  // the request has ended and the node, asked by hash, does not know the transfer.
  auto sub = std::make_shared<Submission>();
  sub->hash = signedTx.hash();
  auto mark = std::make_shared<EndMark>(sub);
  auto sent = calls_.run<void>(fundsTimeout_, "submitting the funding transfer",
                               [ec, signedTx, mark] { return ec->sendTransaction(signedTx); });
  mark.reset();
  if (!sent) {
    askLater(*sub, sent.error());
    holdInDoubt(signedTx.nonce, sub);
    if (auto err = sendOutcome(ec, sub, signedTx.nonce, sent.error())) return std::unexpected(err);
  }
  auto r = WaitMined(signedTx);
  if (!r) return std::unexpected(r.error());
  return {};
}

errors::Result<std::optional<Address>> TransactionManager::HandleExtWalletRequest(const Address&, const Address&,
                                                                                  const Address& extUserAddr) {
  auto c = makeClient_();
  if (!c) return std::unexpected(c.error());
  ClientCloser closer(*c);
  ChainClient& ec = **c;
  auto balance = [&]() -> errors::Result<uint256> {
    auto b = ec.balanceAt(extUserAddr, std::nullopt);
    if (!b) return failEth(b.error());
    return *b;
  };
  auto b = balance();
  if (!b) return std::unexpected(b.error());
  if (!(*b < ExtUserMinBalance)) return std::optional<Address>(extUserAddr);

  // Requests of this process for the same account wait here and then find it funded; the random pause keeps
  // nodes that receive the same request at once from funding it together.
  auto held = fundingLocks().Lock(extUserAddr);
  thread_local std::mt19937 rng{std::random_device{}()};
  sleep_(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 1000)(rng)));
  b = balance();
  if (!b) return std::unexpected(b.error());
  if (!(*b < ExtUserMinBalance)) return std::optional<Address>(extUserAddr);

  if (auto ok = SendFunds(*c, extUserAddr, ExtUserFundBalance); !ok) return std::unexpected(ok.error());
  b = balance();
  if (!b) return std::unexpected(b.error());
  if (*b < ExtUserMinBalance)
    return failText("failed to fund external user account: from " + bt_.from.hex() + ", to " + extUserAddr.hex());
  return std::optional<Address>(extUserAddr);
}

}  // namespace vyn::server::trans
