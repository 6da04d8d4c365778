// ExternalCall in blocks being built: a validator with a one-second period seals on, and a follower imports
// every block it seals, whether the endpoint cannot be reached, clients hold every call the process lets
// them have in flight, or clients fill the queue of the node's own endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/miner/testing.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"
#include "src/server/precomp/external_call_testing.hpp"
#include "src/server/precomp/precomp.hpp"
#include "tests/fakes/http_server.hpp"
#include "tests/fakes/mute_server.hpp"

namespace vyn::server::precomp {
namespace {

using eth::Bytes;
using namespace std::chrono_literals;

using namespace testing;

constexpr auto kPeriod = 1s;

// Sends an ordinary transfer from the validator and checks that it is sealed within two periods.
void expectTransferSealedWithinTwoPeriods(eth::miner::testing::ValidatorAndFollower& net) {
  const auto transfer = eth::engines::testing::signedTx(net.validator->key, 0, kFastTarget, 1);
  ASSERT_TRUE(net.pool.add(transfer));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(net.waitFor([&](const auto& s) { return net.holding(s, transfer.hash()).has_value(); }))
      << "the transfer was not sealed";
  // Two periods of the chain's cadence; the moment the test sees the block may come some milliseconds after its
  // time on a loaded machine.
  const auto took = net.holding(transfer.hash())->at - sent;
  EXPECT_LE(took, 2 * kPeriod + 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// 20 transactions at gas price 0 whose call cannot reach its endpoint (nothing listens on port 1), then an
// ordinary transfer: the transfer is sealed within two periods, a block comes every period, each of the 20 is
// left out alone, struck with the failure named and dropped after three strikes, and the follower imports
// every block.
TEST(ExternalCallInBlocks, UnreachableCallsNeitherStopTheChainNorHoldATransfer) {
  registerExternalCall("http://127.0.0.1:1");
  eth::miner::testing::LogLines warnings;
  eth::miner::Config mc{.etherbase = eth::HexToAddress("0x00000000000000000000000000000000000000eb")};
  mc.log = warnings.fn();
  eth::core::TxPoolConfig pc;
  pc.priceLimit = 0;
  eth::miner::testing::ValidatorAndFollower net(1, mc, pc);
  ASSERT_TRUE(net.waitFor([](const auto& s) { return s.size() >= 2; }));  // sealing under way

  std::vector<eth::Transaction> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(eth::engines::testing::signedTx(eth::engines::testing::testKey(uint8_t(60 + i)), 0, kExternalCall,
                                                    0, 1337, eth::uint256(0), 100'000, callUint(kFastTarget)));
    ASSERT_TRUE(net.pool.add(calls.back()));
  }
  const size_t before = net.sealed().size();
  ASSERT_NO_FATAL_FAILURE(expectTransferSealedWithinTwoPeriods(net));

  // Struck in three builds, on three heads: dropped, with the failure named.
  ASSERT_TRUE(net.waitFor([&](const auto&) { return net.pool.stats().first + net.pool.stats().second == 0; }))
      << net.pool.stats().first << " pending";
  ASSERT_TRUE(net.waitFor([&](const auto& s) { return s.size() >= before + 6; }));
  for (const auto& s : net.sealed())
    for (const auto& t : s.block.transactions)
      for (const auto& c : calls) EXPECT_NE(t.hash(), c.hash()) << "block " << s.block.number();
  auto back = net.pool.add(calls[0]);
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().message.find("the machine failed"), std::string::npos) << back.error().message;
  EXPECT_NE(back.error().message.find("Post \"http://127.0.0.1:1\""), std::string::npos) << back.error().message;
  size_t leftOut = 0;
  for (const auto& w : warnings.get()) {
    EXPECT_EQ(w.find("abandoned"), std::string::npos) << w;
    leftOut += w.starts_with("warn Transaction left out of the block") && w.find("Post \"http://127.0.0.1:1\"") != std::string::npos;
  }
  EXPECT_GE(leftOut, calls.size());

  net.miner->stop();
  EXPECT_EQ(net.gapsOver(2), "") << "periods without a block";
  EXPECT_TRUE(net.followerAgrees());
}

// A call whose endpoint takes the request and never answers, within a call timeout of 30 s: each build stops it
// at the transaction's limit (its wait is woken, not run out), leaves it out alone and goes on at once, so an
// ordinary transfer is sealed within two periods and a block comes every period; the call is struck in three
// builds, each taking about the limit, and dropped for its time; the follower imports every block.
TEST(ExternalCallInBlocks, ACallOnASilentEndpointEndsAtTheTransactionsLimit) {
  tests::fakes::MuteServer silent;
  ASSERT_EQ(silent.StartTcp(), "");
  registerExternalCall(silent.Url());
  eth::miner::testing::LogLines warnings;
  eth::miner::Config mc{.etherbase = eth::HexToAddress("0x00000000000000000000000000000000000000eb")};
  mc.log = warnings.fn();
  eth::miner::testing::ValidatorAndFollower net(1, mc);
  ASSERT_TRUE(net.waitFor([](const auto& s) { return s.size() >= 2; }));  // sealing under way

  // At a price above the transfer's: the first build runs it first.
  const auto call = eth::engines::testing::signedTx(net.validator->key2, 0, kExternalCall, 0, 1337,
                                                    eth::uint256(2'000'000'000), 100'000, callUint(kFastTarget));
  ASSERT_TRUE(net.pool.add(call));
  ASSERT_NO_FATAL_FAILURE(expectTransferSealedWithinTwoPeriods(net));

  ASSERT_TRUE(net.waitFor([&](const auto&) { return net.pool.stats().first + net.pool.stats().second == 0; }))
      << net.pool.stats().first << " pending";
  net.miner->stop();
  EXPECT_FALSE(net.holding(call.hash())) << "the call that never returned is in a block";
  // Struck for its time in each build, after about the transaction's limit (250 ms: half of the build's budget of
  // half the period), never after the call's own timeout.
  std::string dropped;
  for (const auto& w : warnings.get()) {
    EXPECT_EQ(w.find("abandoned"), std::string::npos) << w;
    if (w.starts_with("warn Transaction dropped: it ran past the time limit")) dropped = w;
  }
  ASSERT_NE(dropped, "") << "the call was not dropped for its time";
  const auto at = dropped.find(" took=");
  ASSERT_NE(at, std::string::npos) << dropped;
  std::string times = dropped.substr(at + 6, dropped.find(' ', at + 6) - at - 6);
  int builds = 0;
  for (size_t from = 0; from < times.size(); ++builds) {
    const size_t end = std::min(times.find(',', from), times.size());
    EXPECT_LT(std::stoll(times.substr(from, end - from)), 1000) << dropped;
    from = end + 1;
  }
  EXPECT_EQ(builds, eth::miner::kStrikesToDrop) << dropped;
  EXPECT_EQ(net.gapsOver(2), "") << "periods without a block";
  EXPECT_TRUE(net.followerAgrees());
}

// Each of txs succeeded in the block that holds it, no transaction was struck, and the follower imported every
// block.
void expectSucceededUnstruck(eth::miner::testing::ValidatorAndFollower& net, const std::vector<eth::Transaction>& txs,
                             eth::miner::testing::LogLines& warnings) {
  for (const auto& t : txs) {
    const auto s = net.holding(t.hash());
    if (!s) {
      ADD_FAILURE() << "not sealed: " << t.hash().hex();
      continue;
    }
    auto receipts = net.validator->chain->getReceiptsByHash(s->block.hash());
    ASSERT_TRUE(receipts);
    for (const auto& r : *receipts)
      if (r.txHash == t.hash()) {
        EXPECT_EQ(r.status, eth::kReceiptStatusSuccessful) << t.hash().hex();
      }
  }
  for (const auto& w : warnings.get()) ADD_FAILURE() << "struck: " << w;
  EXPECT_TRUE(net.followerAgrees());
}

// Four clients' calls hold every ExternalCall the process lets clients have in flight, each waiting on its
// endpoint, and a fifth waits for a place; meanwhile transactions calling ExternalCall wait for a block. They
// are all sealed, none is struck, and the follower imports every block.
TEST(ExternalCallInBlocks, ClientsHoldingEveryCallInFlightFailNoTransaction) {
  SlowAndFast endpoint;
  ASSERT_EQ(endpoint.start(), "");
  auto ec = registerExternalCall(endpoint.url());
  eth::miner::testing::LogLines warnings;
  eth::miner::Config mc{.etherbase = eth::HexToAddress("0x00000000000000000000000000000000000000eb")};
  mc.log = warnings.fn();
  eth::miner::testing::ValidatorAndFollower net(1, mc);

  // The clients' calls, as eth_call runs them: on the head's state, each on a thread of its own.
  std::vector<std::jthread> clients;
  std::atomic<int> clientsDone{0};
  for (int i = 0; i < ec->MaxInFlight; ++i)
    clients.emplace_back([&] {
      auto st = net.validator->chain->state();
      ASSERT_TRUE(st);
      eth::core::CallEnv env;
      env.block.number = net.validator->chain->currentBlock().number() + 1;
      env.block.gasLimit = 20'000'000;
      env.block.chainId = 1337;
      env.ancestor = net.validator->chain->callHashes(net.validator->chain->currentHeader()).ancestor;
      eth::core::CallArgs args;
      args.to = kExternalCall;
      args.gas = 100'000;
      args.data = callUint(kSlowTarget);
      auto r = eth::core::doCall(*st, env, args);
      EXPECT_TRUE(r) << r.error().message;
      if (r) {
        EXPECT_FALSE(r->failed());
      }
      ++clientsDone;
    });
  ASSERT_TRUE(endpoint.waitHolding(ec->MaxInFlight));
  // One more client waits its turn: the clients' side is full.
  clients.emplace_back([&] {
    auto r = ec->Run(callUint(kFastTarget));
    EXPECT_TRUE(r) << r.error().message;
    ++clientsDone;
  });

  std::vector<eth::Transaction> txs;
  for (int i = 0; i < 6; ++i) {
    txs.push_back(eth::engines::testing::signedTx(i % 2 ? net.validator->key : net.validator->key2, uint64_t(i / 2),
                                                  kExternalCall, 0, 1337, eth::uint256(1'000'000'000), 100'000,
                                                  callUint(kFastTarget)));
    ASSERT_TRUE(net.pool.add(txs.back()));
  }
  ASSERT_TRUE(net.waitFor([&](const auto& s) {
    for (const auto& t : txs)
      if (!net.holding(s, t.hash())) return false;
    return true;
  })) << "not every transaction was sealed";
  EXPECT_EQ(clientsDone, 0);  // the clients held their calls all along
  endpoint.release();
  clients.clear();
  EXPECT_EQ(clientsDone, ec->MaxInFlight + 1);
  net.miner->stop();
  expectSucceededUnstruck(net, txs, warnings);
}

// The standard namespaces over the validator's chain, as the node's endpoint serves them.
struct OnValidator : eth::api::testing::TestBackend {
  explicit OnValidator(eth::core::BlockChain& c) : validatorChain(c) {}
  eth::core::BlockChain& chain() override { return validatorChain; }
  eth::core::BlockChain& validatorChain;
};

// The node's own endpoint, with two workers and room for four waiting calls, which ExternalCall calls: 64
// clients keep it full with calls that burn their gas (the workers and the queue are theirs), and are answered
// "server busy" over and over, while 16 transactions calling ExternalCall wait for a block. Every one is
// sealed, none is struck, and the follower imports every block.
TEST(ExternalCallInBlocks, ClientsFillingTheEndpointsQueueFailNoTransaction) {
  eth::miner::testing::LogLines warnings;
  eth::miner::Config mc{.etherbase = eth::HexToAddress("0x00000000000000000000000000000000000000eb")};
  mc.log = warnings.fn();
  eth::core::TxPoolConfig pc;
  pc.priceLimit = 0;
  eth::miner::testing::ValidatorAndFollower net(1, mc, pc);

  auto backend = std::make_shared<OnValidator>(*net.validator->chain);
  eth::api::StandardAPIs apis(backend);
  eth::rpc::WorkerLimits wl;
  wl.threads = 2;
  wl.maxQueued = 4;
  wl.chainThreads = kExternalCallsInFlight;  // as the node service sets its chain lane
  wl.maxHandedOverHere = 1;  // past one read run where it was read, the clients' reads queue for the two workers
  eth::rpc::ServerLimits sl;
  sl.workers = std::make_shared<eth::rpc::Workers>(wl);
  auto server = std::make_shared<eth::rpc::Server>(sl);
  for (auto& a : apis.apis()) server->registerAPI(a);
  eth::rpc::HttpEndpoint endpoint(server, eth::rpc::HttpConfig{});
  ASSERT_TRUE(endpoint.start());
  registerExternalCall(endpoint.url());

  std::atomic<bool> loading{true};
  std::atomic<int> busy{0}, answered{0};
  std::vector<std::jthread> clients;
  std::shared_ptr<void> endLoad(nullptr, [&](void*) { loading = false; });  // first thing on any way out
  for (int i = 0; i < 64; ++i)
    clients.emplace_back([&] {
      auto c = eth::rpc::dialHttp(endpoint.url());
      ASSERT_TRUE(c);
      // A creation whose code loops until its gas is gone.
      const std::vector<std::string> burn{R"({"data":"0x5b600056","gas":"0x1312d00"})", "\"latest\""};
      while (loading) {
        auto r = (*c)->call("eth_call", burn);
        if (!r && r.error().code == -32005) ++busy;
        else ++answered;
      }
    });
  ASSERT_TRUE(eth::testing::eventually([&] { return busy > 0; }, 60s, 10ms)) << "the clients never filled the queue";

  std::vector<eth::Transaction> txs;
  for (int i = 0; i < 16; ++i) {
    txs.push_back(eth::engines::testing::signedTx(eth::engines::testing::testKey(uint8_t(100 + i)), 0, kExternalCall, 0,
                                                  1337, eth::uint256(0), 100'000, callUint(kFastTarget)));
    ASSERT_TRUE(net.pool.add(txs.back()));
  }
  const int busyBefore = busy;
  auto allSealed = [&](const auto& s) {
    for (const auto& t : txs)
      if (!net.holding(s, t.hash())) return false;
    return true;
  };
  const bool sealedUnderLoad = net.waitFor(allSealed);
  const int busyWhileWaiting = busy - busyBefore;
  loading = false;
  clients.clear();
  EXPECT_TRUE(sealedUnderLoad || net.waitFor(allSealed, 30s)) << "not every transaction was sealed";
  EXPECT_GT(busyWhileWaiting, 0) << "the clients did not fill the queue while the transactions waited";
  net.miner->stop();
  expectSucceededUnstruck(net, txs, warnings);
  EXPECT_EQ(net.gapsOver(2), "") << "periods without a block";
  endpoint.stop();
}

}  // namespace
}  // namespace vyn::server::precomp
