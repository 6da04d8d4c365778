#pragma once
// For the tests of the protocol's handler: a node that serves it on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "eth/core/tx_pool.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/p2p/ethproto/core_pool.hpp"
#include "eth/p2p/ethproto/handler.hpp"

namespace eth::p2p::ethproto::testing {

using namespace std::chrono_literals;

// The chain's and the engine's clock, when a test sets the time (seconds).
inline core::BlockChainOptions clocked(const std::function<uint64_t()>& clock) {
  core::BlockChainOptions o;
  o.now = clock;
  return o;
}

// A node of the tests: a chain on the consensus-free engine, its pool, the protocol's handler and a peer
// server on a loopback port, started.
struct Node {
  engines::testing::Env env;
  core::TxPool pool{core::TxPoolConfig{}, *env.chain};
  std::unique_ptr<Handler> handler;
  std::unique_ptr<Server> server;
  PrivateKey key = PrivateKey::generate();

  // store: the chain's (null: a store of its own).
  explicit Node(uint64_t networkId = 955101, const std::function<void(ServerConfig&)>& tweak = {},
                const std::function<void(HandlerConfig&)>& tweakHandler = {},
                const std::function<uint64_t()>& clock = {}, db::KeyValueStore* store = nullptr)
      : env(store, clocked(clock)) {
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
  size_t pooled() const { return pool.stats().first + pool.stats().second; }
  uint64_t height() const { return env.chain->currentBlock().number(); }
  Hash headHash() const { return env.chain->currentBlock().hash(); }
  void insert(const std::vector<Block>& blocks) { ASSERT_TRUE(env.chain->insertChain(blocks).has_value()); }
};

}  // namespace eth::p2p::ethproto::testing
