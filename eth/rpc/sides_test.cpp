// The sides of the workers: heavy work (answers that may be large) runs on a bounded share of the clients'
// workers, and light calls never queue behind it, over every transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/deadline_timer.hpp"
#include "eth/common/testing.hpp"
#include "eth/rpc/testing.hpp"
#include "eth/rpc/transport_testing.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

using Gate = eth::testing::CallGate;

std::string sideName() {
  auto unit = eth::currentUnit();
  if (!unit) return "none";
  switch (unit->side()) {
    case Side::Light: return "light";
    case Side::Heavy: return "heavy";
    case Side::Chain: return "chain";
  }
  return "?";
}

constexpr size_t kBigAnswer = 1 << 20;

// Sixteen clients pull 1 MB answers from a method registered large while its calls hold their workers: two of
// the four workers run them, fourteen wait. Meanwhile, over HTTP, WebSocket and IPC, light calls on the
// workers, a batch of them, a large read whose quick attempt holds and a block without its transactions are
// all answered, and none of the waiting heavy calls has moved. A mounted route answers a small request on the
// light side then too, and a request it leaves for the heavy side waits there. Once the heavy calls are let go,
// every one of them gets its whole answer: none was refused.
TEST(Sides, LightCallsNeverQueueBehindHeavyOnes) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-sides-" + std::to_string(getpid()));
  WorkerLimits wl;
  wl.threads = 4;
  wl.maxQueued = 64;
  wl.callTimeout = 60s;
  ServerLimits sl;
  sl.workers = std::make_shared<Workers>(wl);
  ASSERT_EQ(sl.workers->heavyThreads(), 2);
  auto server = std::make_shared<Server>(sl);
  Gate gate;
  std::mutex seenMu;
  std::vector<std::string> heavySides;
  API api("t");
  api.heavy("big", [&](CallContext&) {
       {
         std::lock_guard lk(seenMu);
         heavySides.push_back(sideName());
       }
       gate.hold();
       return std::string(kBigAnswer, 'x');
     })
      .large()
      .heavy("light", [](CallContext&) { return sideName(); })
      .heavyRead("oneBlock", [](CallContext&) { return int64_t(1); })
      .large()
      .heavy("block", [](CallContext&, bool full) { return full ? std::string("full") : sideName(); })
      .large([](const std::vector<std::string_view>& p) { return p.size() == 1 && trim(p[0]) == "true"; });
  server->registerAPI(api);
  // A route (the GraphQL service's kind) leaves a request whose answer may be large for the heavy side.
  std::map<std::string, RouteHandler> routes;
  routes["/q"] = [](const HttpRequestView& v) {
    HttpReply r;
    r.heavy = v.light && v.body == "large";
    r.body = "\"" + sideName() + "\"";
    return r;
  };
  HttpEndpoint* http = nullptr;
  auto transports = startAll(server, routes, dir, &http);
  ASSERT_TRUE(http);
  auto route = [port = http->port()](const std::string& body) {
    auto a = eth::testing::rawHttp(port, "POST /q HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nConnection: close\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return a.substr(a.find("\r\n\r\n") + 4);
  };
  std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });  // on any way out, before the joins

  constexpr int kHeavyClients = 16;
  std::vector<Result<std::string>> heavy(kHeavyClients, std::unexpected(Error("not answered")));
  std::vector<std::jthread> clients;
  for (int i = 0; i < kHeavyClients; ++i)
    clients.emplace_back([&, i] {
      auto c = transports[size_t(i) % transports.size()].dial();
      if (!c) return void(heavy[size_t(i)] = std::unexpected(c.error()));
      heavy[size_t(i)] = (*c)->call("t_big", {});
      (*c)->close();
    });
  ASSERT_TRUE(eth::testing::eventually([&] { return gate.held() == 2 && sl.workers->queued(Side::Heavy) == 14; }, 30s, 5ms))
      << gate.held() << " running, " << sl.workers->queued(Side::Heavy) << " waiting";

  for (auto& t : transports) {
    SCOPED_TRACE(t.name);
    auto c = t.dial();
    ASSERT_TRUE(c) << c.error().message;
    for (int i = 0; i < 4; ++i) EXPECT_EQ((*c)->call("t_light", {}), Result<std::string>("\"light\""));
    std::vector<BatchElem> batch(kInlineBatchItems + 4, BatchElem{"t_light", {}});  // too long to answer inline
    ASSERT_TRUE((*c)->batchCall(batch));
    for (auto& b : batch) EXPECT_EQ(b.result, Result<std::string>("\"light\""));
    EXPECT_EQ((*c)->call("t_oneBlock", {}), Result<std::string>("1"));
    EXPECT_EQ((*c)->call("t_block", {"false"}), Result<std::string>("\"light\""));
    (*c)->close();
  }
  EXPECT_EQ(gate.held(), 2);
  EXPECT_EQ(sl.workers->queued(Side::Heavy), 14u);
  EXPECT_EQ(sl.workers->queued(Side::Light), 0u);

  EXPECT_EQ(route("small"), "\"light\"");
  std::string large;
  std::jthread largeRoute([&] { large = route("large"); });
  EXPECT_TRUE(eth::testing::eventually([&] { return sl.workers->queued(Side::Heavy) == 15; }, 30s, 5ms))
      << sl.workers->queued(Side::Heavy) << " waiting";

  gate.release();
  largeRoute.join();
  EXPECT_EQ(large, "\"heavy\"");
  clients.clear();
  for (auto& h : heavy) {
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->size(), kBigAnswer + 2);
  }
  EXPECT_EQ(heavySides, std::vector<std::string>(kHeavyClients, "heavy"));
  for (auto& t : transports) t.stop();
  std::filesystem::remove_all(dir);
}

// A large read whose quick attempt ran long goes to the heavy side. While the thread that tried it makes no
// attempts (it ran over lately), the next large read is tried on a light worker instead: answered there when
// the attempt holds, and sent on to the heavy side when it runs over too. The worker whose attempt ran over
// still tries the next one (a small read behind large ones is not sent to the heavy side untried). A light
// read is never tried, it goes to the light side.
TEST(Sides, ALargeReadIsTriedBeforeItGoesToTheHeavySide) {
  WorkerLimits wl;
  wl.threads = 1;  // one worker: the one whose attempt ran over tries the next
  wl.callTimeout = 60s;
  wl.quickBudget = 200ms;  // an attempt on a worker (lowered in priority) holds on a loaded machine
  ServerLimits sl;
  sl.workers = std::make_shared<Workers>(wl);
  auto server = std::make_shared<Server>(sl);
  // The calls are made from a thread of their own, which has made no attempt before.
  std::atomic<std::thread::id> here;
  API api("t");
  api.heavyRead("scan", [&here](CallContext&, bool slow) -> std::string {
       if (eth::inQuickAttempt()) {
         // Long enough that its thread makes no attempt for seconds after.
         if (slow && std::this_thread::get_id() == here)
           for (auto end = std::chrono::steady_clock::now() + 100ms; std::chrono::steady_clock::now() < end;) {
           }
         if (slow) eth::giveUpQuickAttempt();
         return std::this_thread::get_id() == here ? "attempt here" : "attempt on a worker";
       }
       return sideName();
     })
      .large()
      .heavyRead("view", [](CallContext&) { return eth::inQuickAttempt() ? std::string("attempt") : sideName(); });
  server->registerAPI(api);

  auto call = [&](const std::string& body) -> std::string {
    CallContext ctx;
    ctx.transport = Transport::Http;
    auto answer = std::make_shared<std::promise<std::string>>();
    auto now = server->dispatch(body, ctx, [answer](std::string a, CallContext&) { answer->set_value(std::move(a)); });
    if (now) return *now;
    auto f = answer->get_future();
    if (f.wait_for(30s) != std::future_status::ready) return "no answer";
    return f.get();
  };
  auto request = [](const char* method, const char* params) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":[)" + params + "]}";
  };
  auto result = [](const char* text) { return std::string(R"({"jsonrpc":"2.0","id":1,"result":")") + text + "\"}"; };

  std::jthread([&] {
    here = std::this_thread::get_id();
    EXPECT_EQ(call(request("t_scan", "true")), result("heavy"));
    ASSERT_EQ(eth::DeadlineTimer::process().quick(), nullptr) << "the thread makes attempts again already";
    EXPECT_EQ(call(request("t_scan", "false")), result("attempt on a worker"));
    EXPECT_EQ(call(request("t_view", "")), result("light"));
    EXPECT_EQ(call(request("t_scan", "true")), result("heavy"));
    EXPECT_EQ(call(request("t_scan", "false")), result("attempt on a worker"));
  }).join();
}

}  // namespace
}  // namespace eth::rpc
