#pragma once
// For benchmark programs: funded senders of the test chain and their signed value transfers.
#include <vector>

#include "eth/engines/test_env.hpp"

namespace eth::bench {

// n keys told apart by tag (the first byte), each funded in the genesis with the test chain's rules.
struct FundedKeys {
  std::vector<PrivateKey> keys;
  core::Genesis genesis;

  FundedKeys(int n, uint8_t tag) {
    std::vector<Address> funded;
    for (int i = 0; i < n; ++i) {
      Bytes k(32, 0);
      k[0] = tag;
      k[30] = uint8_t(i >> 8);
      k[31] = uint8_t(i + 1);
      keys.push_back(*PrivateKey::fromBytes(k));
      funded.push_back(keys.back().address());
    }
    genesis = engines::testing::testGenesis(funded);
  }
};

// perSender transfers of every key, by nonce and then by key, each to an address of its sender's own.
inline std::vector<Transaction> transfersOf(const std::vector<PrivateKey>& keys, int perSender) {
  std::vector<Transaction> txs;
  for (int n = 0; n < perSender; ++n)
    for (size_t s = 0; s < keys.size(); ++s) {
      Address to;
      to[0] = 0xee;
      to[19] = uint8_t(s);
      txs.push_back(engines::testing::signedTx(keys[s], uint64_t(n), to, 1000));
    }
  return txs;
}

}  // namespace eth::bench
