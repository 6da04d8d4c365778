// The sides of the workers: heavy work (answers that may be large) runs on a bounded share of the clients'
// workers, and light calls never queue behind it, over every transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "eth/common/deadline_timer.hpp"
#include "eth/common/stack.hpp"
#include "eth/common/testing.hpp"
#include "eth/net/http_client.hpp"
#include "eth/rpc/testing.hpp"
#include "eth/rpc/transport_testing.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

using Gate = eth::testing::CallGate;
using eth::testing::spinCpu;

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

// Sixteen clients pull 1 MB answers from a method registered with a large answer while its calls hold their
// workers: two of the four workers run them, fourteen wait. Meanwhile, over HTTP, WebSocket and IPC, light calls
// on the workers, a batch of them, a read and a block without its transactions are all answered, and none of
// the waiting heavy calls has moved. A block with its transactions (a read whose answer is large by its
// parameters) and a request that a mounted route leaves for the heavy side wait there, while the route answers
// a small request on the light side. Once the heavy calls are let go, every one of them gets its whole answer:
// none was refused.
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
  api.acts("big", [&](CallContext&) {
       {
         std::lock_guard lk(seenMu);
         heavySides.push_back(sideName());
       }
       gate.hold();
       return std::string(kBigAnswer, 'x');
     })
      .largeAnswer()
      .acts("light", [](CallContext&) { return sideName(); })
      .reads("oneBlock", [](CallContext&) { return int64_t(1); })
      .reads("block", [](CallContext&, bool) { return sideName(); })
      .largeAnswer([](const std::vector<std::string_view>& p) { return p.size() == 1 && trim(p[0]) == "true"; });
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
  Result<std::string> fullBlock = std::unexpected(Error("not answered"));
  std::jthread fullBlockCall([&] {
    auto c = transports.front().dial();
    if (!c) return void(fullBlock = std::unexpected(c.error()));
    fullBlock = (*c)->call("t_block", {"true"});
    (*c)->close();
  });
  EXPECT_TRUE(eth::testing::eventually([&] { return sl.workers->queued(Side::Heavy) == 16; }, 30s, 5ms))
      << sl.workers->queued(Side::Heavy) << " waiting";

  gate.release();
  largeRoute.join();
  fullBlockCall.join();
  EXPECT_EQ(large, "\"heavy\"");
  EXPECT_EQ(fullBlock, Result<std::string>("\"heavy\""));
  clients.clear();
  for (auto& h : heavy) {
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->size(), kBigAnswer + 2);
  }
  EXPECT_EQ(heavySides, std::vector<std::string>(kHeavyClients, "heavy"));
  for (auto& t : transports) t.stop();
  std::filesystem::remove_all(dir);
}

// The answer of one request handed to the server as a transport hands it.
std::string dispatched(Server& server, const std::string& body, uint64_t connection = 1) {
  CallContext ctx;
  ctx.transport = Transport::Http;
  ctx.connection = connection;
  auto answer = std::make_shared<std::promise<std::string>>();
  auto now = server.dispatch(body, ctx, [answer](std::string a, CallContext&) { answer->set_value(std::move(a)); });
  if (now) return *now;
  auto f = answer->get_future();
  if (f.wait_for(60s) != std::future_status::ready) return "no answer";
  return f.get();
}

std::string request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[)" + params + "]}";
}

// A server whose `threads` workers hold light runs to a bound of 20 ms, with a time limit no test here reaches.
std::shared_ptr<Server> boundServer(int threads) {
  WorkerLimits wl;
  wl.threads = threads;
  wl.callTimeout = 60s;
  wl.lightBound = 20ms;
  ServerLimits sl;
  sl.workers = std::make_shared<Workers>(wl);
  return std::make_shared<Server>(sl);
}

// What a call costs on a light worker decides its side, in the worker's own processor time or its waits,
// whatever its method: a call that spends and waits little stays light; one that spends or waits past the light
// bound, or begins a wait in turn behind others' work, goes on where it is, counted on the heavy side (its worker's
// light role is handed over: see below). Every call runs once.
TEST(Sides, TheLightBoundOfProcessorTimeDecidesTheSide) {
  auto server = boundServer(2);
  std::atomic<int> runs{0};
  auto wait = [&](int64_t ms, bool inTurn) {
    ++runs;
    if (inTurn) (void)eth::waitInTurnAhead();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    eth::waitInUnit(cv, lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), [] { return false; });
    return sideName();
  };
  API api("t");
  api.reads("spin", [&](CallContext&, int64_t ms) {
       ++runs;
       spinCpu(ms);
       return sideName();
     })
      .reads("wait", [&](CallContext&, int64_t ms) { return wait(ms, false); })
      .reads("waitInTurn", [&](CallContext&, int64_t ms) { return wait(ms, true); })
      .acts("act", [&](CallContext&, int64_t ms) {
        ++runs;
        spinCpu(ms);
        return sideName();
      });
  server->registerAPI(api);

  struct Case {
    const char* method;
    int64_t ms;
    const char* side;
    int runs;
  };
  const Case cases[] = {
      {"t_spin", 1, "light", 1},
      {"t_wait", 2, "light", 1},
      {"t_wait", 300, "heavy", 1},
      {"t_waitInTurn", 5, "heavy", 1},  // a wait in turn is handed over as it begins, not at the bound
      {"t_spin", 400, "heavy", 1},
      {"t_act", 400, "heavy", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.ms) + " ms");
    runs = 0;
    EXPECT_EQ(dispatched(*server, request(c.method, std::to_string(c.ms))),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":")") + c.side + "\"}");
    EXPECT_EQ(runs, c.runs);
  }
}

// A call that runs long on the only worker hands the worker's light role over: one of either kind that spends
// past the bound, or that waits past it (not cut, not moved: it goes on where it is, counted on the heavy side). A
// light call made meanwhile is answered beside it, and once it has ended the worker is light again.
TEST(Sides, AWorkerHeldPastTheBoundHandsItsLightRoleOver) {
  struct Case {
    const char* name;
    bool acts, spins;
    const char* side;  // what the held call says it ran as
  };
  const Case cases[] = {
      {"acts, spends past the bound, then waits", true, true, "heavy"},
      {"acts, waits", true, false, "heavy"},
      {"reads, spends past the bound, then waits", false, true, "heavy"},
      {"reads, waits", false, false, "heavy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = boundServer(1);
    auto& workers = *server->limits().workers;
    Gate gate;
    std::atomic<int> runs{0};
    auto held = [&](CallContext&) {
      ++runs;
      if (c.spins) spinCpu(100);
      gate.holdInUnit();
      return sideName();
    };
    API api("t");
    if (c.acts) api.acts("held", held);
    else api.reads("held", held);
    api.acts("light", [](CallContext&) { return sideName(); });
    server->registerAPI(api);
    std::string answer;
    std::jthread caller([&] { answer = dispatched(*server, request("t_held", "")); });
    std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });  // before the caller is joined
    ASSERT_TRUE(gate.waitHolding(1));
    ASSERT_TRUE(eth::testing::eventually([&] { return workers.handedOver() == 1; }, 30s, 2ms));
    EXPECT_EQ(dispatched(*server, request("t_light", ""), 2), R"({"jsonrpc":"2.0","id":1,"result":"light"})");
    EXPECT_EQ(gate.held(), 1) << "the light call waited for the held one";
    gate.release();
    caller.join();
    EXPECT_EQ(answer, std::string(R"({"jsonrpc":"2.0","id":1,"result":")") + c.side + "\"}");
    EXPECT_EQ(runs, 1);
    // The worker is back once its job has ended, just after the answer went out.
    EXPECT_TRUE(eth::testing::eventually([&] { return workers.handedOver() == 0; }, 30s, 2ms));
    EXPECT_EQ(dispatched(*server, request("t_light", "")), R"({"jsonrpc":"2.0","id":1,"result":"light"})");
  }
}

// Reads that cost a little less than the light bound, a little more, and a few times it, from many clients at
// once: each runs once (past the bound it goes on where it is, counted on the heavy side), and none reaches the time
// limit. The bound is scaled down to 10 ms and the costs with it (as 40, 60 and 200 ms are to the node's 50 ms), so
// that the test stays short on a loaded machine.
TEST(Sides, ReadsPastTheLightBoundRunOnceAndInTime) {
  WorkerLimits wl;
  wl.threads = 4;
  wl.callTimeout = 30s;
  wl.lightBound = 10ms;
  ServerLimits sl;
  sl.workers = std::make_shared<Workers>(wl);
  auto server = std::make_shared<Server>(sl);
  std::mutex mu;
  std::map<int64_t, int> runs;  // by the caller's number
  API api("t");
  api.reads("spin", [&](CallContext&, int64_t who, int64_t ms) {
    {
      std::lock_guard lk(mu);
      ++runs[who];
    }
    spinCpu(ms);
    return sideName();
  });
  server->registerAPI(api);

  struct Case {
    int64_t ms;
    int clients;
    const char* side;  // what each says it ran as; null: either (near the bound, the timer's look decides)
  };
  const Case cases[] = {
      {8, 8, nullptr}, {8, 32, nullptr}, {12, 8, nullptr}, {12, 32, nullptr}, {40, 8, "heavy"}, {40, 32, "heavy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.clients) + " clients of " + std::to_string(c.ms) + " ms");
    runs.clear();
    std::vector<std::string> answers(size_t(c.clients));
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < c.clients; ++i)
        clients.emplace_back([&, i] {
          answers[size_t(i)] = dispatched(*server, request("t_spin", std::to_string(i) + "," + std::to_string(c.ms)),
                                          uint64_t(i) + 1);
        });
    }
    for (int i = 0; i < c.clients; ++i) {
      const auto& a = answers[size_t(i)];
      if (c.side) EXPECT_EQ(a, std::string(R"({"jsonrpc":"2.0","id":1,"result":")") + c.side + "\"}") << i;
      else EXPECT_NE(a.find(R"("result":)"), std::string::npos) << i << ": " << a;
      EXPECT_EQ(runs[i], 1) << i;
    }
  }
}

// Every wait of a unit counts toward its worker's bound, wherever the unit waits: a transfer to a local server
// that never answers, the join of work continued on a larger stack. Past the bound the only worker hands its
// light role over, and a light call made meanwhile is answered beside it; the held call runs once.
TEST(Sides, EveryWaitOfAUnitCountsTowardTheBound) {
  struct Case {
    const char* name;
    std::function<void(Gate&, uint16_t port)> wait;  // holds until the gate opens or the listener closes
  };
  const Case cases[] = {
      {"an outgoing transfer",
       [](Gate& gate, uint16_t port) {
         {
           std::lock_guard lk(gate.mu);
           ++gate.holding;
           gate.cv.notify_all();
         }
         eth::net::Request r{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/", .body = "{}"};
         r.timeout = 60s;
         (void)eth::net::fetch(r);
         std::lock_guard lk(gate.mu);
         --gate.holding;
       }},
      {"the join of a larger stack", [](Gate& gate, uint16_t) { eth::runOnLargeStack([&] { gate.holdInUnit(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = boundServer(1);
    auto& workers = *server->limits().workers;
    auto silent = eth::testing::loopbackListener();  // takes connections, never reads nor answers
    ASSERT_GE(silent.fd, 0);
    Gate gate;
    std::atomic<int> runs{0};
    API api("t");
    api.reads("held", [&](CallContext&) {
      ++runs;
      c.wait(gate, silent.port);
      return sideName();
    });
    api.acts("light", [](CallContext&) { return sideName(); });
    server->registerAPI(api);
    std::string answer;
    std::jthread caller([&] { answer = dispatched(*server, request("t_held", "")); });
    auto end = [&] {
      gate.release();
      if (silent.fd >= 0) ::close(std::exchange(silent.fd, -1));  // resets the connection it never took
    };
    std::shared_ptr<void> opened(nullptr, [&](void*) { end(); });  // before the caller is joined
    ASSERT_TRUE(gate.waitHolding(1));
    ASSERT_TRUE(eth::testing::eventually([&] { return workers.handedOver() == 1; }, 10s, 2ms));
    EXPECT_EQ(dispatched(*server, request("t_light", ""), 2), R"({"jsonrpc":"2.0","id":1,"result":"light"})");
    EXPECT_EQ(gate.held(), 1) << "the light call waited for the held one";
    end();
    caller.join();
    EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":"heavy"})");
    EXPECT_EQ(runs, 1);
  }
}

// A server on two workers with a light bound of 20 ms, whose threads started for hand-overs end after 100 ms idle.
std::shared_ptr<Server> handOverServer(ServerLimits& sl) {
  WorkerLimits wl;
  wl.threads = 2;
  wl.callTimeout = 60s;
  wl.lightBound = 20ms;
  wl.spareIdle = 100ms;
  sl.workers = std::make_shared<Workers>(wl);
  return std::make_shared<Server>(sl);
}

// Threads started to take the light role of workers handed over end once idle, and the lane is back to its
// size; hand-overs go on working after it.
TEST(Sides, ThreadsStartedForHandOversEndWhenIdle) {
  ServerLimits sl;
  auto server = handOverServer(sl);
  auto& workers = *sl.workers;
  API api("t");
  Gate* current = nullptr;
  api.reads("held", [&](CallContext&) {
    current->holdInUnit();
    return sideName();
  });
  server->registerAPI(api);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Gate gate;
    current = &gate;
    std::vector<std::jthread> callers;
    std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });
    for (int i = 0; i < 2; ++i)
      callers.emplace_back([&, i] {
        EXPECT_EQ(dispatched(*server, request("t_held", ""), uint64_t(i) + 1), R"({"jsonrpc":"2.0","id":1,"result":"heavy"})");
      });
    ASSERT_TRUE(gate.waitHolding(2));
    ASSERT_TRUE(eth::testing::eventually([&] { return workers.handedOver() == 2; }, 30s, 2ms));
    EXPECT_GT(workers.threads(), 2u);
    gate.release();
    callers.clear();
    EXPECT_TRUE(eth::testing::eventually([&] { return workers.threads() == 2; }, 30s, 5ms)) << workers.threads();
  }
}

// Calls past the processor bound, more of them than four times the workers, each hand their light role over:
// they run in the heavy side's one place in turn (the others wait where their loops poll their abort, with the
// one poll), a light call is answered while they all still run, and the lane is back to its size once they have
// ended. The chain's own work (the last one, a block import in a call) never waits for a client's turn. So it is
// where the loop goes on on a larger stack: its turn goes with it, and its processor time counts as the call's
// (not as a wait).
TEST(Sides, CallsPastTheProcessorBoundTakeTheHeavySidesShareInTurn) {
  struct Case {
    const char* name;
    std::function<void(const std::function<void()>&)> where;  // runs the call's loop
  };
  const Case cases[] = {
      {"on its worker", [](const std::function<void()>& loop) { loop(); }},
      {"on a larger stack", [](const std::function<void()>& loop) { eth::runOnLargeStack(loop); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits sl;
    auto server = handOverServer(sl);
    auto& workers = *sl.workers;
    ASSERT_EQ(workers.heavyThreads(), 1);
    constexpr int kSpinners = 12;  // past four times the workers
    constexpr int kChain = kSpinners - 1;
    std::atomic<bool> release{false};
    std::array<std::atomic<uint64_t>, kSpinners> spins{};
    API api("t");
    api.reads("spin", [&](CallContext&, int64_t who) {
         std::optional<eth::ChainWork> mark;
         if (who == kChain) mark.emplace();
         c.where([&] {
           while (!release.load(std::memory_order_relaxed) && !eth::unitAborted())
             spins[size_t(who)].fetch_add(1, std::memory_order_relaxed);
         });
         return sideName();
       })
        .reads("light", [](CallContext&) { return sideName(); });
    server->registerAPI(api);
    std::vector<std::jthread> callers;
    std::shared_ptr<void> opened(nullptr, [&](void*) { release = true; });
    for (int i = 0; i < kSpinners; ++i)
      callers.emplace_back([&, i] {
        EXPECT_EQ(dispatched(*server, request("t_spin", std::to_string(i)), uint64_t(i) + 1),
                  R"({"jsonrpc":"2.0","id":1,"result":"heavy"})");
      });
    ASSERT_TRUE(eth::testing::eventually([&] { return workers.handedOver() == kSpinners; }, 30s, 2ms))
        << workers.handedOver() << " handed over";
    // One of the clients' calls runs at a time, and the chain's work beside it: over a while, two counts go up.
    auto moving = [&] {
      std::array<uint64_t, kSpinners> before{};
      for (int i = 0; i < kSpinners; ++i) before[size_t(i)] = spins[size_t(i)].load();
      std::this_thread::sleep_for(50ms);
      int n = 0;
      for (int i = 0; i < kSpinners; ++i) n += spins[size_t(i)].load() != before[size_t(i)];
      return std::pair(n, spins[kChain].load() != before[kChain]);
    };
    std::pair<int, bool> last;
    EXPECT_TRUE(eth::testing::eventually([&] { return (last = moving()) == std::pair(2, true); }, 30s, 2ms))
        << last.first << " ran at once, the chain's work " << (last.second ? "among them" : "waiting");
    auto light = std::async(std::launch::async, [&] { return dispatched(*server, request("t_light", ""), 100); });
    ASSERT_EQ(light.wait_for(20s), std::future_status::ready) << "the light call waited behind the spinning ones";
    EXPECT_EQ(light.get(), R"({"jsonrpc":"2.0","id":1,"result":"light"})");
    EXPECT_FALSE(release.load());
    release = true;
    callers.clear();
    EXPECT_TRUE(eth::testing::eventually([&] { return workers.threads() == 2; }, 30s, 5ms)) << workers.threads();
  }
}

// The heavy side is shared between clients: client A has ten heavy calls queued on one connection (WebSocket,
// IPC) while its first holds the one heavy worker; client B's one call, queued after all of them, runs second.
TEST(Sides, OneClientsQueuedCallsDoNotStandBeforeAnothersCall) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-fair-" + std::to_string(getpid()));
  WorkerLimits wl;
  wl.threads = 2;
  wl.callTimeout = 60s;
  ServerLimits sl;
  sl.workers = std::make_shared<Workers>(wl);
  ASSERT_EQ(sl.workers->heavyThreads(), 1);
  auto server = std::make_shared<Server>(sl);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> order;
  API api("t");
  api.acts("big", [&](CallContext&, std::string who) {
       {
         std::lock_guard lk(mu);
         order.push_back(who);
       }
       if (who == "a0") gate.hold();
       return who;
     })
      .largeAnswer();
  server->registerAPI(api);
  auto transports = startAll(server, {}, dir);
  std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });
  for (auto& t : transports) {
    if (std::string(t.name) == "http") continue;  // a client is its connection; HTTP clients make many
    SCOPED_TRACE(t.name);
    {
      std::lock_guard lk(gate.mu);
      gate.open = false;
    }
    order.clear();
    auto a = t.dial();
    auto b = t.dial();
    ASSERT_TRUE(a && b);
    constexpr int kQueued = 10;
    std::vector<std::jthread> calls;
    calls.emplace_back([&] { EXPECT_TRUE((*a)->call("t_big", {"\"a0\""})); });
    ASSERT_TRUE(gate.waitHolding(1));
    for (int i = 1; i <= kQueued; ++i)
      calls.emplace_back([&, i] { EXPECT_TRUE((*a)->call("t_big", {"\"a" + std::to_string(i) + "\""})); });
    ASSERT_TRUE(eth::testing::eventually([&] { return sl.workers->queued(Side::Heavy) == kQueued; }, 30s, 2ms));
    calls.emplace_back([&] { EXPECT_TRUE((*b)->call("t_big", {"\"b\""})); });
    ASSERT_TRUE(eth::testing::eventually([&] { return sl.workers->queued(Side::Heavy) == kQueued + 1; }, 30s, 2ms));
    gate.release();
    calls.clear();
    ASSERT_EQ(order.size(), size_t(kQueued + 2));
    EXPECT_EQ(order[0], "a0");
    EXPECT_EQ(std::find(order.begin(), order.end(), "b") - order.begin(), 2) << "b ran after a's queue";
    (*a)->close();
    (*b)->close();
  }
  for (auto& t : transports) t.stop();
  std::filesystem::remove_all(dir);
}

// A read that costs little is answered on the thread that read it, with no worker started at all; one that
// spends past its budget there, or waits, goes on where it is while its connections' thread is handed over: a
// read on another connection of the same (only) context is answered meanwhile, and the long one runs once, on
// the thread it began on, and is answered. Over HTTP and WebSocket.
TEST(Sides, CheapReadsAreAnsweredWhereTheyAreReadAndOnesPastTheBudgetRunOnce) {
  auto server = boundServer(2);
  auto& workers = *server->limits().workers;
  std::atomic<int> runs{0}, cheapRuns{0}, cheapElsewhere{0};
  std::atomic<bool> longStarted{false}, longEnded{false};
  // Where a run began and ended: on a thread that serves connections (and which), and on which side.
  auto place = [] { return ConnThread::current() ? std::string("conn") : std::string("worker"); };
  API api("t");
  api.reads("cheap", [&](CallContext&) {
       ++cheapRuns;
       if (!ConnThread::current()) ++cheapElsewhere;
       return sideName();
     })
      .reads("long", [&](CallContext&, int64_t ms, bool waits) {
        ++runs;
        const auto began = place();
        const auto thread = std::this_thread::get_id();
        longStarted = true;
        if (waits) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lk(mu);
          eth::waitInUnit(cv, lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), [] { return false; });
        } else {
          spinCpu(ms);
        }
        longEnded = true;
        return began + (std::this_thread::get_id() == thread ? " same " : " moved ") + sideName();
      });
  server->registerAPI(api);
  HttpConfig hc;
  hc.ws = true;
  hc.threads = 1;  // every connection on one context
  auto http = std::make_shared<HttpEndpoint>(server, hc);
  ASSERT_TRUE(http->start());
  const std::string url = http->url();
  struct Row {
    const char* name;
    std::function<Result<std::shared_ptr<Client>>()> dial;
  };
  const Row rows[] = {{"http", [&] { return dialHttp(url); }}, {"websocket", [&] { return dialWebSocket("ws" + url.substr(4)); }}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = row.dial();
    auto other = row.dial();
    ASSERT_TRUE(c && other);
    cheapRuns = cheapElsewhere = 0;
    for (int i = 0; i < 20; ++i) EXPECT_EQ((*c)->call("t_cheap", {}), Result<std::string>("\"light\""));
    EXPECT_EQ(cheapRuns, 20);
    EXPECT_EQ(cheapElsewhere, 0);
    EXPECT_EQ(workers.threads(), 0u) << "a cheap read went to a worker";

    struct Case {
      int64_t ms;
      bool waits;
      const char* answer;
    };
    // Past the light bound the spinning one is counted heavy; the one that waits 300 ms as well.
    const Case cases[] = {{400, false, "\"conn same heavy\""}, {300, true, "\"conn same heavy\""}};
    for (const auto& k : cases) {
      SCOPED_TRACE(std::to_string(k.ms) + (k.waits ? " ms waiting" : " ms spinning"));
      runs = 0;
      longStarted = longEnded = false;
      auto answer = std::async(std::launch::async, [&] {
        return (*c)->call("t_long", {std::to_string(k.ms), k.waits ? "true" : "false"});
      });
      ASSERT_TRUE(eth::testing::eventually([&] { return longStarted.load(); }, 30s, 1ms));
      // The context is another thread's now: a read on another connection is answered while the long one runs.
      EXPECT_EQ((*other)->call("t_cheap", {}), Result<std::string>("\"light\""));
      EXPECT_FALSE(longEnded) << "the cheap read waited for the long one";
      EXPECT_EQ(answer.get(), Result<std::string>(k.answer));
      EXPECT_EQ(runs, 1);
    }
    (*c)->close();
    (*other)->close();
  }
  http->stop();
}

// The hand-over caps, below, at and past them. Callers that wait in turn (as callers of an outside call whose
// places are all held do) are handed over up to maxHandedOverWaiting; past it a caller is refused at once, by
// id, with the busy text, rather than wait holding its light worker. Calls that spend past the processor bound
// are handed over up to maxHandedOver; past it one goes on holding its light role. Either way a light call is
// answered while they all still wait.
TEST(Sides, TheHandOverCapsHoldAtTheCap) {
  struct Row {
    const char* name;
    bool spends;  // else it waits in turn
    int callers;
    int handedOver;
    int refused;
    int held;  // at the gate while it is shut
  };
  // Calls that spend past the processor bound run in the heavy side's one place (two workers) in turn: one is at
  // the gate, the others handed over wait for their turn where they poll; one past the cap keeps its light role
  // and is at the gate too.
  const Row rows[] = {
      {"waits in turn, below the cap", false, 3, 3, 0, 3}, {"waits in turn, at the cap", false, 4, 4, 0, 4},
      {"waits in turn, past the cap", false, 6, 4, 2, 4},  {"spends, at the cap", true, 4, 4, 0, 1},
      {"spends, past the cap", true, 5, 4, 0, 2},
  };
  const std::string busy = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"server busy: no worker left to wait on"}})";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerLimits wl;
    wl.threads = 2;
    wl.callTimeout = 60s;
    wl.lightBound = 20ms;
    wl.maxHandedOver = 4;
    wl.maxHandedOverWaiting = 4;
    ServerLimits sl;
    sl.workers = std::make_shared<Workers>(wl);
    auto server = std::make_shared<Server>(sl);
    auto& workers = *sl.workers;
    Gate gate;
    API api("t");
    api.reads("inTurn", [&](CallContext&) -> Result<std::string> {
         if (!eth::waitInTurnAhead()) return std::unexpected(Error("server busy: no worker left to wait on", -32005));
         gate.holdInUnit();
         return sideName();
       })
        .reads("spend", [&](CallContext&) {
          spinCpu(60);
          gate.holdInUnit();
          return sideName();
        })
        .reads("light", [](CallContext&) { return sideName(); });
    server->registerAPI(api);
    std::mutex mu;
    std::vector<std::string> early;  // answered while the gate was shut
    std::atomic<bool> shut{true};
    std::vector<std::jthread> callers;
    std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });
    for (int i = 0; i < row.callers; ++i)
      callers.emplace_back([&, i] {
        auto a = dispatched(*server, request(row.spends ? "t_spend" : "t_inTurn", ""), uint64_t(i) + 1);
        std::lock_guard lk(mu);
        if (shut) early.push_back(a);
      });
    ASSERT_TRUE(eth::testing::eventually(
        [&] {
          std::lock_guard lk(mu);
          return gate.held() == row.held && int(early.size()) == row.refused;
        },
        30s, 2ms))
        << gate.held() << " held";
    EXPECT_TRUE(eth::testing::eventually([&] { return workers.handedOver() == row.handedOver; }, 30s, 2ms))
        << workers.handedOver();
    auto light = std::async(std::launch::async, [&] { return dispatched(*server, request("t_light", ""), 100); });
    ASSERT_EQ(light.wait_for(20s), std::future_status::ready) << "the light call waited behind the held ones";
    EXPECT_EQ(light.get(), R"({"jsonrpc":"2.0","id":1,"result":"light"})");
    EXPECT_EQ(gate.held(), row.held);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(early, std::vector<std::string>(size_t(row.refused), busy));
      shut = false;
    }
    gate.release();
    callers.clear();
    EXPECT_TRUE(eth::testing::eventually([&] { return workers.handedOver() == 0; }, 30s, 2ms));
  }
}

// The order in which calls ended, each noting its own name as it ends.
struct EndOrder {
  std::mutex mu;
  std::vector<std::string> names;
  int64_t note(const char* name) {
    std::lock_guard lk(mu);
    names.push_back(name);
    return 0;
  }
  void clear() {
    std::lock_guard lk(mu);
    names.clear();
  }
};

// A client whose calls end quickly is not queued behind clients whose calls spend a good part of the light
// bound: with the only worker held and 32 or 128 such clients' calls queued before it, a quick client's call runs
// first once the worker is free (the costly clients get one turn in every four while quick ones wait).
TEST(Sides, AClientWhoseCallsEndQuicklyIsNotQueuedBehindCostlyOnes) {
  for (int costly : {32, 128}) {
    SCOPED_TRACE(std::to_string(costly) + " costly clients");
    WorkerLimits wl;
    wl.threads = 1;
    wl.callTimeout = 60s;
    wl.lightBound = 20ms;  // a call of 5 ms or more is costly
    ServerLimits sl;
    sl.workers = std::make_shared<Workers>(wl);
    auto server = std::make_shared<Server>(sl);
    Gate gate;
    EndOrder ends;
    API api("t");
    api.reads("cost", [&](CallContext&) {
         spinCpu(8);
         return ends.note("cost");
       })
        .reads("quick", [&](CallContext&) { return ends.note("quick"); })
        .reads("hold", [&](CallContext&) {
          gate.hold();  // holds the worker without spending or counting a wait: it is not handed over
          return int64_t(0);
        });
    server->registerAPI(api);
    constexpr uint64_t kQuick = 5, kHolder = 6, kFirstCostly = 10;
    // What each client's last call cost.
    for (int i = 0; i < costly; ++i)
      ASSERT_EQ(dispatched(*server, request("t_cost", ""), kFirstCostly + uint64_t(i)), R"({"jsonrpc":"2.0","id":1,"result":0})");
    ASSERT_EQ(dispatched(*server, request("t_quick", ""), kQuick), R"({"jsonrpc":"2.0","id":1,"result":0})");
    std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });
    auto held = std::async(std::launch::async, [&] { return dispatched(*server, request("t_hold", ""), kHolder); });
    ASSERT_TRUE(gate.waitHolding(1));
    ends.clear();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < costly; ++i)
      calls.push_back(std::async(std::launch::async, [&, i] {
        return dispatched(*server, request("t_cost", ""), kFirstCostly + uint64_t(i));
      }));
    ASSERT_TRUE(eth::testing::eventually([&] { return sl.workers->queued(Side::Light) == size_t(costly); }, 30s, 2ms));
    calls.push_back(std::async(std::launch::async, [&] { return dispatched(*server, request("t_quick", ""), kQuick); }));
    ASSERT_TRUE(eth::testing::eventually([&] { return sl.workers->queued(Side::Light) == size_t(costly) + 1; }, 30s, 2ms));
    gate.release();
    for (auto& c : calls) EXPECT_EQ(c.get(), R"({"jsonrpc":"2.0","id":1,"result":0})");
    EXPECT_EQ(held.get(), R"({"jsonrpc":"2.0","id":1,"result":0})");
    std::lock_guard lk(ends.mu);
    const auto& order = ends.names;
    ASSERT_EQ(order.size(), size_t(costly) + 1);
    EXPECT_EQ(std::find(order.begin(), order.end(), "quick") - order.begin(), 0)
        << "the quick client's call ran after the costly ones'";
  }
}

}  // namespace
}  // namespace eth::rpc
