#pragma once
// For test programs: a send function of the transaction managers that transfers 1 wei to `to` on the options
// given (nonce, signer), through `c`, which it keeps alive for as long as the function lives.
#include "src/server/trans/client.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::server::trans::testing {

// A transfer of 1 wei to `to` on the options given, signed by their signer (a node refuses one with less gas).
inline eth::Result<eth::Transaction> signedTransfer(const eth::bind::TransactOpts& o, const eth::Address& to,
                                                    uint64_t gas = 21000) {
  eth::Transaction tx;
  tx.nonce = o.nonce.value_or(0);
  tx.to = to;
  tx.value = eth::uint256(1);
  tx.gas = gas;
  tx.gasPrice = eth::uint256(1);
  return eth::bind::signTx(o, tx);
}

inline SendFn transfer(const ClientPtr& c, const eth::Address& to, uint64_t gas = 21000) {
  return [c, to, gas](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
    auto s = signedTransfer(o, to, gas);
    if (!s) return s;
    if (auto ok = c->sendTransaction(*s); !ok) return std::unexpected(ok.error());
    return *s;
  };
}

}  // namespace vyn::server::trans::testing
