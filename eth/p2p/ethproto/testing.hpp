#pragma once
// For tests of the chain protocol service: nodes with a chain, a pool, the handler and a peer server on
// 127.0.0.1, chains of blocks to give them, and a wait for a condition.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "eth/core/tx_pool.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/p2p/ethproto/core_pool.hpp"
#include "eth/p2p/ethproto/handler.hpp"

namespace eth::p2p::ethproto::testing {

using namespace std::chrono_literals;
using engines::testing::Env;

inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The chain's and the engine's clock, when a test sets the time (seconds).
inline core::BlockChainOptions clocked(const std::function<uint64_t()>& clock) {
  core::BlockChainOptions o;
  o.now = clock;
  return o;
}

// A node of the chain protocol on 127.0.0.1: its chain (on the test genesis, which genesis may change), pool,
// handler and peer server, with short request, sync and dial intervals. store: the chain's (null: a store of its
// own); chainOptions changes the chain's options (its bounds, say).
struct Node {
  Env env;
  core::TxPool pool{core::TxPoolConfig{}, *env.chain};
  std::unique_ptr<Handler> handler;
  std::unique_ptr<Server> server;
  PrivateKey key = PrivateKey::generate();

  explicit Node(uint64_t networkId = 955101, const std::function<void(ServerConfig&)>& tweak = {},
                const std::function<void(HandlerConfig&)>& tweakHandler = {},
                const std::function<uint64_t()>& clock = {},
                const std::function<void(core::Genesis&)>& genesis = {}, db::KeyValueStore* store = nullptr,
                const std::function<void(core::BlockChainOptions&)>& chainOptions = {})
      : env(store, options(clock, chainOptions), genesis) {
    if (clock) env.engine->setClock(clock);
    HandlerConfig hc;
    hc.networkId = networkId;
    hc.chain = env.chain.get();
    hc.txPool = std::make_shared<CoreTxPool>(pool);
    hc.requestTimeout = 1s;
    hc.syncInterval = 200ms;
    if (tweakHandler) tweakHandler(hc);
    handler = std::make_unique<Handler>(hc);
    ServerConfig sc;
    sc.key = key;
    sc.listenAddr = "127.0.0.1:0";
    sc.dialInterval = 100ms;
    sc.protocols.push_back(handler->protocol());
    if (tweak) tweak(sc);
    server = std::make_unique<Server>(std::move(sc));
    handler->start();
    EXPECT_TRUE(server->start().has_value());
  }
  ~Node() {
    server->stop();
    handler->stop();
    pool.stop();
  }
  static core::BlockChainOptions options(const std::function<uint64_t()>& clock,
                                         const std::function<void(core::BlockChainOptions&)>& tweak) {
    auto o = clocked(clock);
    if (tweak) tweak(o);
    return o;
  }
  size_t pooled() const { return pool.stats().first + pool.stats().second; }
  uint64_t height() const { return env.chain->currentBlock().number(); }
  Hash headHash() const { return env.chain->currentBlock().hash(); }
  void insert(const std::vector<Block>& blocks) { ASSERT_TRUE(env.chain->insertChain(blocks).has_value()); }
};

// Blocks with a transfer each, made in a's scratch store.
inline std::vector<Block> makeChain(Env& env, const Block& parent, int n, uint64_t salt = 0) {
  return env.makeBlocks(parent, n, [&](core::BlockGen& g) {
    if (salt) g.setExtra(Bytes{uint8_t(salt)});
    (void)g.addTx(engines::testing::signedTx(env.key, g.txNonce(env.addr), env.key2.address(), uint256(1 + salt)));
  });
}

}  // namespace eth::p2p::ethproto::testing
