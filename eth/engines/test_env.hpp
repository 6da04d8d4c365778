#pragma once
// For test programs: a funded key, a genesis with a log-emitting contract, signed transfers and a chain over
// a store, with the consensus-free engine.
#include <functional>
#include <memory>

#include "eth/common/hex.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/core/chain_makers.hpp"
#include "eth/core/genesis.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/db/kv.hpp"
#include "eth/engines/faker.hpp"

namespace eth::engines::testing {

inline PrivateKey testKey(uint8_t seed) {
  Bytes k(32, 0);
  k[31] = seed;
  k[0] = 0x11;
  return *PrivateKey::fromBytes(k);
}
inline Address addressOf(const PrivateKey& k) { return k.address(); }

// Any call emits one log with topic 0x2a and no data: PUSH1 0x2a PUSH1 0 PUSH1 0 LOG1 STOP.
inline const Address kLogContract = HexToAddress("0x000000000000000000000000000000000000c0de");
inline const Hash kLogTopic = HexToHash("0x2a");

inline uint256 ether(uint64_t n) { return uint256(n) * uint256(1000000000000000000ULL); }

inline core::Genesis testGenesis(const std::vector<Address>& funded, uint64_t chainId = 1337) {
  core::Genesis g;
  g.config = params::ChainConfig::allAtGenesis(chainId);
  g.gasLimit = 20'000'000;
  g.difficulty = uint256(1);
  for (const auto& a : funded) g.alloc[a].balance = ether(1000);
  g.alloc[kLogContract].code = *fromHex("602a60006000a100");
  return g;
}

inline Transaction signedTx(const PrivateKey& key, uint64_t nonce, std::optional<Address> to, uint256 value,
                            uint64_t chainId = 1337, uint256 gasPrice = uint256(1000000000), uint64_t gas = 21000,
                            Bytes data = {}) {
  Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = gasPrice;
  tx.gas = gas;
  tx.to = to;
  tx.value = value;
  tx.data = std::move(data);
  return *Signer::eip155(chainId).sign(tx, key);
}

// A call of the log contract.
inline Transaction logTx(const PrivateKey& key, uint64_t nonce, uint64_t chainId = 1337) {
  return signedTx(key, nonce, kLogContract, 0, chainId, uint256(1000000000), 30000);
}

struct Env {
  // tweak: changes the genesis before it is written (a chain configuration with a block period, say).
  explicit Env(db::KeyValueStore* store = nullptr, core::BlockChainOptions opts = {},
               const std::function<void(core::Genesis&)>& tweak = {})
      : db(store ? store : &mem) {
    genesis = testGenesis({addr, addressOf(key2)});
    if (tweak) tweak(genesis);
    auto setup = core::setupGenesisBlock(*db, &genesis);
    if (!setup) throw std::runtime_error(setup.error().message);
    (void)core::setupGenesisBlock(scratch, &genesis);
    engine = std::make_shared<engines::Faker>();
    opts.retryFutureBlocks = false;
    auto c = core::BlockChain::open(*db, engine, opts);
    if (!c) throw std::runtime_error(c.error().message);
    chain = std::move(*c);
  }
  // n blocks on top of parent (genesis or made here before), made in a scratch store of their own.
  std::vector<Block> makeBlocks(const Block& parent, int n, const std::function<void(core::BlockGen&)>& gen) {
    auto blocks = core::generateChain(genesis.config, parent, *engine, scratch, n, gen);
    if (!blocks) throw std::runtime_error(blocks.error().message);
    return *blocks;
  }

  PrivateKey key = testKey(1);
  Address addr = addressOf(key);
  PrivateKey key2 = testKey(2);
  db::MemoryDB mem, scratch;
  db::KeyValueStore* db;
  core::Genesis genesis;
  std::shared_ptr<engines::Faker> engine;
  std::unique_ptr<core::BlockChain> chain;
};

}  // namespace eth::engines::testing
