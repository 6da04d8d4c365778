// Notifications sent before the answer to their subscribe call has gone out wait for it in the subscription,
// within a bound. A producer that outruns the answer past that bound does not leave its client holding a
// subscription that says nothing more: the connection gets the answer, then the notice of a full queue, and is
// dropped. One row per transport that sends notifications.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "eth/rpc/http.hpp"
#include "eth/rpc/testing.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

const std::string kSubscribe = R"({"jsonrpc":"2.0","id":1,"method":"burst_subscribe","params":["now"]})";

TEST(Transports, NotificationsThatOutrunTheirAnswerPastTheBoundDropTheConnection) {
  auto server = std::make_shared<Server>();
  API api("burst");
  // 20 MB of notifications before the subscribe call is answered: more than may wait for the answer.
  std::atomic<int> sent{-1};
  api.subscription("now", [&sent](CallContext&, std::shared_ptr<Subscription> sub) -> Result<void> {
    const std::string big = "\"" + std::string(100000, 'x') + "\"";
    int i = 0;
    while (i < 200 && sub->notify(big)) ++i;
    sent = i;
    return {};
  });
  server->registerAPI(api);
  HttpConfig hc;
  hc.http = false;
  hc.ws = true;
  HttpEndpoint http(server, hc);
  ASSERT_TRUE(http.start());
  const auto dir = std::filesystem::temp_directory_path() / ("vyn-early-notifications-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "node.ipc").string();
  IpcEndpoint ipc(server, path);
  ASSERT_TRUE(ipc.start());

  struct Row {
    const char* name;
    std::function<int()> subscribe;  // a raw client that has sent the subscribe call: its socket
  };
  const Row rows[] = {
      {"websocket", [&] { return eth::testing::wsSendOnly(http.port(), kSubscribe); }},
      {"ipc",
       [&] {
         int fd = eth::testing::connectUnix(path);
         return fd >= 0 && eth::testing::sendAll(fd, kSubscribe) ? fd : -1;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sent = -1;
    const int fd = row.subscribe();
    ASSERT_GE(fd, 0);
    // Everything up to the notice, the last thing the connection is sent (the deadline only bounds a failing
    // run).
    const auto got = eth::testing::readAll(fd, 20s, "send queue full");
    close(fd);
    EXPECT_GT(sent.load(), 0);
    EXPECT_LT(sent.load(), 200);  // the producer was stopped at the bound
    EXPECT_NE(got.find("\"result\":\"0x"), std::string::npos) << got.size();
    EXPECT_NE(got.find("send queue full"), std::string::npos) << got.size();
    EXPECT_EQ(got.find("burst_subscription"), std::string::npos);  // what waited was dropped with the connection
    EXPECT_LT(got.size(), size_t(1000));
  }
  http.stop();
  ipc.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace eth::rpc
