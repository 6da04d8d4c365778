// The clients that read a connection (WebSocket, IPC): closing them, and releasing them for the last time,
// from anywhere, their own notification handlers included.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the server side saw of one connection's subscription, and a method that blocks until released.
struct Probe {
  std::atomic<bool> subscribed{false}, ended{false}, released{false}, blocking{false};
};

std::shared_ptr<Server> probeServer(std::shared_ptr<Probe> probe) {
  auto s = std::make_shared<Server>();
  API api("test");
  api.method("echo", [](CallContext&, std::string s) { return s; });
  api.method("block", [probe](CallContext&) {
    probe->blocking = true;
    eventually([&] { return probe->released.load(); });
    return true;
  });
  // Notifies every few milliseconds until the subscription ends.
  api.subscription("beat", [probe](CallContext&, std::shared_ptr<Subscription> sub) -> Result<void> {
    probe->subscribed = true;
    sub->onEnd([probe] { probe->ended = true; });
    std::thread([sub] {
      for (int i = 0; i < 5000 && sub->notify(std::to_string(i)); ++i) std::this_thread::sleep_for(1ms);
    }).detach();
    return {};
  });
  s->registerAPI(api);
  return s;
}

// A running endpoint of either kind and a way to dial it.
struct Endpoint {
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::unique_ptr<HttpEndpoint> ws;
  std::unique_ptr<IpcEndpoint> ipc;
  std::filesystem::path dir;
  std::string url;

  explicit Endpoint(bool webSocket) {
    if (webSocket) {
      HttpConfig cfg;
      cfg.http = false;
      cfg.ws = true;
      ws = std::make_unique<HttpEndpoint>(probeServer(probe), cfg);
      EXPECT_TRUE(ws->start());
      url = "ws://127.0.0.1:" + std::to_string(ws->port());
    } else {
      static std::atomic<int> n{0};
      dir = std::filesystem::temp_directory_path() / ("vyn-rpcclient-" + std::to_string(getpid()) + "-" + std::to_string(n++));
      std::filesystem::create_directories(dir);
      url = (dir / "node.ipc").string();
      ipc = std::make_unique<IpcEndpoint>(probeServer(probe), url);
      EXPECT_TRUE(ipc->start());
    }
  }
  ~Endpoint() {
    if (ws) ws->stop();
    if (ipc) ipc->stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

class ReadingClients : public ::testing::TestWithParam<bool> {};

TEST_P(ReadingClients, LastReleaseFromOwnNotificationHandler) {
  Endpoint ep(GetParam());
  auto dialled = dial(ep.url);
  ASSERT_TRUE(dialled) << dialled.error().message;
  // The only reference to the client lives in the handler's holder, which the handler empties: the client
  // is destroyed on its own reader thread, which must then end without touching it.
  auto holder = std::make_shared<std::shared_ptr<Client>>(std::move(*dialled));
  std::atomic<int> seen{0};
  std::atomic<bool> released{false};
  auto sub = (*holder)->subscribe("test", {"\"beat\""}, [holder, &seen, &released](const std::string&) {
    if (seen++ != 2) return;
    holder->reset();
    released = true;
  });
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_TRUE(eventually([&] { return released.load(); }));
  // The server sees the connection go away, which ends its subscription.
  EXPECT_TRUE(eventually([&] { return ep.probe->ended.load(); }));
}

TEST_P(ReadingClients, CloseFromOwnHandlerThenCallsFail) {
  Endpoint ep(GetParam());
  auto c = dial(ep.url);
  ASSERT_TRUE(c) << c.error().message;
  Client* raw = c->get();
  std::atomic<bool> closedInHandler{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> subError;
  auto sub = (*c)->subscribe(
      "test", {"\"beat\""},
      [raw, &closedInHandler](const std::string&) {
        if (!closedInHandler.exchange(true)) raw->close();
      },
      [&](const Error& e) {
        std::lock_guard lk(mu);
        subError = e;
        cv.notify_all();
      });
  ASSERT_TRUE(sub);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return subError.has_value(); }));
  }
  EXPECT_EQ(subError->message, "client is closed");
  auto r = (*c)->call("test_echo", {"\"x\""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "client is closed");
  EXPECT_TRUE(eventually([&] { return ep.probe->ended.load(); }));
  c->reset();  // released on this thread after its reader left on its own
}

TEST_P(ReadingClients, CloseFailsTheCallInFlight) {
  Endpoint ep(GetParam());
  auto c = dial(ep.url);
  ASSERT_TRUE(c) << c.error().message;
  std::optional<Result<std::string>> inFlight;
  std::thread caller([&] { inFlight = (*c)->call("test_block", {}); });
  ASSERT_TRUE(eventually([&] { return ep.probe->blocking.load(); }));
  (*c)->close();
  caller.join();
  ASSERT_TRUE(inFlight && !*inFlight);
  EXPECT_EQ(inFlight->error().message, "client is closed");
  ep.probe->released = true;
  (*c)->close();  // again: nothing happens
}

TEST(ParseResponse, AnswersThatAreNotResponsesHaveTheirKind) {
  for (std::string_view text : {"[]", "{\"jsonrpc\":\"2.0\",\"id\":1}", "{\"error\":5}"}) {
    auto r = parseResponse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidResponse)) << text;
  }
  auto e = parseResponse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"invalid JSON-RPC response"}})");
  ASSERT_FALSE(e);
  EXPECT_FALSE(e.error().is(ErrorKind::InvalidResponse));  // the node's own error, whatever its text
  EXPECT_EQ(e.error().code, -32000);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadingClients, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WebSocket" : "Ipc"; });

}  // namespace
}  // namespace eth::rpc
