#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "eth/common/chain_work.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/fd_testing.hpp"
#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"
#include "eth/rpc/testing.hpp"
#include "eth/rpc/transport_testing.hpp"

namespace eth::rpc {
namespace {

using eth::testing::CallGate;
using eth::testing::closedByPeer;
using eth::testing::connectTcp;
using eth::testing::connectUnix;
using eth::testing::rawHttp;
using eth::testing::readAll;
using eth::testing::sendAll;
using eth::testing::wsSendOnly;

std::shared_ptr<Server> testServer(std::atomic<int>* dropped = nullptr, CallGate* floodGate = nullptr) {
  auto s = std::make_shared<Server>();
  API api("test");
  api.method("echo", [](CallContext&, std::string s) { return s; });
  api.method("fail", [](CallContext&) -> Result<void> { return std::unexpected(Error("boom", -32001)); });
  api.subscription("ticks", [](CallContext&, std::shared_ptr<Subscription> sub, int64_t n) -> Result<void> {
    std::thread([sub, n] {
      for (int64_t i = 0; i < n; ++i) sub->notify(std::to_string(i));
    }).detach();
    return {};
  });
  // Floods a subscriber with large messages until it is dropped; with a gate, once the test opens it.
  api.subscription("flood", [dropped, floodGate](CallContext&, std::shared_ptr<Subscription> sub) -> Result<void> {
    std::thread([sub, dropped, floodGate] {
      if (floodGate) floodGate->hold();
      std::string big = "\"" + std::string(100000, 'x') + "\"";
      for (int i = 0; i < 100000; ++i)
        if (!sub->notify(big)) {
          if (dropped) *dropped = i;
          return;
        }
    }).detach();
    return {};
  });
  s->registerAPI(api);
  return s;
}

std::string post(uint16_t port, const std::string& body, const std::string& extra = "",
                 const std::string& ct = "application/json", const std::string& host = "localhost") {
  return rawHttp(port, "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + ct + "\r\nConnection: close\r\n" + extra +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

const std::string kEcho = R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["hi"]})";

// Opens the flood once the subscribe answer has come: every notification is then queued by the connection,
// counted by its bounds and the budget under test. Before that they would wait for the answer in the
// subscription, whose own bound a slow machine may reach first.
void floodAfterTheAnswer(int fd, CallGate& gate) {
  auto answer = readAll(fd, std::chrono::seconds(20), "\"result\":\"0x");
  EXPECT_NE(answer.find("\"result\":\"0x"), std::string::npos) << answer;
  gate.release();
}

TEST(Http, ServesCallsWithHostCorsAndLimits) {
  HttpConfig cfg;
  cfg.cors = {"http://good.example"};
  cfg.vhosts = {"localhost", "node.example"};
  cfg.maxBodyBytes = 1000;
  HttpEndpoint ep(testServer(), cfg);
  ASSERT_TRUE(ep.start());
  auto port = ep.port();

  auto c = dialHttp(ep.url());
  ASSERT_TRUE(c);
  auto r = (*c)->call("test_echo", {"\"x\""});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "\"x\"");
  auto e = (*c)->call("test_fail", {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error("boom", -32001));
  std::vector<BatchElem> batch{{"test_echo", {"\"a\""}}, {"test_nope", {}}};
  ASSERT_TRUE((*c)->batchCall(batch));
  EXPECT_EQ(*batch[0].result, "\"a\"");
  EXPECT_EQ(batch[1].result.error().code, kMethodNotFound);
  EXPECT_EQ((*c)->subscribe("test", {"\"ticks\""}, [](const std::string&) {}).error().message, "notifications not supported");

  struct Case { std::string extra, ct, host; const char* status; const char* has; const char* hasNot; };
  for (auto& k : std::vector<Case>{
           {"", "application/json", "localhost", "200 OK", "\"result\":\"hi\"", "Access-Control-Allow-Origin"},
           {"", "application/json; charset=utf-8", "node.example:8545", "200 OK", "\"result\":\"hi\"", nullptr},
           {"", "application/json", "127.0.0.1:1", "200 OK", "\"result\":\"hi\"", nullptr},
           {"", "application/json", "evil.example", "403 Forbidden", "invalid host specified", nullptr},
           {"", "text/plain", "localhost", "415 Unsupported Media Type", "only application/json is supported", nullptr},
           {"Origin: http://good.example\r\n", "application/json", "localhost", "200 OK",
            "Access-Control-Allow-Origin: http://good.example", nullptr},
           {"Origin: http://bad.example\r\n", "application/json", "localhost", "200 OK", "\"result\"",
            "Access-Control-Allow-Origin"},
       }) {
    auto resp = post(port, kEcho, k.extra, k.ct, k.host);
    EXPECT_NE(resp.find(k.status), std::string::npos) << k.host << k.extra << "\n" << resp;
    EXPECT_NE(resp.find(k.has), std::string::npos) << resp;
    if (k.hasNot) {
      EXPECT_EQ(resp.find(k.hasNot), std::string::npos) << resp;
    }
  }
  auto big = post(port, "[" + std::string(2000, ' ') + "]");
  EXPECT_NE(big.find("413"), std::string::npos) << big;
  // The head is held to its limit (64 KiB) as a whole, not the request line and the header fields each (a
  // request line that comes in the first read, and fields within the limit after it).
  auto longHead = rawHttp(port, "POST /" + std::string(3000, 'a') + " HTTP/1.1\r\nHost: localhost\r\nX-Pad: " +
                                    std::string(63 * 1024, 'a') +
                                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(kEcho.size()) + "\r\n\r\n" + kEcho);
  EXPECT_EQ(longHead.substr(0, 12), "HTTP/1.1 431") << longHead.substr(0, 200);
  // The fields of a chunked body's trailer are not the request's: no content type but in the trailer.
  auto trailer = rawHttp(port, "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   (std::ostringstream() << std::hex << kEcho.size()).str() + "\r\n" + kEcho +
                                   "\r\n0\r\nContent-Type: application/json\r\n\r\n");
  EXPECT_NE(trailer.find("415 Unsupported Media Type"), std::string::npos) << trailer;
  auto pre = rawHttp(port, "OPTIONS / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://good.example\r\n"
                           "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
  EXPECT_NE(pre.find("Access-Control-Allow-Methods: POST, GET"), std::string::npos) << pre;
  // A WebSocket upgrade on an HTTP-only endpoint is refused.
  EXPECT_FALSE(dialWebSocket("ws://127.0.0.1:" + std::to_string(port)));
  ep.stop();
}

TEST(Http, CheckTables) {
  struct H { std::vector<std::string> vhosts; const char* host; bool ok; };
  for (auto& h : std::vector<H>{{{"localhost"}, "localhost:8545", true}, {{"localhost"}, "LOCALHOST", true},
                                {{"localhost"}, "[::1]:8545", true}, {{"localhost"}, "a.example", false},
                                {{"*"}, "a.example", true}, {{}, "a.example", false}, {{}, "", true}})
    EXPECT_EQ(hostAllowed(h.vhosts, h.host), h.ok) << h.host;
  struct O { std::vector<std::string> origins; const char* origin; bool has; bool ok; };
  for (auto& o : std::vector<O>{{{}, "http://localhost", true, true}, {{}, "http://evil.example", true, false},
                                {{}, "", false, true}, {{"*"}, "http://evil.example", true, true},
                                {{"http://app.example"}, "http://APP.example", true, true},
                                {{"app.example"}, "https://app.example:8443", true, true},
                                {{"http://app.example"}, "https://app.example", true, false}})
    EXPECT_EQ(wsOriginAllowed(o.origins, o.origin, o.has), o.ok) << o.origin;
  EXPECT_TRUE(originAllowed({"*"}, "http://x"));
  EXPECT_FALSE(originAllowed({}, "http://x"));
}

TEST(WebSocket, CallsSubscriptionsOriginsAndSlowSubscribers) {
  std::atomic<int> dropped{-1};
  HttpConfig cfg;
  cfg.http = false;
  cfg.ws = true;
  cfg.wsOrigins = {"http://app.example"};
  cfg.maxQueuedMessages = 50;
  HttpEndpoint ep(testServer(&dropped), cfg);
  ASSERT_TRUE(ep.start());
  std::string url = "ws://127.0.0.1:" + std::to_string(ep.port());
  EXPECT_FALSE(dialWebSocket(url, "http://evil.example"));
  auto c = dialWebSocket(url, "http://app.example");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*(*c)->call("test_echo", {"\"ws\""}), "\"ws\"");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto sub = (*c)->subscribe("test", {"\"ticks\"", "20"}, [&](const std::string& r) {
    std::lock_guard lk(mu);
    got.push_back(r);
    cv.notify_all();
  });
  ASSERT_TRUE(sub) << sub.error().message;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() == 20; }));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::to_string(i));
  (*sub)->unsubscribe();

  // A subscriber that never reads is dropped instead of growing the server's queue without bound.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ep.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string hs = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(write(fd, hs.data(), hs.size()), ssize_t(hs.size()));
  char buf[1024];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);  // the 101 answer
  // A masked text frame carrying the subscribe call.
  std::string msg = R"({"jsonrpc":"2.0","id":1,"method":"test_subscribe","params":["flood"]})";
  std::string frame{char(0x81), char(0x80 | msg.size())};
  frame += std::string(4, '\0');
  frame += msg;
  ASSERT_EQ(write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
  for (int i = 0; i < 200 && dropped < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(dropped.load(), 0);
  EXPECT_LT(dropped.load(), 100000);
  close(fd);
  (*c)->close();
  ep.stop();
}

// A subscriber that does not read is dropped once what waits for it passes the byte bound (messages of 100 KB:
// a count bound alone would let gigabytes wait), and the close frame says why.
TEST(WebSocket, SendQueueIsBoundedInBytes) {
  std::atomic<int> dropped{-1};
  CallGate gate;
  HttpConfig cfg;
  cfg.http = false;
  cfg.ws = true;
  cfg.maxQueuedBytes = 1 << 20;
  HttpEndpoint ep(testServer(&dropped, &gate), cfg);
  ASSERT_TRUE(ep.start());
  int fd = wsSendOnly(ep.port(), R"({"jsonrpc":"2.0","id":1,"method":"test_subscribe","params":["flood"]})");
  ASSERT_GE(fd, 0);
  floodAfterTheAnswer(fd, gate);
  for (int i = 0; i < 400 && dropped < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // What the socket buffers hold comes on top of the bound: a few megabytes, some dozens of messages.
  EXPECT_GE(dropped.load(), 0);
  EXPECT_LT(dropped.load(), 500);
  auto rest = readAll(fd, std::chrono::seconds(20), "send queue full: more than 1048576 bytes waiting");
  EXPECT_NE(rest.find("send queue full: more than 1048576 bytes waiting"), std::string::npos) << rest.size();
  close(fd);
  ep.stop();
}

// What waits for clients that do not read counts against one budget of the process, WebSocket queues as well
// as large HTTP answers: past it the connection whose message does not fit is dropped, well before its own
// bound, and every byte is given back once it has gone.
// A client flooded with 100 KB notifications that it never reads is dropped once the 2 MiB budget (and what
// the socket buffers hold) is full, is told why, and the budget is whole again after it.
void expectDroppedWithinBudget(int fd, const std::atomic<int>& dropped, const SendBudget& budget) {
  for (int i = 0; i < 400 && dropped < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(dropped.load(), 0);
  EXPECT_LT(dropped.load(), 600);  // its own bound would have let 640 wait
  auto rest = readAll(fd, std::chrono::seconds(20), "server busy: too many answers waiting to be read");
  EXPECT_NE(rest.find("server busy: too many answers waiting to be read"), std::string::npos) << rest.size();
  close(fd);
  for (int i = 0; i < 400 && budget.used() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(budget.used(), 0u);
}

TEST(WebSocket, SendQueuesShareTheProcessBudget) {
  std::atomic<int> dropped{-1};
  CallGate gate;
  auto budget = std::make_shared<SendBudget>(2 << 20);
  HttpConfig cfg;
  cfg.http = true;
  cfg.ws = true;
  cfg.maxQueuedBytes = 64 << 20;
  cfg.sendBudget = budget;
  HttpEndpoint ep(testServer(&dropped, &gate), cfg);
  ASSERT_TRUE(ep.start());
  int fd = wsSendOnly(ep.port(), R"({"jsonrpc":"2.0","id":1,"method":"test_subscribe","params":["flood"]})");
  ASSERT_GE(fd, 0);
  floodAfterTheAnswer(fd, gate);
  expectDroppedWithinBudget(fd, dropped, *budget);
  EXPECT_NE(post(ep.port(), kEcho).find("\"result\":\"hi\""), std::string::npos);
  ep.stop();
}

TEST(Ipc, SendQueuesShareTheProcessBudget) {
  std::atomic<int> dropped{-1};
  CallGate gate;
  auto dir = std::filesystem::temp_directory_path() / ("vyn-ipcb-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "node.ipc").string();
  auto budget = std::make_shared<SendBudget>(2 << 20);
  IpcConfig cfg;
  cfg.maxQueuedBytes = 64 << 20;
  cfg.sendBudget = budget;
  IpcEndpoint ep(testServer(&dropped, &gate), path, cfg);
  ASSERT_TRUE(ep.start());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::strcpy(ua.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  const std::string sub = R"({"jsonrpc":"2.0","id":1,"method":"test_subscribe","params":["flood"]})";
  ASSERT_EQ(write(fd, sub.data(), sub.size()), ssize_t(sub.size()));
  floodAfterTheAnswer(fd, gate);
  expectDroppedWithinBudget(fd, dropped, *budget);
  ep.stop();
  std::filesystem::remove_all(dir);
}

// An endpoint that serves WebSocket connections too, with a cap on its connections.
HttpConfig cappedWithWebSockets(size_t cap) {
  HttpConfig cfg;
  cfg.ws = true;
  cfg.maxConnections = cap;
  return cfg;
}

// n WebSocket connections to the endpoint, held (never closed for room).
void holdWebSockets(const HttpEndpoint& ep, int n, std::vector<std::shared_ptr<Client>>& ws) {
  for (int i = 0; i < n; ++i) {
    auto c = dialWebSocket("ws://127.0.0.1:" + std::to_string(ep.port()));
    ASSERT_TRUE(c) << c.error().message;
    ws.push_back(*c);
  }
}

TEST(Http, ConnectionCapClosesTheLongestIdleOrRefuses) {
  HttpConfig cfg = cappedWithWebSockets(3);
  // One connection context: a connection is counted and marked idle in one handler, so the order in which the
  // connections were seen is the order in which they went idle.
  cfg.threads = 1;
  HttpEndpoint ep(testServer(), cfg);
  ASSERT_TRUE(ep.start());
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 1000 && ep.connections() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ep.connections() == n;
  };
  // Three connections that send nothing fill the endpoint; a new one still gets its answer, and the one idle
  // the longest is closed for it.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connectTcp(ep.port()));
    ASSERT_TRUE(waitFor(idle.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(post(ep.port(), kEcho).find("\"result\":\"hi\""), std::string::npos);
  EXPECT_TRUE(closedByPeer(idle[0], std::chrono::seconds(10)));
  EXPECT_FALSE(closedByPeer(idle[1], std::chrono::milliseconds(50)));
  for (int fd : idle) close(fd);
  ASSERT_TRUE(waitFor(0));
  // WebSocket connections are never closed for room: with the endpoint full of them, a new one is refused
  // with 503.
  std::vector<std::shared_ptr<Client>> ws;
  ASSERT_NO_FATAL_FAILURE(holdWebSockets(ep, 3, ws));
  auto refused = post(ep.port(), kEcho);
  EXPECT_NE(refused.find("503 Service Unavailable"), std::string::npos) << refused;
  EXPECT_NE(refused.find("too many connections"), std::string::npos) << refused;
  EXPECT_EQ(*ws[0]->call("test_echo", {"\"still\""}), "\"still\"");
  ws[0]->close();
  ASSERT_TRUE(waitFor(2));
  EXPECT_NE(post(ep.port(), kEcho).find("\"result\":\"hi\""), std::string::npos);
  for (auto& c : ws) c->close();
  ep.stop();
}

// Past the cap (filled by WebSocket connections, never closed for room), a request that carries the chain-work
// mark is still served, in the endpoint's reserve; one without it, or with another value, is refused with 503
// as before. A connection on trial that sends nothing holds its place only until another needs it, and the
// reserve is bounded: with every place held by a connection on trial, new ones take the place of the oldest.
TEST(Http, TheChainsOwnRequestsAreServedPastTheCap) {
  HttpConfig cfg = cappedWithWebSockets(2);
  cfg.chainReserve = 2;
  HttpEndpoint ep(testServer(), cfg);
  ASSERT_TRUE(ep.start());
  std::vector<std::shared_ptr<Client>> ws;
  ASSERT_NO_FATAL_FAILURE(holdWebSockets(ep, 2, ws));
  const auto mark = eth::chainWorkHeaderFor("http://127.0.0.1:" + std::to_string(ep.port()));
  ASSERT_TRUE(mark);
  struct Case {
    std::string name, header;
    bool served;
  };
  const std::vector<Case> cases = {
      {"the mark", *mark + "\r\n", true},
      {"no mark", "", false},
      {"another value", std::string(eth::kChainWorkHeader) + ": " + std::string(64, '0') + "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(ep.port(), kEcho, c.header);
    if (c.served) {
      EXPECT_NE(answer.find("\"result\":\"hi\""), std::string::npos) << answer;
    } else {
      EXPECT_NE(answer.find("503 Service Unavailable"), std::string::npos) << answer;
      EXPECT_NE(answer.find("too many connections"), std::string::npos) << answer;
    }
  }
  // Silent connections on trial fill the reserve and more: the oldest make room, and the mark is served.
  auto waitFor = [&](size_t n) {
    return eth::testing::eventually([&] { return ep.connections() == n; }, std::chrono::seconds(10), std::chrono::milliseconds(5));
  };
  ASSERT_TRUE(waitFor(2));  // the WebSocket connections alone: each request above closed its own
  std::vector<int> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(connectTcp(ep.port()));
    ASSERT_TRUE(waitFor(3 + size_t(i)));
  }
  for (int i = 0; i < 2; ++i) {
    silent.push_back(connectTcp(ep.port()));
    EXPECT_TRUE(closedByPeer(silent[size_t(i)], std::chrono::seconds(10))) << i;
    ASSERT_TRUE(waitFor(4));
  }
  EXPECT_NE(post(ep.port(), kEcho, *mark + "\r\n").find("\"result\":\"hi\""), std::string::npos);
  for (int fd : silent) close(fd);
  for (auto& c : ws) c->close();
  ep.stop();
}

// One IPC call on its own connection: the answer line.
std::string ipcCall(const std::string& path, int fd = -1) {
  const bool own = fd < 0;
  if (own) fd = connectUnix(path);
  if (fd < 0 || !sendAll(fd, kEcho)) return "connect failed";
  auto out = readAll(fd, std::chrono::seconds(20), "}\n");
  if (own) close(fd);
  return out;
}

// The read budget, step by step: small requests are free; a connection within its share of a full budget gets
// room from the connections holding the most past theirs (told to close), one that wants more than its share
// is refused; what is given back is free again.
TEST(ReadBudget, SharesRoomAndClosesTheLargest) {
  constexpr size_t K = 1024;
  auto budget = std::make_shared<ReadBudget>(1024 * K);
  std::vector<int> closed(3, 0);
  std::vector<std::unique_ptr<ReadBudget::Hold>> h;
  for (int i = 0; i < 3; ++i) h.push_back(std::make_unique<ReadBudget::Hold>(budget, [&closed, i] { ++closed[i]; }));
  struct Step {
    int who;
    size_t bytes;
    bool ok;
    std::vector<int> closed;
    size_t used;
  };
  for (const auto& st : std::vector<Step>{
           {0, 60 * K, true, {0, 0, 0}, 0},                   // within the free part
           {0, 700 * K, true, {0, 0, 0}, 700 * K},
           {1, 200 * K, true, {0, 0, 0}, 900 * K},
           {2, 200 * K, true, {1, 0, 0}, 1100 * K},           // full: 2 is within its share (a third), 0 is not
           {1, 900 * K, false, {1, 0, 0}, 1100 * K},          // past its share: refused, nothing changed
           {0, 800 * K, false, {1, 0, 0}, 1100 * K},          // told to close: gets no more
           {0, 0, true, {1, 0, 0}, 400 * K},                  // gone: its bytes are free again
           {1, 600 * K, true, {1, 0, 0}, 800 * K},
           {2, 600 * K, false, {1, 0, 0}, 800 * K},           // past its share (a half): refused
           {2, 500 * K, true, {1, 1, 0}, 1100 * K},           // within it: room made by 1, past its share
       }) {
    EXPECT_EQ(h[size_t(st.who)]->hold(st.bytes), st.ok) << st.who << " " << st.bytes;
    EXPECT_EQ(closed, st.closed) << st.who << " " << st.bytes;
    EXPECT_EQ(budget->used(), st.used) << st.who << " " << st.bytes;
  }
  h.clear();
  EXPECT_EQ(budget->used(), 0u);
}

// Unfinished requests over HTTP and IPC share one budget: a connection past its share is told why and closed,
// an IPC connection holding the most is closed to make room for another within its share, small calls are
// served throughout, and the budget is given back when the connections go.
TEST(Transports, UnfinishedRequestsShareTheReadBudget) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-ipcr-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "node.ipc").string();
  auto budget = std::make_shared<ReadBudget>(1 << 20);
  HttpConfig hc;
  hc.readBudget = budget;
  HttpEndpoint http(testServer(), hc);
  IpcConfig ic;
  ic.readBudget = budget;
  IpcEndpoint ipc(testServer(), path, ic);
  ASSERT_TRUE(http.start());
  ASSERT_TRUE(ipc.start());
  auto unfinishedPost = [&](size_t declared, size_t sent) {
    int fd = connectTcp(http.port());
    std::string head = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(declared) + "\r\n\r\n";
    EXPECT_TRUE(sendAll(fd, head + std::string(sent, ' ')));
    return fd;
  };
  // Two bodies of 400 KB fit; a third is past its share of a full budget (a third of it).
  std::vector<int> posts;
  for (size_t i = 0; i < 3; ++i) {
    posts.push_back(unfinishedPost(400'000, 1000));
    if (i < 2) {
      ASSERT_TRUE(eth::testing::eventually([&] { return budget->used() >= (i + 1) * 400'000; }));
    }
  }
  auto refused = readAll(posts[2]);
  EXPECT_NE(refused.find("503 Service Unavailable"), std::string::npos) << refused;
  EXPECT_NE(refused.find("too many unfinished requests"), std::string::npos) << refused;
  EXPECT_FALSE(closedByPeer(posts[0], std::chrono::milliseconds(50)));
  EXPECT_LE(budget->used(), budget->limit());
  // So is an IPC request that grows past its share.
  int big = connectUnix(path);
  ASSERT_GE(big, 0);
  // The node may refuse and close it before all of it is written: what it was told is read all the same.
  (void)sendAll(big, R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":[")" + std::string(600'000, 'x'));
  auto told = readAll(big);
  EXPECT_NE(told.find("too many unfinished requests"), std::string::npos) << told.substr(0, 200);
  close(big);
  EXPECT_NE(post(http.port(), kEcho).find("\"result\":\"hi\""), std::string::npos);
  EXPECT_NE(ipcCall(path).find("\"result\":\"hi\""), std::string::npos);
  for (int i = 0; i < 3; ++i) close(posts[i]);
  ASSERT_TRUE(eth::testing::eventually([&] { return budget->used() == 0; }));
  // An IPC connection holding 300 KB of a request (room of 512 KiB) and an HTTP one of 400 KB; another HTTP
  // one of 300 KB is within its share, and the IPC connection, which holds the most, is closed for it.
  int held = connectUnix(path);
  ASSERT_TRUE(sendAll(held, R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":[")" + std::string(300'000, 'x')));
  ASSERT_TRUE(eth::testing::eventually([&] { return budget->used() >= 300'000; }));
  int first = unfinishedPost(400'000, 1000);
  ASSERT_TRUE(eth::testing::eventually([&] { return budget->used() >= 700'000; }));
  int second = unfinishedPost(300'000, 1000);
  EXPECT_TRUE(closedByPeer(held, std::chrono::seconds(10)));
  EXPECT_FALSE(closedByPeer(first, std::chrono::milliseconds(50)));
  EXPECT_FALSE(closedByPeer(second, std::chrono::milliseconds(50)));
  // The body completed: answered, and its bytes given back.
  ASSERT_TRUE(sendAll(second, std::string(299'000, ' ')));
  EXPECT_NE(readAll(second, std::chrono::seconds(20), "\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  for (int fd : {held, first, second}) close(fd);
  EXPECT_TRUE(eth::testing::eventually([&] { return budget->used() == 0; }));
  http.stop();
  ipc.stop();
  std::filesystem::remove_all(dir);
}

// IPC connections are closed to make room like HTTP ones: past the cap, the one that has waited the longest
// with no call running (here in the middle of a request) is closed for a new one.
TEST(Ipc, ConnectionCapClosesTheLongestWaiting) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-ipcc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "node.ipc").string();
  IpcConfig cfg;
  cfg.maxConnections = 2;
  IpcEndpoint ep(testServer(), path, cfg);
  ASSERT_TRUE(ep.start());
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connectUnix(path));
    // Answered: the connection has been taken; then it sends the start of another request.
    ASSERT_NE(ipcCall(path, held.back()).find("\"result\":\"hi\""), std::string::npos);
    ASSERT_TRUE(sendAll(held.back(), R"({"jsonrpc":"2.0",)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct waiting times
  }
  EXPECT_NE(ipcCall(path).find("\"result\":\"hi\""), std::string::npos);
  EXPECT_TRUE(closedByPeer(held[0], std::chrono::seconds(10)));
  EXPECT_FALSE(closedByPeer(held[1], std::chrono::milliseconds(50)));
  for (int fd : held) close(fd);
  ep.stop();
  std::filesystem::remove_all(dir);
}

// The read time-out bounds a request once its first byte has come (its head, then its body); the idle time-out
// bounds the wait for that first byte. Each is cut at its own, whatever the other.
TEST(Http, ReadAndIdleTimeoutsEachDoTheirPart) {
  struct Case {
    const char* what;
    std::chrono::seconds read, idle;
    std::string sent;
  };
  for (const auto& c : std::vector<Case>{
           {"a head never finished", std::chrono::seconds(1), std::chrono::seconds(120), "POST / HTTP/1.1\r\nHost: x\r\n"},
           {"a body never finished", std::chrono::seconds(1), std::chrono::seconds(120),
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"},
           {"nothing sent", std::chrono::seconds(120), std::chrono::seconds(1), ""},
       }) {
    HttpConfig cfg;
    cfg.readTimeout = c.read;
    cfg.idleTimeout = c.idle;
    HttpEndpoint ep(testServer(), cfg);
    ASSERT_TRUE(ep.start());
    int fd = connectTcp(ep.port());
    // The other time-out, far away, keeps a second connection that waits for it.
    int other = connectTcp(ep.port());
    ASSERT_TRUE(sendAll(fd, c.sent));
    if (c.sent.empty()) {
      ASSERT_TRUE(sendAll(other, "GET / HTTP/1.1\r\n"));
    }
    EXPECT_TRUE(closedByPeer(fd, std::chrono::seconds(20))) << c.what;
    EXPECT_FALSE(closedByPeer(other, std::chrono::milliseconds(50))) << c.what;
    close(fd);
    close(other);
    ep.stop();
  }
}

// Large answers that clients do not read hold memory only up to the endpoint's budget.
TEST(Http, UnreadAnswersAreBounded) {
  auto server = std::make_shared<Server>();
  API api("big");
  // Far more than the sockets' buffers take in.
  api.method("answer", [](CallContext&) { return std::string(16 << 20, 'x'); });
  server->registerAPI(api);
  HttpConfig cfg;
  cfg.sendBudget = std::make_shared<SendBudget>(24 << 20);
  HttpEndpoint ep(server, cfg);
  ASSERT_TRUE(ep.start());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"big_answer"})";
  const std::string req = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  auto ask = [&] {  // a client that reads nothing yet
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ep.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || write(fd, req.data(), req.size()) != ssize_t(req.size()))
      return -1;
    return fd;
  };
  int first = ask();
  ASSERT_GE(first, 0);
  // Its answer is being written (counted against the budget) before the next client asks.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       cfg.sendBudget->used() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(cfg.sendBudget->used(), 0u);
  int second = ask();
  // Refused with its id; the connection stays.
  auto refused = readAll(second, std::chrono::seconds(20), "\"}}");
  EXPECT_NE(refused.find("503 Service Unavailable"), std::string::npos) << refused.substr(0, 200);
  EXPECT_NE(refused.find(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"server busy: too many answers waiting to be read"}})"),
            std::string::npos)
      << refused.substr(0, 400);
  close(second);
  // Once the first has read its answer, there is room again.
  std::string got;
  char buf[65536];
  while (got.size() < 7 || got.compare(got.size() - 6, 6, "xxxx\"}") != 0) {
    ssize_t n = read(first, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_GT(got.size(), size_t(16 << 20));
  close(first);
  int third = ask();
  shutdown(third, SHUT_WR);
  auto served = readAll(third);
  EXPECT_NE(served.find("200 OK"), std::string::npos) << served.substr(0, 200);
  close(third);
  ep.stop();
}

// Out of descriptors, accepting waits a little instead of failing again at full speed, and serves again once
// descriptors are free.
TEST(Http, AcceptBacksOffWhenOutOfDescriptors) {
  HttpEndpoint ep(testServer(), HttpConfig{});
  ASSERT_TRUE(ep.start());
  auto used = eth::testing::cpuWhileOutOfDescriptors(ep.port());
  ASSERT_GE(used.count(), 0);
  // A loop that retried at once would take most of a core for the whole second.
  EXPECT_LT(used, std::chrono::milliseconds(300));
  std::string r;
  for (int i = 0; i < 100 && r.find("\"result\"") == std::string::npos; ++i) {
    r = post(ep.port(), kEcho);
    if (r.find("\"result\"") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(r.find("\"result\":\"hi\""), std::string::npos) << r;
  ep.stop();
}

TEST(Ipc, CallsBatchesAndSubscriptions) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-ipc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "node.ipc").string();
  IpcEndpoint ep(testServer(), path);
  ASSERT_TRUE(ep.start());
  auto c = dial(path);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*(*c)->call("test_echo", {"\"ipc\""}), "\"ipc\"");
  std::vector<BatchElem> batch{{"test_echo", {"\"a\""}}, {"test_echo", {"\"b\""}}, {"test_fail", {}}};
  ASSERT_TRUE((*c)->batchCall(batch));
  EXPECT_EQ(*batch[1].result, "\"b\"");
  EXPECT_EQ(batch[2].result.error().message, "boom");
  std::atomic<int> n{0};
  auto sub = (*c)->subscribe("test", {"\"ticks\"", "5"}, [&](const std::string&) { ++n; });
  ASSERT_TRUE(sub);
  for (int i = 0; i < 2000 && n < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(n.load(), 5);
  // Garbage ends that connection only.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::strcpy(ua.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  ASSERT_EQ(write(fd, "}{x", 3), 3);
  std::string answer;
  char buf[256];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(r));
  close(fd);
  EXPECT_NE(answer.find("parse error"), std::string::npos) << answer;
  EXPECT_EQ(*(*c)->call("test_echo", {"\"still\""}), "\"still\"");
  (*c)->close();
  ep.stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);

  EXPECT_EQ(dial("ftp://x").error().message, "no known transport for URL scheme \"ftp\"");
  EXPECT_FALSE(IpcEndpoint(testServer(), "/tmp/" + std::string(200, 'x')).start());
}

// A body nested past the readers' depth is answered -32700 by every transport, and the connection serves
// the next request; brackets inside strings do not count.
TEST(Transports, TooDeepBodiesAreParseErrorsEverywhere) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-deep-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  IpcEndpoint ipc(testServer(), (dir / "node.ipc").string());
  ASSERT_TRUE(ipc.start());
  HttpEndpoint http(testServer(), HttpConfig{});
  ASSERT_TRUE(http.start());
  const size_t kDeep = 1'000'000;
  struct Case {
    const char* name;
    std::string body;
    std::string expect;
  };
  std::string deepObject;
  for (int i = 0; i < 200000; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(200000, '}');
  const std::vector<Case> cases{
      {"deep array", std::string(kDeep, '[') + std::string(kDeep, ']'), R"("code":-32700)"},
      {"deep object", deepObject, R"("code":-32700)"},
      {"brackets in strings", R"({"jsonrpc":"2.0","id":3,"method":"test_echo","params":["]}\"[{"]})", R"("result":"]}\"[{")"},
  };
  const std::string next = R"({"jsonrpc":"2.0","id":9,"method":"test_echo","params":["next"]})";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::strcpy(ua.sun_path, ipc.path().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    std::thread writer([fd, data = c.body + "\n" + next] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t w = write(fd, data.data() + off, data.size() - off);
        if (w <= 0) return;
        off += size_t(w);
      }
    });
    // The answers may come in either order (a large body is read on a worker).
    std::string answer;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end &&
         (answer.find(c.expect) == std::string::npos || answer.find("\"next\"") == std::string::npos);)
      answer += readAll(fd, std::chrono::seconds(2), "}");
    writer.join();
    close(fd);
    EXPECT_NE(answer.find(c.expect), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find(R"("id":9,"result":"next")"), std::string::npos) << answer.substr(0, 300);
    auto viaHttp = rawHttp(http.port(), "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                        "Connection: close\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_NE(viaHttp.find(c.expect), std::string::npos) << viaHttp.substr(0, 300);
  }
  http.stop();
  ipc.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace eth::rpc

namespace eth::rpc {
namespace {

// The client's side of the test below, in a process of its own: this program started afresh (a child that only
// forked from this process, which has threads by now, may inherit a lock that one of them held, the allocator's
// included, and hang). Its requests go to the descriptor VYN_STDIO_CLIENT names, put on its standard output only
// here, after the test framework's own first lines. Skipped unless that test started it.
TEST(Stdio, ClientSide) {
  const char* out = std::getenv("VYN_STDIO_CLIENT");
  if (!out) GTEST_SKIP() << "run by Stdio.ClientSpeaksOverStandardStreams";
  std::fflush(stdout);
  if (dup2(std::atoi(out), 1) < 0) _exit(4);
  auto c = dial("stdio");
  if (!c) _exit(2);
  auto r = (*c)->call("test_echo", {"\"over stdio\""});
  _exit(r && *r == "\"over stdio\"" ? 0 : 3);
}

TEST(Stdio, ClientSpeaksOverStandardStreams) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fromChild[1], F_SETFD, 0), 0);  // the child's end, inherited under its own number
  const auto log = std::filesystem::temp_directory_path() / ("vyn-stdio-" + std::to_string(getpid()) + ".log");
  eth::testing::ChildProcess child;
  ASSERT_TRUE(child.start({"/proc/self/exe", "--gtest_filter=Stdio.ClientSide"}, log,
                          {.name = "stdio client", .in = toChild[0], .env = {{"VYN_STDIO_CLIENT", std::to_string(fromChild[1])}}}));
  close(toChild[0]);
  close(fromChild[1]);
  // Play the node: answer the one request the child sends.
  auto server = testServer();
  std::string in;
  char buf[4096];
  size_t len = 0;
  while (scanStream(in, len) != ScanState::Complete) {
    ssize_t n = read(fromChild[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    in.append(buf, size_t(n));
  }
  CallContext ctx;
  auto reply = server->handle(in.substr(0, len), ctx) + "\n";
  ASSERT_EQ(write(toChild[1], reply.data(), reply.size()), ssize_t(reply.size()));
  const int st = child.stop(0, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << child.report();
  close(toChild[1]);
  close(fromChild[0]);
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace eth::rpc

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

enum class Throw { Std, BadAlloc, NonStd };
[[noreturn]] void throwKind(Throw k) {
  switch (k) {
    case Throw::Std: throw std::runtime_error("json type error");
    case Throw::BadAlloc: throw std::bad_alloc();
    case Throw::NonStd: throw "not an exception object";
  }
  throw 0;
}

// Every transport, given a handler that throws each kind (a light call answered on the transport's thread, a
// heavy one on a worker, one in a batch): the client gets -32603 "internal error" for that call, the next
// request is served, the process lives. The same for a mounted route (the GraphQL service's kind): 500.
TEST(Transports, EscapedExceptionsFailOneRequest) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-boundary-" + std::to_string(getpid()));
  std::atomic<int> kind{0};
  auto server = std::make_shared<Server>();
  API api("t");
  api.method("light", [&](CallContext&) -> int64_t { throwKind(Throw(kind.load())); })
      .acts("worker", [&](CallContext&) -> int64_t { throwKind(Throw(kind.load())); })
      .method("ok", [](CallContext&) { return int64_t(7); });
  server->registerAPI(api);
  std::map<std::string, RouteHandler> routes;
  routes["/graphql"] = [&](const HttpRequestView&) -> HttpReply { throwKind(Throw(kind.load())); };
  // The route runs in its unit (the carrier of its abort), and is told the text of the unit's time limit.
  std::atomic<int> inItsUnit{0};
  routes["/fine"] = [&](const HttpRequestView& v) {
    auto unit = eth::currentUnit();
    if (unit && eth::unitAbortFlag() == &unit->flag() && !unit->aborted() && !v.abortMessage.empty()) ++inItsUnit;
    return HttpReply{200, "application/json", "{\"data\":{}}", {}};
  };
  HttpEndpoint* http = nullptr;
  auto transports = startAll(server, routes, dir, &http);
  ASSERT_TRUE(http);
  const Error internal("internal error", -32603);
  for (int k : {int(Throw::Std), int(Throw::BadAlloc), int(Throw::NonStd)}) {
    kind = k;
    for (auto& t : transports) {
      SCOPED_TRACE(std::string(t.name) + " kind " + std::to_string(k));
      auto c = t.dial();
      ASSERT_TRUE(c) << c.error().message;
      for (const char* m : {"t_light", "t_worker"}) {
        auto r = (*c)->call(m, {});
        ASSERT_FALSE(r) << m;
        EXPECT_EQ(r.error(), internal) << m;
        EXPECT_EQ((*c)->call("t_ok", {}), Result<std::string>("7"));
      }
      std::vector<BatchElem> batch{{"t_ok", {}}, {"t_light", {}}, {"t_worker", {}}, {"t_ok", {}}};
      ASSERT_TRUE((*c)->batchCall(batch));
      EXPECT_EQ(batch[0].result, Result<std::string>("7"));
      EXPECT_EQ(batch[1].result, Result<std::string>(std::unexpected(internal)));
      EXPECT_EQ(batch[2].result, Result<std::string>(std::unexpected(internal)));
      EXPECT_EQ(batch[3].result, Result<std::string>("7"));
      (*c)->close();
    }
    const std::string query = R"({"query":"{ block { number } }"})";
    auto graphql = rawHttp(http->port(), "POST /graphql HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                         "Connection: close\r\nContent-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query);
    EXPECT_NE(graphql.find("HTTP/1.1 500"), std::string::npos) << graphql;
    EXPECT_NE(graphql.find("internal error"), std::string::npos) << graphql;
    auto fine = rawHttp(http->port(), "POST /fine HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                      "Connection: close\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_NE(fine.find("HTTP/1.1 200"), std::string::npos) << fine;
  }
  EXPECT_EQ(inItsUnit.load(), 3);
  for (auto& t : transports) t.stop();
  std::filesystem::remove_all(dir);
}

// A call that ignores its abort flag (a wait on something outside) does not hold an endpoint's stop, nor the
// workers', past their bounds; while it runs, light calls and new connections are served.
TEST(Transports, StopIsBoundedWhileACallIgnoresItsAbortFlag) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-stop-" + std::to_string(getpid()));
  WorkerLimits wl;
  wl.threads = 2;
  ServerLimits lim;
  lim.workers = std::make_shared<Workers>(wl);
  auto server = std::make_shared<Server>(lim);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<int>>(0);
  API api("t");
  api.acts("stall", [release, running](CallContext&) {
        ++*running;
        for (auto end = std::chrono::steady_clock::now() + 60s; !*release && std::chrono::steady_clock::now() < end;)
          std::this_thread::sleep_for(5ms);
        --*running;
        return true;
      })
      .method("ok", [](CallContext&) { return int64_t(7); });
  server->registerAPI(api);
  auto transports = startAll(server, {}, dir);
  std::vector<std::thread> stalled;
  std::vector<std::shared_ptr<Client>> clients;
  for (auto& t : transports) {
    auto c = t.dial();
    ASSERT_TRUE(c) << c.error().message;
    clients.push_back(*c);
    stalled.emplace_back([c = *c] { (void)c->call("t_stall", {}); });
  }
  auto end = std::chrono::steady_clock::now() + 30s;
  while (*running < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(running->load(), 2);  // both workers held, the third call waits in the queue
  for (auto& t : transports) {
    auto c = t.dial();  // a new connection
    ASSERT_TRUE(c) << t.name << ": " << c.error().message;
    EXPECT_EQ((*c)->call("t_ok", {}), Result<std::string>("7")) << t.name;
    (*c)->close();
  }
  const auto t0 = std::chrono::steady_clock::now();
  transports[0].stop();  // the HTTP and WebSocket endpoint
  transports[2].stop();  // IPC
  EXPECT_FALSE(lim.workers->stop(std::chrono::steady_clock::now() + 500ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 8s) << "endpoints wait 1.5 s each at most, the workers 0.5 s";
  *release = true;
  for (auto& c : clients) c->close();
  for (auto& t : stalled) t.join();
  end = std::chrono::steady_clock::now() + 30s;
  while (*running > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace eth::rpc
