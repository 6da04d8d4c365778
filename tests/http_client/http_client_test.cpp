#include "eth/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "eth/common/chain_work.hpp"
#include "eth/common/deadline_timer.hpp"
#include "tests/fakes/flood_server.hpp"
#include "tests/fakes/http_server.hpp"
#include "tests/fakes/mute_server.hpp"

namespace {

using namespace std::chrono_literals;
using eth::net::Why;
using vyn::tests::fakes::FloodServer;
using Clock = std::chrono::steady_clock;

// A reply is read up to its bound, whatever its length, its announced length or its end: past the bound the
// transfer ends at once (with the bound named), or the first part is kept when asked.
TEST(HttpClient, RepliesAreReadUpToTheirBound) {
  vyn::tests::fakes::HttpServer fixed([](const vyn::tests::fakes::HttpRequest& r) {
    return vyn::tests::fakes::HttpResponse{200, "text/plain", std::string(std::stoul(r.path.substr(1)), 'x'), {}};
  });
  ASSERT_EQ(fixed.Start(), "");
  FloodServer endless, announced;
  ASSERT_EQ(endless.StartTcp(FloodServer::Kind::Http), "");
  ASSERT_EQ(announced.StartTcp(FloodServer::Kind::Http, uint64_t(1) << 30), "");
  const std::string endlessUrl = "http://127.0.0.1:" + std::to_string(endless.Port()) + "/";
  const std::string announcedUrl = "http://127.0.0.1:" + std::to_string(announced.Port()) + "/";

  struct Case {
    std::string name, url;
    size_t bound;
    bool keepFirstPart;
    size_t bodySize;  // when it succeeds
    bool cut;
  };
  const Case cases[] = {
      {"at the bound", fixed.BaseUrl() + "/1000", 1000, false, 1000, false},
      {"one byte past it", fixed.BaseUrl() + "/1001", 1000, false, 0, false},
      {"past it, first part kept", fixed.BaseUrl() + "/5000", 1000, true, 1000, true},
      {"endless", endlessUrl, 4 << 20, false, 0, false},
      {"endless, first part kept", endlessUrl, 4 << 20, true, 4 << 20, true},
      {"a gibibyte announced", announcedUrl, 4 << 20, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eth::net::Request req{.url = c.url};
    req.maxReplyBytes = c.bound;
    req.keepFirstPart = c.keepFirstPart;
    req.timeout = 30s;
    const auto t0 = Clock::now();
    auto reply = eth::net::fetch(req);
    EXPECT_LT(Clock::now() - t0, 10s);
    if (c.bodySize) {
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body.size(), c.bodySize);
      EXPECT_EQ(reply->cut, c.cut);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().why, Why::TooLarge);
      EXPECT_EQ(reply.error().text, "reply larger than " + std::to_string(c.bound) + " bytes");
    }
  }
  // The endless server was stopped near the bound: the reader took no more than the bound and what the
  // sockets' buffers hold.
  EXPECT_LT(endless.Written(), uint64_t(64) << 20);
}

// A transfer ends at its own time limit or at the caller's abort, against a server that never takes the
// connection and one that reads the request and never answers. The request names no abort: it is the work of
// the unit the calling thread runs (a request's unit, or a task's StopUnit of its stop token), whose stop token
// wakes the transfer at once, well before a limit of 30 s; the unit's flag raised alone is read whenever the
// transfer runs, at least once a second.
TEST(HttpClient, TransfersEndAtTheirLimitOrTheirCallersAbort) {
  vyn::tests::fakes::MuteServer mute;
  ASSERT_EQ(mute.StartTcp(), "");
  std::atomic<bool> hold{true};
  vyn::tests::fakes::HttpServer silent([&](const vyn::tests::fakes::HttpRequest&) {
    const auto until = Clock::now() + 60s;
    while (hold && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return vyn::tests::fakes::HttpResponse{200, "text/plain", "late", {}};
  });
  ASSERT_EQ(silent.Start(), "");
  enum class By { None, Task, Unit, Flag };
  struct Case {
    std::string name, url;
    std::chrono::milliseconds timeout, abortAfter;  // 0: none
    By by;
    Why why;
    std::chrono::milliseconds within;  // past the earlier of the two (a token's wake: under 2 s in all)
  };
  const Case cases[] = {
      {"not taken, own limit", mute.Url(), 300ms, 0ms, By::None, Why::TimedOut, 1000ms},
      {"not taken, the task's stop", mute.Url(), 0ms, 100ms, By::Task, Why::Aborted, 1900ms},
      {"not taken, the unit's abort", mute.Url(), 30000ms, 100ms, By::Unit, Why::Aborted, 1900ms},
      {"unanswered, own limit", silent.BaseUrl(), 300ms, 0ms, By::None, Why::TimedOut, 1000ms},
      {"unanswered, the task's stop", silent.BaseUrl(), 30000ms, 100ms, By::Task, Why::Aborted, 1900ms},
      {"unanswered, the unit's abort", silent.BaseUrl(), 30000ms, 100ms, By::Unit, Why::Aborted, 1900ms},
      {"not taken, a flag alone", mute.Url(), 30000ms, 100ms, By::Flag, Why::Aborted, 2900ms},
      {"unanswered, a flag alone", silent.BaseUrl(), 30000ms, 100ms, By::Flag, Why::Aborted, 2900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eth::net::Request req{.method = "POST", .url = c.url, .body = std::string_view("{}")};
    req.timeout = c.timeout;
    auto guard = std::make_shared<eth::CallGuard>();
    std::stop_source task;
    eth::DeadlineTimer::Watch watch;
    std::optional<eth::UnitScope> unit;
    std::optional<eth::StopUnit> taskUnit;
    const auto t0 = Clock::now();
    if (c.abortAfter.count() > 0) {
      auto& timer = eth::DeadlineTimer::process();
      auto w = c.by == By::Unit   ? timer.watch(guard, t0 + c.abortAfter)
               : c.by == By::Task ? timer.at(t0 + c.abortAfter, [&task] { task.request_stop(); })
                                  : timer.at(t0 + c.abortAfter, [guard] { guard->flag().store(true); });
      ASSERT_TRUE(w);
      watch = std::move(*w);
    }
    switch (c.by) {
      case By::None: break;
      case By::Task: taskUnit.emplace(std::initializer_list<std::stop_token>{task.get_token()}); break;
      case By::Unit:
      case By::Flag: unit.emplace(guard); break;
    }
    auto reply = eth::net::fetch(req);
    const auto took = Clock::now() - t0;
    unit.reset();
    taskUnit.reset();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().why, c.why) << reply.error().text;
    const auto first = c.abortAfter.count() > 0 ? c.abortAfter : c.timeout;
    EXPECT_LT(took, first + c.within) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  hold = false;
}

TEST(HttpClient, RequestsCarryTheirMethodHeadersAndBody) {
  vyn::tests::fakes::HttpServer echo([](const vyn::tests::fakes::HttpRequest& r) {
    return vyn::tests::fakes::HttpResponse{201, "text/plain", r.method + " " + r.header("X-Test") + " " + r.body +
                                                                  (r.chunked ? " chunked" : ""),
                                           {{"X-Reply", "yes"}}};
  });
  ASSERT_EQ(echo.Start(), "");
  eth::net::Session session;
  int served = 0;
  struct Case {
    std::string method;
    bool streamed;
    std::string want;
  } cases[] = {{"POST", false, "POST 1 hello"}, {"PUT", true, "PUT 1 hello chunked"}, {"GET", false, "GET 1 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    eth::net::Request req{.method = c.method, .url = echo.BaseUrl() + "/x", .headers = {"X-Test: 1"}};
    req.session = &session;
    bool sent = false;
    if (c.method != "GET") {
      if (c.streamed)
        req.bodyReader = [&](std::span<char> buf) -> std::expected<size_t, std::string> {
          if (sent) return 0;
          sent = true;
          std::memcpy(buf.data(), "hello", 5);
          return 5;
        };
      else
        req.body = std::string_view("hello");
    }
    auto reply = eth::net::fetch(req);
    ASSERT_TRUE(reply) << reply.error().text;
    ++served;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->statusText, "201 Created");
    EXPECT_EQ(reply->body, c.want);
    bool found = false;
    for (auto& [k, v] : reply->headers) found = found || (k == "X-Reply" && v == "yes");
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(served, 3);
  // A reader that gives up ends its request with its reason.
  eth::net::Request req{.method = "POST", .url = echo.BaseUrl() + "/x"};
  req.bodyReader = [](std::span<char>) -> std::expected<size_t, std::string> { return std::unexpected("disk gone"); };
  auto reply = eth::net::fetch(req);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().why, Why::BodyRead);
  EXPECT_EQ(reply.error().text, "disk gone");
}

// The client adds the chain-work header itself, and only to the chain's own work for one of this process's
// endpoints: the same request made for a client, and any request to another address, goes without it. A
// request that carries it follows no redirect, so the secret never goes on to the address a reply names.
TEST(HttpClient, OnlyTheChainsWorkForAnOwnEndpointCarriesTheChainWorkHeader) {
  using vyn::tests::fakes::HttpResponse;
  std::mutex mu;
  std::vector<std::string> atOwn, atForeign;  // the header's value in each request that arrived ("" without it)
  vyn::tests::fakes::HttpServer foreign([&](const vyn::tests::fakes::HttpRequest& r) {
    std::lock_guard lk(mu);
    atForeign.push_back(r.header(eth::kChainWorkHeader));
    return HttpResponse{200, "text/plain", "foreign", {}};
  });
  ASSERT_EQ(foreign.Start(), "");
  const std::string elsewhere = foreign.BaseUrl() + "/x";
  vyn::tests::fakes::HttpServer own([&](const vyn::tests::fakes::HttpRequest& r) {
    std::lock_guard lk(mu);
    atOwn.push_back(r.header(eth::kChainWorkHeader));
    if (r.path == "/moved") return HttpResponse{302, "text/plain", "", {{"Location", elsewhere}}};
    return HttpResponse{200, "text/plain", "own", {}};
  });
  ASSERT_EQ(own.Start(), "");
  eth::OwnEndpoint registered("127.0.0.1", own.Port());
  struct Row {
    std::string name, url;
    bool chainWork;
    bool ownGetsSecret;
    size_t foreignRequests;
    long status;
  };
  const Row rows[] = {
      {"own endpoint, chain work", own.BaseUrl() + "/x", true, true, 0, 200},
      {"own endpoint, a client's work", own.BaseUrl() + "/x", false, false, 0, 200},
      {"another address, chain work", elsewhere, true, false, 1, 200},
      {"another address, a client's work", elsewhere, false, false, 1, 200},
      {"own endpoint redirecting elsewhere, chain work", own.BaseUrl() + "/moved", true, true, 0, 302},
      {"own endpoint redirecting elsewhere, a client's work", own.BaseUrl() + "/moved", false, false, 1, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lk(mu);
      atOwn.clear();
      atForeign.clear();
    }
    eth::net::Request req{.method = "POST", .url = row.url, .headers = {"Content-Type: application/json"},
                          .body = std::string_view("{}")};
    req.maxRedirects = 3;
    req.timeout = 30s;
    std::optional<eth::ChainWork> mark;
    if (row.chainWork) mark.emplace();
    auto reply = eth::net::fetch(req);
    mark.reset();
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, row.status);
    std::lock_guard lk(mu);
    const bool toOwn = row.url.starts_with(own.BaseUrl());
    ASSERT_EQ(atOwn.size(), toOwn ? 1u : 0u);
    if (toOwn) EXPECT_EQ(eth::isChainWorkSecret(atOwn[0]), row.ownGetsSecret);
    if (toOwn && !row.ownGetsSecret) EXPECT_TRUE(atOwn[0].empty());
    ASSERT_EQ(atForeign.size(), row.foreignRequests);
    for (const auto& v : atForeign) EXPECT_TRUE(v.empty());
  }
}

// The process's stop ends a transfer in flight (and every later one) at once. Run in a child: it stays.
TEST(HttpClientDeathTest, TheStopEndsEveryTransfer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vyn::tests::fakes::MuteServer mute;
        if (!mute.StartTcp().empty()) std::_Exit(3);
        eth::net::Request req{.url = mute.Url()};
        req.timeout = 60s;
        std::thread stopper([] { eth::net::stopAll(); });
        const auto t0 = Clock::now();
        auto first = eth::net::fetch(req);
        stopper.join();
        auto later = eth::net::fetch(req);
        const bool ok = !first && first.error().why == Why::Stopped && !later && later.error().why == Why::Stopped &&
                        Clock::now() - t0 < 10s;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
