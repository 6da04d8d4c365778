// Outside-call transactions (the ExternalCall contract at 0x..fd) that a build leaves out for a cause the chain
// or the endpoint clears, each as a node meets it:
//   - a validator catching up from far behind its peers is sent transactions naming the network's head: its
//     builds on each block it imports leave them out, and none is dropped; every one is mined once;
//   - a node with a zero period (a block as soon as there is a transaction) whose contract's endpoint fails
//     leaves the transaction out, and mines it once the endpoint is back, with nothing more sent to it, at the
//     next step of its back-off (a second or two after the failure), not the wait of a slow transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/net/http_client.hpp"
#include "eth/vm/precompiles.hpp"
#include "src/server/precomp/call_input_testing.hpp"
#include "src/server/precomp/precomp.hpp"
#include "tests/fakes/rpc_proxy.hpp"
#include "tests/network/testing.hpp"

namespace {

using namespace std::chrono_literals;
using eth::testing::eventually;
using vyn::server::precomp::testing::callUintAt;
using vyn::tests::network::minedOnEvery;
using vyn::tests::network::Network;
using vyn::tests::network::NodeProc;

const auto kGwei = eth::uint256(1000000000);

// The key funded in the network's genesis, and a target without code (the call succeeds).
const eth::PrivateKey& sender() {
  static const auto k = eth::engines::testing::testKey(1);
  return k;
}
eth::Address target() { return eth::engines::testing::testKey(2).address(); }

eth::Transaction outsideCall(uint64_t nonce, uint32_t block) {
  return eth::engines::testing::signedTx(sender(), nonce,
                                         eth::vm::precompileAddress(vyn::server::precomp::kExternalCallByte), 0, 1337,
                                         kGwei, 300'000, callUintAt(target(), block));
}

// The number of lines of a node's log that hold text.
size_t linesWith(const NodeProc& n, const std::string& text) {
  const std::string log = n.log();
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

class LeftOutCalls : public Network {
 protected:
  void TearDown() override {
    for (auto& n : nodes_) n->stop();
  }
  NodeProc* add(const char* name) {
    nodes_.push_back(std::make_unique<NodeProc>(tmp.path(), name));
    nodes_.back()->addArgs({"--external-call"});
    return nodes_.back().get();
  }
  std::string state() {
    std::string out;
    for (auto& n : nodes_) out += "\n  " + n->cmd("height") + ", " + n->cmd("peers");
    return out;
  }
  std::vector<std::unique_ptr<NodeProc>> nodes_;
};

TEST_F(LeftOutCalls, AValidatorCatchingUpDropsNoTransactionNamingTheNetworksHead) {
  constexpr uint64_t kBehind = 30;  // blocks sealed while the validator is away
  constexpr int kTxs = 4;
  std::vector<NodeProc*> all = {add("v0"), add("v1"), add("v2")};
  const std::vector<const NodeProc*> signers(all.begin(), all.end());
  auto peersOf = [&](NodeProc* n) {
    std::vector<const NodeProc*> out;
    for (auto* o : all)
      if (o != n) out.push_back(o);
    return out;
  };
  for (auto* n : all) ASSERT_NO_FATAL_FAILURE(n->start(peersOf(n), signers, true));
  ASSERT_TRUE(eventually([&] { return all[2]->height() >= 2 && all[2]->cmd("peers") == "peers 2"; }, 60s)) << state();

  // The third is away while the other two seal on (two of three signers may).
  NodeProc* away = all[2];
  away->stop();
  const uint64_t left = all[0]->height();
  ASSERT_TRUE(eventually([&] { return all[0]->height() >= left + kBehind; }, 90s)) << state();

  // Back, it meets its peers and imports what it missed; meanwhile it is sent transactions naming the head.
  ASSERT_NO_FATAL_FAILURE(away->start(peersOf(away), signers, true));
  ASSERT_TRUE(eventually(
      [&] {
        const std::string p = away->cmd("peers");
        return p.rfind("peers ", 0) == 0 && p != "peers 0";
      },
      30s, 5ms))
      << state();
  const uint64_t head = all[0]->height();
  std::vector<eth::Hash> sent;
  for (int i = 0; i < kTxs; ++i) {
    const auto tx = outsideCall(uint64_t(i), uint32_t(head));
    ASSERT_EQ(away->cmd("tx " + eth::toHex(tx.encode())), "ok " + eth::toHex(tx.hash()));
    sent.push_back(tx.hash());
  }
  const uint64_t whileSent = away->height();
  ASSERT_LT(whileSent, head) << "the validator caught up before the transactions came" << state();

  std::string what;
  ASSERT_TRUE(eventually([&] { return minedOnEvery(all, sent, what); }, 60s)) << what << state();
  // Its builds on the blocks it imported left them out without a strike, and no node dropped one.
  EXPECT_EQ(linesWith(*away, "Transaction left out of the block: the machine failed"), 0u) << away->log();
  for (auto* n : all) EXPECT_EQ(linesWith(*n, "Transaction dropped"), 0u) << n->log();
  std::cout << "sent at height " << whileSent << " of " << head << "; left out as past the chain: "
            << linesWith(*away, "it names a block the chain has not reached yet")
            << ", struck: " << linesWith(*away, "Transaction left out of the block: the machine failed") << "\n";
}

// A zero-period node seals a block only when it has a transaction to put in: a transaction left out because its
// outside call's endpoint failed waits for no other one. The endpoint is back right after the first failure: the
// transaction goes in at the back-off's next step, well within the ten seconds a slow transaction waits.
TEST_F(LeftOutCalls, AZeroPeriodNodeMinesALeftOutTransactionOnceItsEndpointRecovers) {
  std::mutex mu;
  std::string nodeUrl;
  vyn::tests::fakes::RpcProxy endpoint([&](const std::string& body) {
    std::string url;
    {
      std::lock_guard l(mu);
      url = nodeUrl;
    }
    eth::net::Request r;
    r.method = "POST";
    r.url = url;
    r.headers = {"Content-Type: application/json"};
    r.body = body;
    r.timeout = 10s;
    auto reply = eth::net::fetch(r);
    return reply ? reply->body : std::string();
  });
  ASSERT_EQ(endpoint.Start(), "");
  endpoint.SetBlind(true);  // every call is answered 502 without reaching the node

  NodeProc* dev = add("dev");
  dev->addArgs({"--period", "0", "--call-endpoint", endpoint.Url()});
  ASSERT_NO_FATAL_FAILURE(dev->start({}, {dev}, true));
  const std::string rpc = dev->cmd("rpc");
  ASSERT_EQ(rpc.rfind("rpc http://", 0), 0u) << rpc;
  {
    std::lock_guard l(mu);
    nodeUrl = rpc.substr(4);
  }

  const auto tx = outsideCall(0, 0);
  ASSERT_EQ(dev->cmd("tx " + eth::toHex(tx.encode())), "ok " + eth::toHex(tx.hash()));
  ASSERT_TRUE(eventually([&] { return linesWith(*dev, "Transaction left out of the block") > 0; }, 30s)) << dev->log();
  EXPECT_EQ(dev->cmd("status " + eth::toHex(tx.hash())), "status none");
  EXPECT_EQ(dev->height(), 0u);

  endpoint.SetBlind(false);
  const auto recovered = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return dev->cmd("status " + eth::toHex(tx.hash())) == "status 1 block 1"; }, 30s))
      << dev->cmd("height") << "\n"
      << dev->log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - recovered);
  std::cout << "mined " << took.count() << " ms after the endpoint recovered\n";
  EXPECT_LT(took, 5s) << dev->log();
  EXPECT_GE(endpoint.Seen("eth_call"), 2);
  EXPECT_EQ(linesWith(*dev, "Transaction dropped"), 0u) << dev->log();
}

}  // namespace
