// Clients calling ExternalCall at once while every place the clients' side has is taken: each waits its turn
// and is answered with the call's own result, over every transport, for eth_call and for the estimate a wallet
// runs before it sends, whether the endpoint is the node's own or a slow one; a light call beside them is
// answered. A caller whose deadline passes while it waits gets the deadline's answer at its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/node/node.hpp"
#include "eth/rpc/client.hpp"
#include "eth/service/service.hpp"
#include "src/server/precomp/external_call_testing.hpp"
#include "src/server/precomp/precomp.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::server::precomp {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

enum class Transport { Http, WebSocket, Ipc };
enum class Endpoint { Own, Slow };

// A node that serves eth over HTTP, WebSocket and IPC, with the given time limit of a call.
class Node {
 public:
  explicit Node(std::chrono::milliseconds callTimeout) {
    eth::node::Config nc = nodeOverHttp(dir_.path());
    nc.wsHost = "127.0.0.1";
    nc.wsPort = 0;
    nc.wsModules = {"eth"};
    nc.ipcPath = "turns.ipc";
    nc.rpcCallTimeout = callTimeout;
    // The fewest workers a node has by default (a 2-core machine's), whatever this one has: callers that begin
    // to wait for a place hand their light role over at once, so the calls holding the places find a worker for
    // the call they make back in before every place has stalled.
    nc.rpcWorkers = 2;
    auto n = eth::node::Node::create(nc);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      return;
    }
    node_ = std::move(*n);
    eth::service::Config sc;
    sc.genesis = eth::engines::testing::testGenesis({});
    auto svc = eth::service::Ethereum::create(*node_, sc);
    if (!svc) {
      ADD_FAILURE() << svc.error().message;
      return;
    }
    if (auto ok = node_->start(); !ok) ADD_FAILURE() << ok.error().message;
  }
  ~Node() {
    if (node_) (void)node_->close();
  }
  bool up() const { return node_ && !node_->httpEndpoint().empty(); }
  std::string httpUrl() const { return node_->httpEndpoint(); }
  eth::Result<std::shared_ptr<eth::rpc::Client>> dial(Transport t) const {
    switch (t) {
      case Transport::Http: return eth::rpc::dialHttp(node_->httpEndpoint());
      case Transport::WebSocket: return eth::rpc::dialWebSocket(node_->wsEndpoint());
      case Transport::Ipc: return eth::rpc::dialIpc(node_->ipcEndpoint());
    }
    return eth::fail("no transport");
  }

 private:
  eth::testing::TempDir dir_{"turns"};
  std::unique_ptr<eth::node::Node> node_;
};

// An endpoint that answers every eth_call with empty data after a delay.
class SlowEndpoint {
 public:
  explicit SlowEndpoint(std::chrono::milliseconds delay)
      : srv_([delay](const tests::fakes::HttpRequest&) {
          std::this_thread::sleep_for(delay);
          return tests::fakes::HttpResponse{200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":"0x"})"};
        }) {}
  ~SlowEndpoint() { srv_.Stop(); }
  std::string start() { return srv_.Start(); }
  std::string url() const { return srv_.BaseUrl(); }

 private:
  tests::fakes::HttpServer srv_;
};

// The call of ExternalCall's callUint on kFastTarget, as a wallet sends it (its gas close to what it uses, so
// that an estimate runs it a few times only).
std::vector<std::string> callParams(bool withBlock) {
  std::vector<std::string> p{R"({"to":")" + eth::toHex0x(kExternalCall.view()) + R"(","data":")" +
                             eth::toHex0x(callUint(kFastTarget)) + R"(","gas":"0x5dc0"})"};
  if (withBlock) p.push_back("\"latest\"");
  return p;
}

// callUint's answer: the word 100.
std::string hundred() {
  std::array<uint8_t, 32> w{};
  w[31] = 100;
  return "\"" + eth::toHex0x(eth::BytesView(w.data(), w.size())) + "\"";
}

struct Row {
  Transport transport;
  const char* method;
  Endpoint endpoint;
  int callers;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (auto t : {Transport::Http, Transport::WebSocket, Transport::Ipc})
    for (const char* m : {"eth_call", "eth_estimateGas"})
      for (auto e : {Endpoint::Own, Endpoint::Slow})
        for (int n : {1, 8, 16, 64}) out.push_back({t, m, e, n});
  return out;
}

std::string rowName(const ::testing::TestParamInfo<Row>& i) {
  const char* t[] = {"Http", "WebSocket", "Ipc"};
  return std::string(t[int(i.param.transport)]) + "_" + i.param.method + "_" +
         (i.param.endpoint == Endpoint::Own ? "own" : "slow") + "_" + std::to_string(i.param.callers);
}

class ExternalCallTurns : public ::testing::TestWithParam<Row> {};

// Every caller is answered with the call's result, none told the node is busy, and a light call beside them is
// answered.
TEST_P(ExternalCallTurns, EveryCallerIsAnsweredWithTheResult) {
  const Row row = GetParam();
  Node node(30s);
  ASSERT_TRUE(node.up());
  // The slow endpoint answers in 20 ms; the 64 callers' row costs less per call.
  SlowEndpoint slow(row.callers >= 64 ? 2ms : 20ms);
  ASSERT_EQ(slow.start(), "");
  auto ec = registerExternalCall(row.endpoint == Endpoint::Own ? node.httpUrl() : slow.url());
  ASSERT_EQ(ec->MaxInFlight, kExternalCallsInFlight);

  const bool isCall = std::string(row.method) == "eth_call";
  std::string expected = hundred();
  if (!isCall) {  // the estimate of the call made alone
    auto solo = node.dial(row.transport);
    ASSERT_TRUE(solo) << solo.error().message;
    auto est = (*solo)->call(row.method, callParams(false));
    ASSERT_TRUE(est) << est.error().message;
    expected = *est;
    auto gas = eth::fromHex0x(nlohmann::json::parse(expected).get<std::string>());
    ASSERT_TRUE(gas);
    (*solo)->close();
  }

  std::vector<std::shared_ptr<eth::rpc::Client>> clients;
  for (int i = 0; i < row.callers; ++i) {
    auto c = node.dial(row.transport);
    ASSERT_TRUE(c) << c.error().message;
    clients.push_back(*c);
  }
  auto light = node.dial(row.transport);
  ASSERT_TRUE(light) << light.error().message;

  std::mutex mu;
  std::vector<std::string> wrong;
  std::atomic<int> answered{0};
  std::latch go(row.callers + 1);
  {
    std::vector<std::jthread> callers;
    for (auto& c : clients)
      callers.emplace_back([&, c] {
        go.arrive_and_wait();
        auto r = c->call(row.method, callParams(isCall));
        if (r && *r == expected) {
          ++answered;
          return;
        }
        std::lock_guard lk(mu);
        wrong.push_back(r ? *r : r.error().message);
      });
    go.arrive_and_wait();
    auto number = (*light)->call("eth_blockNumber", {});
    EXPECT_TRUE(number) << number.error().message;
    if (number) EXPECT_EQ(*number, "\"0x0\"");
  }
  EXPECT_EQ(answered, row.callers);
  for (size_t i = 0; i < wrong.size() && i < 3; ++i) ADD_FAILURE() << "answered: " << wrong[i];
  for (auto& c : clients) c->close();
  (*light)->close();
}

INSTANTIATE_TEST_SUITE_P(Table, ExternalCallTurns, ::testing::ValuesIn(rows()), rowName);

// Every place of the clients' side is held on an endpoint that keeps the calls; a caller whose time limit is
// 1.5 s waits for a place, and is answered the time limit's error, not a refusal, once the limit has passed.
TEST(ExternalCallTurnsDeadline, ACallerWaitingPastItsDeadlineGetsTheDeadlinesAnswer) {
  Node node(1500ms);
  ASSERT_TRUE(node.up());
  SlowAndFast endpoint;
  ASSERT_EQ(endpoint.start(), "");
  auto ec = registerExternalCall(endpoint.url());

  std::vector<std::jthread> holders;
  std::atomic<int> held{0};
  for (int i = 0; i < ec->MaxInFlight; ++i)
    holders.emplace_back([&] {
      auto r = ec->Run(callUint(kSlowTarget));
      EXPECT_TRUE(r) << r.error().message;
      ++held;
    });
  ASSERT_TRUE(endpoint.waitHolding(ec->MaxInFlight));

  for (const char* method : {"eth_call", "eth_estimateGas"}) {
    SCOPED_TRACE(method);
    auto client = node.dial(Transport::Http);
    ASSERT_TRUE(client) << client.error().message;
    const auto start = Clock::now();
    auto r = (*client)->call(method, callParams(std::string(method) == "eth_call"));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r) << *r;
    // The answer of a run its deadline aborted, which names the limit.
    EXPECT_EQ(r.error().message, "execution aborted (timeout = 1500ms)");
    EXPECT_GE(took, 1500ms);
  }
  EXPECT_EQ(held, 0);  // the places were held all along
  endpoint.release();
  holders.clear();
  EXPECT_EQ(held, ec->MaxInFlight);
}

// Outside calls nested in outside calls through the node's own endpoint: each caller's call of ExternalCall asks
// the node to run ExternalCall again, which asks it for a call without code. 4 and 32 callers, more than the
// places, each make their calls one after another: the nested calls are served before new outer ones, so every
// call is answered with its result and none is refused for a stall (no call here waits on itself).
TEST(ExternalCallNested, NestedCallsAreServedBeforeNewOuterOnes) {
  struct Row {
    int callers;
    int callsEach;
  };
  for (const Row row : {Row{4, 12}, Row{32, 3}}) {
    SCOPED_TRACE(std::to_string(row.callers) + " callers");
    Node node(30s);
    ASSERT_TRUE(node.up());
    auto ec = registerExternalCall(node.httpUrl());
    // The outer call's target is ExternalCall itself, its data the nested call of kFastTarget.
    eth::Bytes in = callUint(kExternalCall);
    const eth::Bytes inner = callUint(kFastTarget);
    in.insert(in.end(), inner.begin(), inner.end());
    const std::string params = R"({"to":")" + eth::toHex0x(kExternalCall.view()) + R"(","data":")" + eth::toHex0x(in) + R"("})";
    std::vector<std::shared_ptr<eth::rpc::Client>> clients;
    for (int i = 0; i < row.callers; ++i) {
      auto c = node.dial(Transport::Http);
      ASSERT_TRUE(c) << c.error().message;
      clients.push_back(*c);
    }
    std::mutex mu;
    std::vector<std::string> wrong;
    std::atomic<int> answered{0};
    std::latch go(row.callers);
    {
      std::vector<std::jthread> callers;
      for (auto& c : clients)
        callers.emplace_back([&, c] {
          go.arrive_and_wait();
          for (int k = 0; k < row.callsEach; ++k) {
            auto r = c->call("eth_call", {params, "\"latest\""});
            if (r && *r == hundred()) {
              ++answered;
              continue;
            }
            std::lock_guard lk(mu);
            wrong.push_back(r ? *r : r.error().message);
          }
        });
    }
    EXPECT_EQ(answered, row.callers * row.callsEach);
    EXPECT_EQ(wrong.size(), 0u);
    for (size_t i = 0; i < wrong.size() && i < 3; ++i) ADD_FAILURE() << "answered: " << wrong[i];
    for (auto& c : clients) c->close();
  }
}

}  // namespace
}  // namespace vyn::server::precomp
