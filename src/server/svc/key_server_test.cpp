// The key HTTP server under hostile clients: malformed requests, clients that never send or send slowly, floods
// of connections, and a process out of descriptors.
#include "src/server/svc/key_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

#include "eth/common/fd_budget.hpp"
#include "eth/common/fd_testing.hpp"
#include "eth/common/testing.hpp"
#include "eth/common/unit.hpp"
#include "eth/rpc/http.hpp"
#include "eth/rpc/testing.hpp"
#include "tests/chainsim/memory_log.hpp"

namespace vyn::server::svc {
namespace {

using namespace std::chrono_literals;
using eth::testing::eventually;

// A key server on a free loopback port answering "ok" on every path, served on a thread of its own.
struct Running {
  explicit Running(KeyServer::Options opts, KeyHandler h = [](const KeyRequest&) { return TextReply(200, "ok"); })
      : srv("127.0.0.1", 0, std::move(h), opts) {
    auto ok = srv.Listen();
    EXPECT_TRUE(ok) << (ok ? "" : errors::NoTraceText(ok.error()));
    task = std::thread([this] { srv.Serve(); });
  }
  ~Running() {
    (void)srv.Shutdown(1s);
    task.join();
  }
  uint16_t port() const { return srv.Port(); }
  KeyServer srv;
  std::thread task;
};

bool sendText(int fd, std::string_view s) { return write(fd, s.data(), s.size()) == ssize_t(s.size()); }

// What the server sends until it closes the connection (or the limit passes).
std::string readAll(int fd, std::chrono::seconds limit = 20s) {
  timeval tv{int(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Whether the server closed the connection within `wait` (after sending whatever it sent).
bool closedWithin(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// What the server sends until `want` has come (or the connection ends, or `limit` passes).
std::string readUntil(int fd, std::string_view want, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  while (out.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string get(uint16_t port) {
  int fd = eth::testing::connectTcp(port);
  if (fd < 0) return "connect failed";
  sendText(fd, "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto r = readAll(fd);
  close(fd);
  return r;
}

TEST(KeyServer, MalformedRequestsAreAnsweredNotDropped) {
  Running s({});
  const std::string bigHead = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  for (const auto& [request, status] : std::vector<std::pair<std::string, std::string>>{
           {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
           {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400"},
           {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400"},
           {"\x01\x02\x03\r\n\r\n", "HTTP/1.1 400"},
           {bigHead, "HTTP/1.1 431"},
           {"POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413"},
           // A head that says two things.
           {"GET /x HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400"},
           {"GET /x HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n", "HTTP/1.1 400"},
           {"GET http://evil.example/x HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400"},
           {"GET /x HTTP/1.1\r\nHost: localhost\r\nOrigin: http://a.example\r\nOrigin: http://b.example\r\n\r\n",
            "HTTP/1.1 400"},
           {"POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400"},
           {"POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 2\r\n\r\n{}",
            "HTTP/1.1 400"},
           {"POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400"},
       }) {
    int fd = eth::testing::connectTcp(s.port());
    ASSERT_GE(fd, 0);
    sendText(fd, request);
    auto r = readAll(fd);
    close(fd);
    EXPECT_TRUE(r.starts_with(status)) << request.substr(0, 40) << " -> " << r.substr(0, 80);
  }
  EXPECT_NE(get(s.port()).find("ok"), std::string::npos);
}

// Each head is read once, as the parser frames it (eth/rpc/testing.hpp): a Transfer-Encoding the parser does not
// frame as chunked alone is refused with nothing inside its chunk answered, a target in absolute form outside
// RFC 3986 is refused, and one within it reaches the route of its path.
TEST(KeyServer, EachHeadIsReadOnceAsTheParserFramesIt) {
  Running s({}, [](const KeyRequest& r) { return TextReply(200, r.path + " " + r.rawQuery + " " + r.body); });
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{{"GET", ""}, {"POST", "{}"}}) {
    const std::string plain = method + " /otp/x?a=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(s.port()) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(eth::testing::headRowFaults(s.port(), eth::testing::headRows(method, "/otp/x?a=1", "", body, s.port()), plain), "")
        << method;
    EXPECT_NE(eth::testing::rawHttpThenEnd(s.port(), plain).find("/otp/x a=1 " + body), std::string::npos);
  }
}

TEST(KeyServer, IdleAndSlowClientsAreCutOff) {
  KeyServer::Options o;
  o.idleTimeout = 1s;
  o.headerTimeout = 1s;
  Running s(o);
  // Sends nothing at all.
  int idle = eth::testing::connectTcp(s.port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(closedWithin(idle, 10s));
  close(idle);
  // Sends its request's head a byte at a time, never finishing it: cut off although it keeps sending.
  int slow = eth::testing::connectTcp(s.port());
  ASSERT_GE(slow, 0);
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    if (!sendText(slow, head.substr(i, 1))) break;
    closed = closedWithin(slow, 200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  close(slow);
}

// A client that keeps its connection and asks again after a pause longer than the time for a request's head is
// served both times: between requests only the idle limit counts.
TEST(KeyServer, AKeptConnectionWaitsForItsNextRequestUpToTheIdleLimit) {
  KeyServer::Options o;
  o.idleTimeout = 60s;
  o.headerTimeout = 1s;
  Running s(o);
  int keep = eth::testing::connectTcp(s.port());
  ASSERT_GE(keep, 0);
  for (int i = 0; i < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(1500ms);  // the pause itself is what is tested; a slow machine lengthens it
    ASSERT_TRUE(sendText(keep, "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto answer = readUntil(keep, "\r\n\r\nok");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  close(keep);
}

TEST(KeyServer, ConnectionCapClosesTheLongestIdleOrRefuses) {
  KeyServer::Options o;
  o.maxConnections = 3;
  // One connection context: a connection is counted and marked idle in one handler, so the order in which the
  // connections were seen is the order in which they went idle.
  o.threads = 1;
  Running s(o);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(eth::testing::connectTcp(s.port()));
    ASSERT_TRUE(eventually([&] { return s.srv.Connections() == idle.size(); }, 10s, 5ms));
    std::this_thread::sleep_for(5ms);  // distinct idle times; a slower machine only widens the gap
  }
  // A new client is served; the connection idle the longest made room for it.
  EXPECT_NE(get(s.port()).find("ok"), std::string::npos);
  EXPECT_TRUE(closedWithin(idle[0], 10s));
  EXPECT_FALSE(closedWithin(idle[1], 50ms));
  // Clients in the middle of their requests are closed for room too, the one that has waited the longest first:
  // slow partial requests cannot keep others out.
  for (int fd : idle) close(fd);
  ASSERT_TRUE(eventually([&] { return s.srv.Connections() == 0; }, 10s, 5ms));
  // Each client sends a whole request and the start of the next one in one write: once the answer to the first
  // has come back, the connection holds part of a request.
  std::vector<int> partial;
  for (int i = 0; i < 3; ++i) {
    partial.push_back(eth::testing::connectTcp(s.port()));
    ASSERT_TRUE(sendText(partial.back(), "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\nGET /b HTTP/1.1\r\n"));
    const auto first = readUntil(partial.back(), "\r\n\r\nok");
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    std::this_thread::sleep_for(5ms);  // distinct waiting times
  }
  EXPECT_NE(get(s.port()).find("ok"), std::string::npos);
  EXPECT_TRUE(closedWithin(partial[0], 10s));
  EXPECT_FALSE(closedWithin(partial[1], 50ms));
  for (int fd : partial) close(fd);
}

// Connections whose requests are being handled are never closed for room: with every one of them busy, a new
// client is refused with 503, and served once one is free again.
TEST(KeyServer, ConnectionsBeingServedAreNotClosedForRoom) {
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  KeyServer::Options o;
  o.maxConnections = 2;
  Running s(o, [&](const KeyRequest& r) {
    ++running;
    (void)eventually([&] { return release.load() || eth::unitAborted(); }, 30s, 2ms);
    return TextReply(200, "ok");
  });
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(eth::testing::connectTcp(s.port()));
    ASSERT_TRUE(sendText(busy.back(), "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }, 10s, 2ms));
  auto refused = get(s.port());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("too many connections"), std::string::npos);
  release = true;
  for (int fd : busy) EXPECT_TRUE(readUntil(fd, "\r\n\r\nok").starts_with("HTTP/1.1 200"));
  EXPECT_NE(get(s.port()).find("ok"), std::string::npos);
  for (int fd : busy) close(fd);
}

// The connections of every listener of the process count against one descriptor budget: with the budget taken
// by others, the key server refuses new connections too, and serves again once they are given back.
TEST(KeyServer, TheProcessDescriptorBudgetIsShared) {
  KeyServer::Options o;
  o.fdReserve = eth::fd::kDefaultReserve;
  Running s(o);
  const size_t budget = eth::fd::budget(o.fdReserve);
  ASSERT_LT(budget, size_t(1) << 30) << "no descriptor limit";
  size_t taken = 0;
  while (eth::fd::held() < budget) {
    eth::fd::take();
    ++taken;
  }
  auto refused = get(s.port());
  for (size_t i = 0; i < taken; ++i) eth::fd::release();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(get(s.port()).find("ok"), std::string::npos);
}

// With the process's budget taken by idle connections of one listener, a client of another is still served: the
// connection idle the longest, of whichever listener, makes room.
TEST(KeyServer, IdleConnectionsMakeRoomForOtherListeners) {
  KeyServer::Options o;
  o.threads = 1;  // the connections go idle in the order they were counted
  Running s(o);
  auto rpcServer = std::make_shared<eth::rpc::Server>();
  eth::rpc::API api("test");
  api.method("echo", [](eth::rpc::CallContext&, std::string v) { return v; });
  rpcServer->registerAPI(api);
  eth::rpc::HttpEndpoint rpc(rpcServer, eth::rpc::HttpConfig{});
  ASSERT_TRUE(rpc.start());
  const size_t budget = eth::fd::budget(eth::fd::kDefaultReserve);
  ASSERT_LT(budget, size_t(1) << 30) << "no descriptor limit";
  // All but three of the budget taken elsewhere; three idle key-service clients take the rest.
  size_t taken = 0;
  while (eth::fd::held() + 3 < budget) {
    eth::fd::take();
    ++taken;
  }
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(eth::testing::connectTcp(s.port()));
    ASSERT_TRUE(eventually([&] { return s.srv.Connections() == idle.size(); }, 10s, 5ms));
    std::this_thread::sleep_for(5ms);
  }
  int fd = eth::testing::connectTcp(rpc.port());
  ASSERT_GE(fd, 0);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["hi"]})";
  sendText(fd, "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  auto answer = readAll(fd);
  close(fd);
  const bool oldestClosed = closedWithin(idle[0], 10s);
  for (size_t i = 0; i < taken; ++i) eth::fd::release();
  EXPECT_NE(answer.find(R"("result":"hi")"), std::string::npos) << answer;
  EXPECT_TRUE(oldestClosed);
  for (int c : idle) close(c);
  rpc.stop();
}

// Out of descriptors, accepting waits instead of failing again at full speed, and serves again afterwards.
TEST(KeyServer, AcceptBacksOffWhenOutOfDescriptors) {
  Running s({});
  auto used = eth::testing::cpuWhileOutOfDescriptors(s.port());
  ASSERT_GE(used.count(), 0);
  EXPECT_LT(used, 300ms);
  std::string r;
  EXPECT_TRUE(eventually([&] { return (r = get(s.port())).find("ok") != std::string::npos; }, 20s, 50ms)) << r;
}

// Every handler is a boundary: whatever it throws (a std exception, bad_alloc, any other value), from a route
// or from the server's own handler, the client gets a 500, one line is logged with the method and the route
// pattern and nothing of the request, and the next request on the same connection and on a new one is served.
TEST(KeyServer, AHandlerThatThrowsIsAnswered500AndTheServerServesOn) {
  tests::chainsim::MemoryLog logs;
  KeyRouteTable table(logs.lg());
  table.Handle("/ok", [](const KeyRequest&) { return TextReply(200, "fine"); });
  table.Handle("/std/", [](const KeyRequest&) -> KeyReply { throw std::out_of_range("stoi"); });
  table.Handle("/oom", [](const KeyRequest&) -> KeyReply { throw std::bad_alloc(); });
  table.Handle("/int", [](const KeyRequest&) -> KeyReply { throw 42; });
  KeyServer::Options opts;
  opts.lg = logs.lg();
  KeyServer srv("127.0.0.1", 0, [&](const KeyRequest& r) -> KeyReply {
    if (r.path == "/raw") throw std::string("not an exception class");
    return table.Serve(r);
  }, opts);
  ASSERT_TRUE(srv.Listen());
  std::thread task([&] { srv.Serve(); });

  const std::string secret = "s3cr3t-passcode";
  struct Case {
    std::string path;  // as sent
    std::string route;
    std::string error;
  };
  const std::string msg = "key service handler failed with an exception";
  size_t logged = 0;
  for (const auto& c : std::vector<Case>{{"/std/a/b?code=" + secret, "/std/", "stoi"},
                                         {"/oom", "/oom", "std::bad_alloc"},
                                         {"/int?" + secret, "/int", "non-standard exception"},
                                         {"/raw", "(handler)", "non-standard exception"}}) {
    int fd = eth::testing::connectTcp(srv.Port());
    ASSERT_GE(fd, 0);
    // The failing request and a good one after it on the same connection.
    ASSERT_TRUE(sendText(fd, "POST " + c.path + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + secret +
                                 "\r\nContent-Length: " + std::to_string(secret.size()) + "\r\n\r\n" + secret +
                                 "GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    auto both = readAll(fd);
    close(fd);
    auto second = both.find("HTTP/1.1 200");
    ASSERT_NE(second, std::string::npos) << c.path << ": " << both;
    EXPECT_TRUE(both.starts_with("HTTP/1.1 500")) << c.path << ": " << both;
    EXPECT_NE(both.substr(0, second).find("internal server error"), std::string::npos) << both;
    EXPECT_TRUE(both.ends_with("fine")) << both;
    EXPECT_EQ(both.find(secret), std::string::npos) << both;
    EXPECT_EQ(logs.count(msg), ++logged) << c.path;
    EXPECT_EQ(logs.field(msg, "route"), c.route);
    EXPECT_EQ(logs.field(msg, "method"), "POST");
    EXPECT_EQ(logs.field(msg, "error"), c.error);
    // And a new connection.
    EXPECT_TRUE(get(srv.Port()).starts_with("HTTP/1.1 404")) << c.path;
  }
  for (const auto& e : logs.entries())
    for (const auto& name : e.fields.Names()) EXPECT_EQ(e.fields.Get(name).text().find(secret), std::string::npos) << name;
  (void)srv.Shutdown(1s);
  task.join();
}

// Each request is a unit of the runtime: its handler runs off the I/O threads in its unit, which its time limit
// aborts, so a handler that waits does not hold up other connections; a request that waits for a worker past its
// deadline is answered at it, unstarted; and a shutdown never waits past its deadline for a handler that ignores
// its unit.
TEST(KeyServer, HandlersRunAsUnitsWithADeadlineAndABoundedShutdown) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stuck = std::make_shared<std::atomic<int>>(0);
  auto oks = std::make_shared<std::atomic<int>>(0);
  KeyServer::Options o;
  o.threads = 1;  // one I/O thread: a handler on it would block every connection
  o.callTimeout = 200ms;
  KeyServer srv("127.0.0.1", 0, [release, stuck, oks](const KeyRequest& r) -> KeyReply {
    if (!eth::currentUnit()) return TextReply(500, "not run in a unit");
    const auto until = std::chrono::steady_clock::now() + 60s;
    if (r.path == "/wait") {
      while (!eth::unitAborted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
      return TextReply(200, eth::unitAborted() ? "stopped at the limit" : "never stopped");
    }
    if (r.path == "/stuck") {
      ++*stuck;
      while (!release->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
      return TextReply(200, "released");
    }
    ++*oks;
    return TextReply(200, "ok");
  }, o);
  ASSERT_TRUE(srv.Listen());
  std::thread task([&] { srv.Serve(); });
  auto request = [&](const std::string& path) {
    int fd = eth::testing::connectTcp(srv.Port());
    if (fd < 0) return std::string("connect failed");
    sendText(fd, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    auto r = readAll(fd);
    close(fd);
    return r;
  };
  EXPECT_TRUE(request("/wait").ends_with("stopped at the limit"));
  std::thread holder([&] { (void)request("/stuck"); });
  ASSERT_TRUE(eventually([&] { return stuck->load() == 1; }));
  EXPECT_TRUE(request("/ok").ends_with("ok"));
  // Both workers held: the next request waits in its queue, and is answered at its deadline without running.
  std::thread holder2([&] { (void)request("/stuck"); });
  ASSERT_TRUE(eventually([&] { return stuck->load() == 2; }));
  const auto q0 = std::chrono::steady_clock::now();
  const std::string queued = request("/ok");
  EXPECT_TRUE(queued.starts_with("HTTP/1.1 503")) << queued;
  EXPECT_TRUE(queued.ends_with("execution aborted (timeout = 200ms)\n")) << queued;
  EXPECT_GE(std::chrono::steady_clock::now() - q0, 150ms);
  EXPECT_EQ(oks->load(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv.Shutdown(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  task.join();
  *release = true;
  holder.join();
  holder2.join();
}

// A request queued when the workers stop is answered, unstarted, 503 with the stop's abort, its keep-alive
// connection kept; the server then shuts down at once, its count of it ended.
TEST(KeyServer, ARequestQueuedAtTheStopIsAnsweredWithTheStopsAbort) {
  eth::rpc::WorkerLimits wl;
  wl.threads = 1;
  wl.callTimeout = 60s;
  auto workers = std::make_shared<eth::rpc::Workers>(wl);
  auto ran = std::make_shared<std::atomic<int>>(0);
  KeyServer::Options o;
  o.workers = workers;
  Running r(o, [ran](const KeyRequest&) {
    ++*ran;
    return TextReply(200, "ran");
  });
  eth::testing::CallGate gate;
  std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(); });
  ASSERT_TRUE(workers->submit([&] { gate.hold(); }));
  ASSERT_TRUE(gate.waitHolding(1));
  int fd = eth::testing::connectTcp(r.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendText(fd, "GET /queued HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return workers->queued() == 1; }));
  std::jthread stopping([&] { workers->stop(); });
  const std::string got = readUntil(fd, "(node stopping)\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nexecution aborted (node stopping)\n")) << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_FALSE(closedWithin(fd, 100ms));
  close(fd);
  EXPECT_EQ(ran->load(), 0);
  gate.release();
  stopping.join();
  EXPECT_TRUE(r.srv.Shutdown(30s));
}

}  // namespace
}  // namespace vyn::server::svc
