// ExternalCall ended by this node's stop, its abort or its deadline while it waits on the endpoint: none of
// them is a verdict on the transaction, which is left out with everything as before it, never put in a block
// as a failed call. The process's stop of every outgoing transfer lasts for the process, so the cases that
// use it run in a child process of their own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/common/deadline_timer.hpp"
#include "eth/common/hex.hpp"
#include "eth/core/state_processor.hpp"
#include "eth/db/kv.hpp"
#include "eth/graphql/eth/service.hpp"
#include "eth/miner/testing.hpp"
#include "eth/net/http_client.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/server.hpp"
#include "eth/vm/bytecode.hpp"
#include "src/server/precomp/external_call_testing.hpp"

namespace vyn::server::precomp {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kUsedBefore = 1000;  // what earlier transactions of the block used

// A call of kSlowTarget through ExternalCall: the endpoint holds it until released.
eth::Transaction heldCall() {
  return eth::engines::testing::signedTx(eth::engines::testing::testKey(2), 0, kExternalCall, 0, 1337,
                                         eth::uint256(1'000'000'000), 100'000, callUint(kSlowTarget));
}

// One way the call's wait ends for a reason of this machine or this moment.
struct Way {
  const char* name;
  std::chrono::milliseconds timeout;  // the call's own
  eth::ErrorKind kind;                // what the transaction fails with
  // Applies the transaction (apply, in the unit the way opens as the transaction's own) as the way has it, the
  // endpoint holding the call.
  std::function<eth::Result<eth::Receipt>(const std::function<eth::Result<eth::Receipt>()>& apply,
                                          SlowAndFast& endpoint)>
      run;
};

const Way kProcessStop{
    "the process's stop ends every outgoing transfer", 30s, eth::ErrorKind::Stopped, [](const auto& apply, auto& endpoint) {
      std::jthread stop([&] {
        if (endpoint.waitHolding(1)) eth::net::stopAll();
      });
      eth::UnitScope own(std::make_shared<eth::CallGuard>());  // never raised
      return apply();
    }};

const Way kWays[] = {
    {"the task that runs the work stops", 30s, eth::ErrorKind::Stopped,
     [](const auto& apply, auto& endpoint) {
       std::stop_source task;
       std::jthread stop([&] {
         if (endpoint.waitHolding(1)) task.request_stop();
       });
       eth::StopUnit unit({task.get_token()});
       return apply();
     }},
    {"the unit's deadline passes", 30s, eth::ErrorKind::Stopped,
     [](const auto& apply, auto&) {
       auto guard = std::make_shared<eth::CallGuard>();
       auto watch = eth::DeadlineTimer::process().watch(guard, Clock::now() + 300ms);
       EXPECT_TRUE(watch);
       eth::UnitScope scope(guard);
       return apply();
     }},
    {"the call's own time-out passes", 300ms, eth::ErrorKind::MachineFault,
     [](const auto& apply, auto&) {
       eth::UnitScope own(std::make_shared<eth::CallGuard>());  // never raised
       return apply();
     }},
};

// Runs the transaction as the way has it; "" when it was left out as the way's kind says, with the state, the
// gas pool and the gas used as before it, well before the call's own time-out; else what went wrong.
std::string leftOut(const Way& way) {
  SlowAndFast endpoint;
  if (auto e = endpoint.start(); !e.empty()) return "endpoint: " + e;
  registerExternalCall(endpoint.url(), way.timeout);
  eth::engines::testing::Env env;
  auto st = env.chain->state();
  if (!st) return "state: " + st.error().message;
  eth::Header h = env.chain->currentBlock().header;
  h.parentHash = h.hash();
  h.number += 1;
  eth::core::GasPool gp(h.gasLimit);
  uint64_t used = kUsedBefore;
  const auto tx = heldCall();
  const auto started = Clock::now();
  auto r = way.run(
      [&] {
        return eth::core::applyTransaction(env.chain->config(), env.chain->chainHashes(h), h.coinbase, gp, *st, h, tx,
                                           used, 0);
      },
      endpoint);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  endpoint.release();
  std::string out;
  if (r) out += " it is in the block, receipt status " + std::to_string(r->status) + ";";
  else if (!r.error().is(way.kind)) out += " it failed with another kind of error: " + r.error().message + ";";
  if (used != kUsedBefore || gp.gas() != h.gasLimit || st->getNonce(env.key2.address()) != 0)
    out += " the gas used, the gas pool or the state changed;";
  if (way.timeout > 1s && took >= 5s) out += " the call ended only after " + std::to_string(took.count()) + " ms;";
  return out;
}

// A call ended by the stop of the task that runs it, by its unit's deadline or by its own time-out, each with
// the abort of the transaction's unit never raised, is no verdict: the transaction is left out, nothing changed.
TEST(ExternalCallStop, AnEndedWaitLeavesTheTransactionOut) {
  for (const auto& way : kWays) EXPECT_EQ(leftOut(way), "") << way.name;
}

// The same for the process's stop, which ends every outgoing transfer while the abort of the transaction's unit
// stays down.
TEST(ExternalCallStopDeathTest, TheProcessStopLeavesTheTransactionOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string why = leftOut(kProcessStop);
        std::fputs(why.c_str(), stderr);
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Creation code that calls ExternalCall with input, then does with its failure what a contract may: reverts, or
// carries on and returns 42 as if nothing had happened.
std::string callerThen(bool reverts, const eth::Bytes& input) {
  eth::vm::Code c;
  for (size_t off = 0; off < input.size(); off += 32) {
    eth::Bytes word(32, 0);
    std::copy_n(input.begin() + ptrdiff_t(off), std::min<size_t>(32, input.size() - off), word.begin());
    c.mstore(off, eth::uint256::load32(word.data()));
  }
  c.push(0).push(0).push(input.size()).push(0).push(0).push(kExternalCall).op(eth::vm::OP_GAS).op(eth::vm::OP_CALL);
  c.op(eth::vm::OP_POP);
  if (reverts) c.revert(0, 0);
  else c.mstore(0, 42).ret(0, 32);
  return eth::toHex0x(c.bytes());
}

// The node's endpoint answers eth_call, eth_estimateGas and GraphQL's call and estimateGas with the abort when the
// node's stop of every outgoing transfer cuts an ExternalCall nested in the call (the abort of the call's own unit
// stays down), whatever the calling code does with the failure; an ordinary revert after a call that was answered
// stays "execution reverted". "" when every answer is as it should be, else what went wrong.
std::string answersOfCutCalls() {
  SlowAndFast endpoint;
  if (auto e = endpoint.start(); !e.empty()) return "endpoint: " + e;
  registerExternalCall(endpoint.url());
  auto backend = std::make_shared<eth::api::testing::TestBackend>();
  eth::api::StandardAPIs apis(backend);
  auto server = std::make_shared<eth::rpc::Server>();
  for (auto& a : apis.apis()) server->registerAPI(a);
  auto client = eth::rpc::dialInProc(server);
  eth::graphql::Service graphql(backend, {}, {"localhost"});
  // The answer's error text, or "result <r>" when there is none.
  auto viaRpc = [&](const char* method, const std::string& data) {
    const std::string args = R"({"data":")" + data + R"("})";
    auto r = client->call(method, {args});
    return r ? "result " + *r : r.error().message;
  };
  auto viaGraphql = [&](const char* field, const std::string& data) {
    const std::string sel = std::string(field) == "call" ? " { data status }" : "";
    const std::string query = "{ block { " + std::string(field) + R"((data: {data: ")" + data + R"("}))" + sel + " } }";
    eth::rpc::HttpRequestView req{"POST", "/graphql", nlohmann::json{{"query", query}}.dump(), "localhost", "",
                                  "application/json"};
    auto body = nlohmann::json::parse(graphql.handle(req).body, nullptr, false);
    if (body.is_object() && body.contains("errors") && body["errors"].is_array() && !body["errors"].empty())
      return body["errors"][0].value("message", std::string("?"));
    return "result " + body.dump();
  };
  struct Row {
    const char* name;
    bool stopped;  // the stop cuts the nested call (else it is answered)
    bool reverts;
    std::function<std::string(const std::string&)> ask;
    const char* want;
  };
  auto rpcCall = [&](const std::string& d) { return viaRpc("eth_call", d); };
  auto rpcEstimate = [&](const std::string& d) { return viaRpc("eth_estimateGas", d); };
  auto gqlCall = [&](const std::string& d) { return viaGraphql("call", d); };
  auto gqlEstimate = [&](const std::string& d) { return viaGraphql("estimateGas", d); };
  // The answered rows come first: the stop lasts for the process.
  const Row rows[] = {
      {"eth_call, answered, then a revert", false, true, rpcCall, "execution reverted"},
      {"eth_estimateGas, answered, then a revert", false, true, rpcEstimate, "execution reverted"},
      {"eth_call, stopped, then a revert", true, true, rpcCall, "execution aborted"},
      {"eth_call, stopped, carrying on", true, false, rpcCall, "execution aborted"},
      {"eth_estimateGas, stopped, then a revert", true, true, rpcEstimate, "execution aborted"},
      {"eth_estimateGas, stopped, carrying on", true, false, rpcEstimate, "execution aborted"},
      {"GraphQL call, stopped, then a revert", true, true, gqlCall, "execution aborted"},
      {"GraphQL call, stopped, carrying on", true, false, gqlCall, "execution aborted"},
      {"GraphQL estimateGas, stopped, carrying on", true, false, gqlEstimate, "execution aborted"},
  };
  std::string why;
  bool transfersStopped = false;
  for (const auto& row : rows) {
    const auto data = callerThen(row.reverts, callUint(row.stopped ? kSlowTarget : kFastTarget));
    // The first stopped row's call is held by the endpoint when the stop comes; the stop lasts, so every later
    // one is cut as it begins.
    std::jthread stopper;
    if (row.stopped && !transfersStopped) {
      transfersStopped = true;
      stopper = std::jthread([&] {
        if (endpoint.waitHolding(1)) eth::net::stopAll();
      });
    }
    const auto got = row.ask(data);
    if (got != row.want) why += std::string(" ") + row.name + ": " + got + ";";
  }
  return why;
}

// The same in a child process of its own, as the process's stop lasts.
TEST(ExternalCallStopDeathTest, ACallWhoseNestedExternalCallTheStopCutAnswersTheAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string why = answersOfCutCalls();
        std::fputs(why.c_str(), stderr);
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// A folder of the test's, made by the test's process and found by the child it runs for the death test (which
// runs the test again up to it): removed by the test's process at its end.
class SharedFolder {
 public:
  SharedFolder() {
    if (const char* given = std::getenv(kVar)) {
      path_ = given;
      return;
    }
    char tmpl[] = "/tmp/vyn-external-call-stop-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::setenv(kVar, path_.c_str(), 1);
  }
  ~SharedFolder() {
    ::unsetenv(kVar);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr const char* kVar = "VYN_EXTERNAL_CALL_STOP_FOLDER";
  std::filesystem::path path_;
};

eth::miner::Config validatorConfig() {
  eth::miner::Config mc{.etherbase = eth::HexToAddress("0x00000000000000000000000000000000000000eb")};
  return mc;
}

// The node's stop comes while a block being built waits on the endpoint for a call (neither the transaction's
// limit nor the build's budget ends the wait first): the process's stop of outgoing transfers ends it at the
// last fifth of the stop's budget, and the build goes on and seals, as the chain's service stops last. The
// call is in no block and the follower imports every block sealed. The next start on the same store, with an
// endpoint that answers, imports on (a follower takes every block sealed before the stop) and seals the call.
TEST(ExternalCallStopDeathTest, AStopWhileABuildWaitsOnTheEndpointLeavesTheCallOutAndTheNextStartSealsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedFolder folder;
  const auto call = heldCall();
  EXPECT_EXIT(
      {
        std::string why;
        auto db = eth::db::LevelDB::open((folder.path() / "validator").string());
        if (!db) why = "store: " + db.error().message;
        SlowAndFast endpoint;
        if (why.empty()) {
          if (auto e = endpoint.start(); !e.empty()) why = "endpoint: " + e;
        }
        if (why.empty()) {
          registerExternalCall(endpoint.url());
          auto mc = validatorConfig();
          mc.txTimeLimit = 0ms;
          mc.buildBudget = 0ms;
          eth::miner::testing::ValidatorAndFollower net(1, mc, {}, db->get());
          if (!net.waitFor([](const auto& s) { return s.size() >= 2; })) why = "no sealing";
          if (why.empty() && !net.pool.add(call)) why = "the call was not taken into the pool";
          if (why.empty() && !endpoint.waitHolding(1)) why = "no build called the endpoint";
          if (why.empty()) {
            // The stop as the process runs it on an interrupt.
            const auto deadline = eth::StopBudget::Clock::now() + eth::StopBudget::kStopBound;
            eth::StopBudget::beginProcessStop(deadline);
            std::atomic<bool> transfersEnded{false};
            auto transfers = eth::DeadlineTimer::process().at(deadline - eth::StopBudget::kStopBound / 5, [&] {
              eth::net::stopAll();
              transfersEnded = true;
            });
            if (!transfers) why = "timer: " + transfers.error().message;
            const size_t before = net.sealed().size();
            // The build that held the call seals, and one after it.
            if (why.empty() && !net.waitFor([&](const auto& s) { return transfersEnded && s.size() >= before + 2; }))
              why = "no block sealed after the transfers ended";
            net.miner->stop();
            if (auto in = net.holding(call.hash())) why += " the call is in block " + std::to_string(in->block.number()) + ";";
            if (auto agrees = net.followerAgrees(); !agrees) why += std::string(" ") + agrees.message();
          }
        }
        db = std::unexpected(eth::Error("closed"));  // the chain is gone: its store closes
        std::fputs(why.c_str(), stderr);
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");

  // The next start: the endpoint answers.
  auto db = eth::db::LevelDB::open((folder.path() / "validator").string());
  ASSERT_TRUE(db) << db.error().message;
  SlowAndFast endpoint;
  ASSERT_EQ(endpoint.start(), "");
  endpoint.release();
  registerExternalCall(endpoint.url());
  eth::miner::testing::ValidatorAndFollower net(1, validatorConfig(), {}, db->get());
  const uint64_t sealedBefore = net.validator->chain->currentBlock().number();
  EXPECT_GE(sealedBefore, 3u) << "the blocks sealed before the stop";
  ASSERT_TRUE(net.pool.add(call));
  ASSERT_TRUE(net.waitFor([&](const auto& s) { return net.holding(s, call.hash()).has_value(); }))
      << "the call was not sealed";
  net.miner->stop();
  const auto in = net.holding(call.hash());
  auto receipts = net.validator->chain->getReceiptsByHash(in->block.hash());
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), in->block.transactions.size());
  for (const auto& r : *receipts)
    if (r.txHash == call.hash()) EXPECT_EQ(r.status, eth::kReceiptStatusSuccessful);
  EXPECT_TRUE(net.followerAgrees());
}

}  // namespace
}  // namespace vyn::server::precomp
