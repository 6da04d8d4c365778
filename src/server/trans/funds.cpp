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

errors::Result<void> TransactionManager::SendFunds(ChainClient& ec, const Address& toAcct, const uint256& amt) {
  auto gasPrice = ec.suggestGasPrice();
  if (!gasPrice) return failEth(gasPrice.error());
  auto r = ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
        if (!o.nonce) return eth::fail("cannot fund " + toAcct.hex() + ": the pending nonce of " + o.from.hex() +
                                       " could not be read");
        eth::Transaction tx;
        tx.nonce = *o.nonce;
        tx.to = toAcct;
        tx.value = amt;
        tx.gas = 100000;
        tx.gasPrice = *gasPrice;
        if (!o.signer) return eth::fail(eth::bind::kErrNoSigner);
        auto signedTx = o.signer(o.from, tx);
        if (!signedTx) return std::unexpected(signedTx.error());
        // A transfer signed without the chain id could be replayed on any other chain.
        if (!signedTx->isProtected()) return eth::fail("funding transfers must be signed with the chain id (EIP-155)");
        if (auto ok = ec.sendTransaction(*signedTx); !ok) return std::unexpected(ok.error());
        return *signedTx;
      },
      false);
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

  if (auto ok = SendFunds(ec, extUserAddr, ExtUserFundBalance); !ok) return std::unexpected(ok.error());
  b = balance();
  if (!b) return std::unexpected(b.error());
  if (*b < ExtUserMinBalance)
    return failText("failed to fund external user account: from " + bt_.from.hex() + ", to " + extUserAddr.hex());
  return std::optional<Address>(extUserAddr);
}

}  // namespace vyn::server::trans
