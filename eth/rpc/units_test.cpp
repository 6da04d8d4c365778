// Where a request's unit comes from and where it runs: the node's own chain work that comes back in through
// its endpoint runs on the chain's lane whatever clients queue; a call made inside a unit (in process or over
// HTTP) is that unit's. (A call's time limit counting from its arrival: eth/api/send_queue_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/boundary.hpp"
#include "eth/common/chain_work.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/steady_ns.hpp"
#include "eth/common/testing.hpp"
#include "eth/net/http_client.hpp"
#include "eth/rpc/testing.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Gate = eth::testing::CallGate;

struct Answer {
  long status = 0;
  std::string body;
};

// One JSON-RPC call posted to url with the given extra header lines.
Answer postCall(const std::string& url, const std::string& method, std::vector<std::string> headers = {}) {
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":[]})";
  headers.push_back("Content-Type: application/json");
  eth::net::Request r{.method = "POST", .url = url, .headers = std::move(headers), .body = body};
  r.timeout = 60s;
  auto reply = eth::net::fetch(r);
  if (!reply) return {0, reply.error().text};
  return {reply->status, reply->body};
}

// What the escape reports say, kept for the test.
std::mutex gReportsMu;
std::string gReports;
void keepReport(std::string_view where, std::string_view what) {
  std::lock_guard lk(gReportsMu);
  gReports += std::string(where) + ": " + std::string(what) + "\n";
}

// Clients hold the only worker and fill the queue of one. A request with the process's secret runs on the
// chain's lane at once (on a thread marked as the chain's work); the same request with a wrong, cut, empty or no
// secret gets the client's answer, byte for byte the same. The secret shows up in no report of the process, even
// when the call it came with fails with an exception.
TEST(Units, TheNodesOwnRequestsRunOnTheChainsLaneAndOthersAreClients) {
  WorkerLimits wl;
  wl.threads = 1;
  wl.maxQueued = 1;
  wl.chainThreads = 1;
  wl.callTimeout = 30s;
  ServerLimits sl;
  sl.workers = std::make_shared<Workers>(wl);
  auto server = std::make_shared<Server>(sl);
  Gate gate;
  API api("test");
  api.acts("hold", [&](CallContext&) { gate.hold(); });
  api.acts("whose", [](CallContext&) { return std::string(eth::onChainWork() ? "chain" : "client"); });
  api.acts("throws", [](CallContext&) -> std::string { throw std::runtime_error("boom"); });
  server->registerAPI(api);
  HttpEndpoint ep(server, HttpConfig{});
  ASSERT_TRUE(ep.start());

  const auto line = eth::chainWorkHeaderFor(ep.url());
  ASSERT_TRUE(line) << "the endpoint did not register its address";
  const std::string name(eth::kChainWorkHeader);
  const std::string secret = line->substr(name.size() + 2);
  ASSERT_EQ(secret.size(), 64u);
  std::string flipped = secret;
  flipped.back() = flipped.back() == '0' ? '1' : '0';

  // One client's call holds the worker, another's waits in the queue.
  std::vector<std::jthread> clients;
  std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });  // on any way out, before the joins
  clients.emplace_back([&] { (void)postCall(ep.url(), "test_hold"); });
  ASSERT_TRUE(gate.waitHolding(1));
  clients.emplace_back([&] { (void)postCall(ep.url(), "test_hold"); });
  ASSERT_TRUE(eth::testing::eventually([&] { return sl.workers->queued() == 1; }, 30s, 5ms));

  const Answer asClient = postCall(ep.url(), "test_whose");
  EXPECT_EQ(asClient.status, 200);
  EXPECT_NE(asClient.body.find("\"code\":-32005"), std::string::npos) << asClient.body;
  struct Row {
    const char* name;
    std::vector<std::string> headers;
    bool chain;
  };
  const std::vector<Row> rows{
      {"no secret", {}, false},
      {"a wrong secret", {name + ": " + flipped}, false},
      {"a cut secret", {name + ": " + secret.substr(0, 63)}, false},
      {"a longer one", {name + ": " + secret + "0"}, false},
      {"an empty one", {name + ";"}, false},
      {"the secret", {*line}, true},
      {"the secret, the name in lower case", {"x-chain-work: " + secret}, true},
  };
  for (const auto& row : rows) {
    const Answer a = postCall(ep.url(), "test_whose", row.headers);
    if (row.chain) {
      EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":7,"result":"chain"})") << row.name;
    } else {
      EXPECT_EQ(a.body, asClient.body) << row.name;
    }
  }

  eth::setEscapeSink(keepReport);
  ::testing::internal::CaptureStderr();
  const Answer failed = postCall(ep.url(), "test_throws", {*line});
  const std::string err = ::testing::internal::GetCapturedStderr();
  eth::setEscapeSink(nullptr);
  EXPECT_NE(failed.body.find("internal error"), std::string::npos) << failed.body;
  std::string reports;
  {
    std::lock_guard lk(gReportsMu);
    reports = gReports;
  }
  EXPECT_NE(reports.find("rpc test_throws"), std::string::npos) << reports;
  EXPECT_EQ(reports.find(secret), std::string::npos);
  EXPECT_EQ(err.find(secret), std::string::npos);

  opened.reset();
  clients.clear();
  ep.stop();
  EXPECT_FALSE(eth::chainWorkHeaderFor(ep.url())) << "a stopped endpoint is still taken for the node's own";
}

// A call made inside a unit, in process or over HTTP, ends with that unit: at once when the unit is aborted
// (in process it never starts), at the unit's deadline when that comes first (in process it runs in the
// caller's unit itself), far before the callee's own limit of a minute.
TEST(Units, ACallMadeInsideAUnitEndsWithIt) {
  WorkerLimits calleeLimits;
  calleeLimits.callTimeout = 60s;
  ServerLimits sl;
  sl.workers = std::make_shared<Workers>(calleeLimits);
  auto callee = std::make_shared<Server>(sl);
  std::stop_source ending;  // ends the callee's waits at the end of the test
  std::mutex mu;
  std::shared_ptr<CallGuard> seen;
  std::atomic<int> started{0};
  API api("test");
  api.reads("wait", [&](CallContext&) {
    ++started;
    {
      std::lock_guard lk(mu);
      seen = eth::currentUnit();
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    eth::waitInUnit(cv, lk, Clock::now() + 60s, [] { return false; }, ending.get_token());
  });
  callee->registerAPI(api);
  HttpEndpoint ep(callee, HttpConfig{});
  ASSERT_TRUE(ep.start());

  WorkerLimits callerLimits;
  callerLimits.callTimeout = 300ms;
  Workers caller(callerLimits);
  struct Row {
    const char* name;
    bool inProcess;
    bool aborted;
  };
  for (const Row& row : {Row{"in process, an aborted caller", true, true}, Row{"in process, past the deadline", true, false},
                         Row{"over HTTP, an aborted caller", false, true}, Row{"over HTTP, past the deadline", false, false}}) {
    SCOPED_TRACE(row.name);
    auto client = row.inProcess ? dialInProc(callee) : *dialHttp(ep.url());
    auto unit = caller.begin();
    ASSERT_TRUE(unit);
    if (row.aborted) unit->guard->abort();
    const int startedBefore = started;
    const auto t0 = Clock::now();
    Result<std::string> r = std::string();
    {
      eth::UnitScope scope(unit->guard);
      r = client->call("test_wait", {});
    }
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_LT(took, 10s);
    if (row.inProcess) {
      EXPECT_TRUE(r.error().message.starts_with("execution aborted")) << r.error().message;
      EXPECT_EQ(started - startedBefore, row.aborted ? 0 : 1);
      if (!row.aborted) {
        std::lock_guard lk(mu);
        EXPECT_EQ(seen, unit->guard) << "the call ran in a unit of its own";
      }
    } else {
      EXPECT_TRUE(r.error().is(row.aborted ? ErrorKind::Stopped : ErrorKind::Timeout)) << r.error().message;
    }
    if (!row.aborted) {
      EXPECT_GE(took, 250ms);
    }
    client->close();
  }
  ending.request_stop();
  ep.stop();
}

// The answer of one request handed to the server as a transport hands it, and when it came.
struct Dispatched {
  std::shared_ptr<std::promise<std::string>> answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> future = answer->get_future();
  std::optional<std::string> now;
};
Dispatched dispatchTo(Server& server, const std::string& body, uint64_t connection) {
  Dispatched d;
  CallContext ctx;
  ctx.transport = Transport::Http;
  ctx.connection = connection;
  d.now = server.dispatch(body, ctx, [a = d.answer](std::string s, CallContext&) { a->set_value(std::move(s)); });
  return d;
}

// A server with one worker, which a held call keeps (no light bound), and methods that count their runs: "t_hold"
// (may act; held at the gate, in its unit when `inUnit`: then the unit's abort ends it), "t_read", and "t_big"
// (large: the heavy side's).
struct OneWorker {
  OneWorker(std::chrono::milliseconds callTimeout, bool inUnit) {
    WorkerLimits wl;
    wl.threads = 1;
    wl.callTimeout = callTimeout;
    wl.lightBound = 0ms;
    ServerLimits sl;
    sl.workers = std::make_shared<Workers>(wl);
    workers = sl.workers;
    server = std::make_shared<Server>(sl);
    API api("t");
    api.acts("hold", [this, inUnit](CallContext&) {
          gate.holdWith(inUnit);
          return int64_t(0);
        })
        .reads("read", [this](CallContext&) { return int64_t(++runs); })
        .acts("big", [this](CallContext&) { return int64_t(++runs); })
        .largeAnswer();
    server->registerAPI(api);
  }
  std::shared_ptr<Workers> workers;
  std::shared_ptr<Server> server;
  Gate gate;
  std::atomic<int> runs{0};
};

// A call that waits in a queue, on either side, is answered at its deadline, not when a worker would take it
// (the only one is held past it by a call that does not look at its unit), and it never runs; so is a mounted
// route's request.
TEST(Units, ACallQueuedPastItsDeadlineIsAnsweredAtIt) {
  OneWorker one(300ms, false);
  auto& server = one.server;
  auto& gate = one.gate;
  auto& runs = one.runs;
  HttpConfig cfg;
  cfg.routes["/route"] = [&](const HttpRequestView&) {
    ++runs;
    return HttpReply{200, "text/plain", "ran", {}};
  };
  HttpEndpoint ep(server, cfg);
  ASSERT_TRUE(ep.start());
  std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });
  auto held = dispatchTo(*server, R"({"jsonrpc":"2.0","id":1,"method":"t_hold"})", 1);
  ASSERT_FALSE(held.now);
  ASSERT_TRUE(gate.waitHolding(1));
  struct Row {
    const char* method;
    Side side;
  };
  for (const Row& row : {Row{"t_read", Side::Light}, Row{"t_big", Side::Heavy}}) {
    SCOPED_TRACE(row.method);
    const auto t0 = Clock::now();
    auto queued = dispatchTo(*server, std::string(R"({"jsonrpc":"2.0","id":2,"method":")") + row.method + "\"}", 2);
    ASSERT_FALSE(queued.now);
    EXPECT_EQ(one.workers->queued(row.side), 1u);
    ASSERT_EQ(queued.future.wait_for(10s), std::future_status::ready) << "answered only once a worker took it";
    EXPECT_EQ(queued.future.get(),
              R"x({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"execution aborted (timeout = 300ms)"}})x");
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_EQ(one.workers->queued(row.side), 0u);
    EXPECT_EQ(runs, 0);
  }
  {
    SCOPED_TRACE("a mounted route");
    const auto t0 = Clock::now();
    const std::string got = eth::testing::rawHttp(
        ep.port(), "GET /route HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got;
    EXPECT_NE(got.find("\r\n\r\nexecution aborted (timeout = 300ms)\n"), std::string::npos) << got;
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(runs, 0);
  }
  gate.release();
  ASSERT_EQ(held.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held.future.get(), R"({"jsonrpc":"2.0","id":1,"result":0})");  // it acted: it says what it did
}

// A call ended by the node's stop says so; one ended by its deadline names the deadline, also when what it
// waited for ended on its own clock at the deadline, before the timer had raised the unit (a wait for a place
// gives up at the unit's deadline and fails as aborted): never a bare "execution aborted".
TEST(Units, AnAbortSaysWhatEndedTheCall) {
  struct Row {
    const char* name;
    bool acts;
    bool stop;     // else its deadline ends it
    bool ownClock; // its wait ends at the unit's deadline by itself
    const char* message;
  };
  const Row rows[] = {
      {"a read, the stop", false, true, false, "execution aborted (node stopping)"},
      {"a call that may act, the stop", true, true, false, "execution aborted (node stopping)"},
      {"a read, the deadline", false, false, false, "execution aborted (timeout = 300ms)"},
      {"a read whose wait ends at the deadline by itself", false, false, true, "execution aborted (timeout = 300ms)"},
      {"a call that may act whose wait ends at the deadline by itself", true, false, true,
       "execution aborted (timeout = 300ms)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerLimits wl;
    wl.threads = 2;
    wl.callTimeout = row.stop ? 60s : 300ms;
    ServerLimits sl;
    sl.workers = std::make_shared<Workers>(wl);
    auto server = std::make_shared<Server>(sl);
    Gate gate;
    std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });
    auto wait = [&](CallContext&) -> Result<int64_t> {
      if (row.ownClock) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        if (!eth::waitInUnit(cv, lk, eth::unitDeadline(), [] { return false; }))
          return std::unexpected(eth::fail(ErrorKind::Stopped, "execution aborted"));
        return int64_t(1);
      }
      gate.holdInUnit();
      if (eth::unitAborted()) return std::unexpected(Error("ended"));
      return int64_t(1);
    };
    API api("t");
    if (row.acts) api.acts("wait", wait);
    else api.reads("wait", wait);
    server->registerAPI(api);
    auto call = dispatchTo(*server, R"({"jsonrpc":"2.0","id":1,"method":"t_wait"})", 1);
    ASSERT_FALSE(call.now);
    if (!row.ownClock) {
      ASSERT_TRUE(gate.waitHolding(1));
    }
    if (row.stop) sl.workers->stop();
    ASSERT_EQ(call.future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(call.future.get(),
              std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")") + row.message + "\"}}");
  }
}

// A stop with requests queued behind the only worker: each is answered with its own id and the stop's
// abort, over its own connection, and none of them runs (nor one queued on the heavy side); so are they when
// their server has been let go before the stop.
TEST(Units, RequestsQueuedAtTheStopAreAnsweredWithTheirIds) {
  struct Row {
    const char* name;
    const char* method;
    Side side;
    int queued;
    bool serverGone;  // the worker held by a job of its own, the server let go before the stop
  };
  for (const Row& row : {Row{"reads", "t_read", Side::Light, 16, false}, Row{"heavy calls", "t_big", Side::Heavy, 4, false},
                         Row{"reads of a server let go", "t_read", Side::Light, 16, true}}) {
    SCOPED_TRACE(row.name);
    OneWorker one(60s, true);
    auto& gate = one.gate;
    std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });
    std::optional<Dispatched> held;
    if (row.serverGone) {
      ASSERT_TRUE(one.workers->submit([&] { gate.hold(); }));
    } else {
      held = dispatchTo(*one.server, R"({"jsonrpc":"2.0","id":1,"method":"t_hold"})", 1);
      ASSERT_FALSE(held->now);
    }
    ASSERT_TRUE(gate.waitHolding(1));
    std::vector<Dispatched> queued;
    for (int i = 0; i < row.queued; ++i) {
      queued.push_back(dispatchTo(
          *one.server, R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) + R"(,"method":")" + row.method + R"("})",
          uint64_t(10 + i)));
      ASSERT_FALSE(queued.back().now);
    }
    EXPECT_EQ(one.workers->queued(row.side), size_t(row.queued));
    if (row.serverGone) one.server.reset();
    std::jthread stopping([&] { one.workers->stop(); });
    for (int i = 0; i < row.queued; ++i) {
      ASSERT_EQ(queued[size_t(i)].future.wait_for(30s), std::future_status::ready) << i;
      EXPECT_EQ(queued[size_t(i)].future.get(), R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
                                                    R"x(,"error":{"code":-32000,"message":"execution aborted (node stopping)"}})x");
    }
    gate.release();  // a job of its own is not aborted by the stop
    if (held) {
      ASSERT_EQ(held->future.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(held->future.get(), R"({"jsonrpc":"2.0","id":1,"result":0})");  // it may act: it says what it did
    }
    EXPECT_EQ(one.runs, 0);
  }
}

// A request posted to be run where it was read, whose context stops before it comes to it (the stop's own handler
// ahead of it), is answered by its abort as a queued one is: once, elsewhere, and at once, so its endpoint's stop
// never waits for it. Its context, should it run it after all, finds it answered.
TEST(Units, ARequestPostedWhereItWasReadIsAnsweredAtTheStopThoughItsContextNeverRunsIt) {
  struct StoppedContext final : ConnThread {
    std::vector<std::function<void()>> posted;  // never run by a loop
    void post(std::function<void()> job) override { posted.push_back(std::move(job)); }
    bool handOver() noexcept override { return false; }
    bool handedOver() const noexcept override { return false; }
  };
  std::atomic<int> runs{0}, replies{0};
  std::string failure;
  std::promise<std::string> answered;
  WorkerLimits limits;
  limits.threads = 1;
  limits.callTimeout = 60s;
  Workers workers(limits);
  StoppedContext ctx;
  auto probe = std::make_shared<Request>(Request::Parts{
      .where = "test request",
      .handle = [&] { return ++runs, true; },
      .fail = [&](Request::Failure, const Error& why) { failure = why.message; },
      .reply = [&] {
        if (replies++ == 0) answered.set_value(failure);
      }});
  auto answer = answered.get_future();
  ASSERT_TRUE(workers.start({.side = Side::Light, .client = 1, .here = &ctx}, probe));
  ASSERT_EQ(ctx.posted.size(), 1u);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  workers.stop();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "execution aborted (node stopping)");
  for (auto& job : ctx.posted) job();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(replies.load(), 1);
}

// Over a real endpoint, a JSON-RPC call and a mounted route's request queued when the workers stop are answered
// in their endpoint's form: the call with its own id, the route 503 with the stop's abort; neither runs, and the
// endpoint then stops at once, its count of them ended.
TEST(Units, AnEndpointsRequestsQueuedAtTheStopAreAnsweredInItsForm) {
  OneWorker one(60s, false);
  HttpConfig cfg;
  cfg.routes["/route"] = [&](const HttpRequestView&) {
    ++one.runs;
    return HttpReply{200, "text/plain", "ran", {}};
  };
  HttpEndpoint ep(one.server, cfg);
  ASSERT_TRUE(ep.start());
  std::shared_ptr<void> opened(nullptr, [&](void*) { one.gate.release(); });
  ASSERT_TRUE(one.workers->submit([&] { one.gate.hold(); }));
  ASSERT_TRUE(one.gate.waitHolding(1));
  auto call = std::async(std::launch::async, [&] {
    return eth::testing::rawHttp(ep.port(), "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                            "Connection: close\r\nContent-Length: 43\r\n\r\n"
                                            R"({"jsonrpc":"2.0","id":42,"method":"t_hold"})");
  });
  auto route = std::async(std::launch::async, [&] {
    return eth::testing::rawHttp(ep.port(), "GET /route HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(eth::testing::eventually([&] { return one.workers->queued(Side::Light) == 2; }, 30s, 2ms));
  std::jthread stopping([&] { one.workers->stop(); });
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(route.wait_for(30s), std::future_status::ready);
  const std::string c = call.get(), r = route.get();
  EXPECT_EQ(c.substr(c.find("\r\n\r\n") + 4),
            R"x({"jsonrpc":"2.0","id":42,"error":{"code":-32000,"message":"execution aborted (node stopping)"}})x")
      << c;
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 503") << r;
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "execution aborted (node stopping)\n") << r;
  EXPECT_EQ(one.runs, 0);
  EXPECT_EQ(one.gate.held(), 1);  // the worker's own job alone
  one.gate.release();
  stopping.join();
  const auto t0 = Clock::now();
  ep.stop(30s);
  EXPECT_LT(Clock::now() - t0, 10s) << "the endpoint waited for requests already answered";
}

// An in-process call made by a method has no more room for its answer than the method's own call.
TEST(Units, AnInProcessCallHasTheRoomOfTheCallThatMadeIt) {
  auto callee = std::make_shared<Server>();
  API big("test");
  big.acts("big", [](CallContext&) { return std::string(1000, 'x'); });
  callee->registerAPI(big);
  auto inner = dialInProc(callee);
  ServerLimits sl;
  sl.maxBatchResponseBytes = 500;
  auto outer = std::make_shared<Server>(sl);
  API relay("outer");
  relay.acts("relay", [&](CallContext&) -> Result<std::string> {
    auto r = inner->call("test_big", {});
    if (!r) return std::unexpected(r.error());
    return std::string("relayed");
  });
  outer->registerAPI(relay);
  CallContext ctx;
  const std::string answer = outer->handle(R"({"jsonrpc":"2.0","id":1,"method":"outer_relay","params":[]})", ctx);
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"response too large"}})");
  CallContext direct;
  EXPECT_NE(callee->handle(R"({"jsonrpc":"2.0","id":1,"method":"test_big","params":[]})", direct).find("xxxx"),
            std::string::npos);
  inner->close();
}

// Work nested in a unit (Nested) runs as its caller does: the same abort (flag and stop token), deadline, side,
// chain-work mark and answer room, on a thread of the nested pool.
TEST(Units, NestedWorkRunsAsItsCaller) {
  struct Seen {
    const std::atomic<bool>* flag = nullptr;
    bool stoppable = false;
    Clock::time_point deadline;
    Side side = Side::Light;
    size_t room = 0;
    std::thread::id thread;
  };
  auto look = [] {
    return Seen{unitAbortFlag(), unitStopToken().stop_possible(), unitDeadline(), unitSide(), unitAnswerRoom(),
                std::this_thread::get_id()};
  };
  const auto deadline = Clock::now() + 1h;
  auto unit = std::make_shared<CallGuard>();
  unit->setSide(Side::Heavy);
  unit->noteDeadline(deadline);
  const auto never = Clock::time_point::max();
  struct Row {
    const char* name;
    std::function<void(const std::function<void()>&)> in;  // runs the start inside the caller's state
    Seen want;
  };
  const Row rows[] = {
      {"outside a unit", [](auto& f) { f(); }, Seen{nullptr, false, never, Side::Light, SIZE_MAX}},
      {"in a unit", [&](auto& f) { UnitScope s(unit); f(); }, Seen{&unit->flag(), true, deadline, Side::Heavy, SIZE_MAX}},
      {"in a unit with an answer room", [&](auto& f) {
         UnitScope s(unit);
         UnitRoom room(1000);
         f();
       }, Seen{&unit->flag(), true, deadline, Side::Heavy, 1000}},
      {"as the chain's work with an answer room", [&](auto& f) {
         UnitScope s(unit);
         ChainWork mark;
         UnitRoom room(700);
         f();
       }, Seen{&unit->flag(), true, deadline, Side::Chain, 700}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> ran{0};
    std::optional<Seen> seen;
    bool started = false, waited = false;
    row.in([&] {
      auto n = Nested<Seen>::start("look", [&] { ++ran; return look(); }, [] { return Seen{}; });
      if (!(started = n.has_value())) return;
      waited = (*n)->waitUntil(Clock::now() + 30s);
      if (waited) seen = (*n)->get();
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(waited);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_NE(seen->thread, std::this_thread::get_id());
    EXPECT_EQ(seen->flag, row.want.flag);
    EXPECT_EQ(seen->stoppable, row.want.stoppable);
    EXPECT_TRUE(seen->deadline == row.want.deadline);
    EXPECT_EQ(seen->side, row.want.side);
    EXPECT_EQ(seen->room, row.want.room);
  }
  // The caller's own state is as it was.
  EXPECT_EQ(unitAbortFlag(), nullptr);
  EXPECT_EQ(unitAnswerRoom(), SIZE_MAX);
}

// Work nested in a unit counts its waits on the unit's wait clock, also while its caller does not wait for it
// (here the caller waits on a future, which is not counted): the clock goes with the unit to the nested thread.
TEST(Units, NestedWorkWaitsOnItsCallersWaitClock) {
  auto clock = std::make_shared<WaitClock>();
  std::promise<bool> done;
  {
    UnitScope s(std::make_shared<CallGuard>());
    WaitClockScope counting(clock);
    auto n = Nested<bool>::start("wait", [&] {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      const bool got = waitInUnit(cv, lk, Clock::now() + 30ms, [] { return false; });
      done.set_value(got);
      return got;
    }, [] { return true; });
    ASSERT_TRUE(n);
  }
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_GE(clock->waitedNs(steadyNs()), std::chrono::nanoseconds(30ms).count());
}

}  // namespace
}  // namespace eth::rpc
