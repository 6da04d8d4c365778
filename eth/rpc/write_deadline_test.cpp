// Every session that writes to a client has a write deadline: a client that asks for a large answer and reads
// none of it loses its connection at the deadline, and what waited for it leaves the process's unsent budget,
// so that another client's large answer is served. One row per transport.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"
#include "eth/rpc/testing.hpp"
#include "eth/rpc/transport_testing.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

// The answer nobody reads: far more than the sockets' buffers take in for a client that reads nothing.
constexpr size_t kUnread = 16 << 20;
// The answer another client reads: it does not fit in the budget beside the first.
constexpr size_t kRead = 2 << 20;
const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"big_unread"})";

TEST(Transports, AClientThatDoesNotReadIsClosedAtTheWriteDeadline) {
  auto server = std::make_shared<Server>();
  API api("big");
  api.method("unread", [](CallContext&) { return std::string(kUnread, 'x'); });
  api.method("read", [](CallContext&) { return std::string(kRead, 'x'); });
  server->registerAPI(api);
  // Room for the unread answer and half the read one; a connection's own queue holds more.
  auto budget = std::make_shared<SendBudget>(kUnread + kRead / 2);
  HttpConfig hc;
  hc.ws = true;
  hc.writeTimeout = 2s;
  hc.sendBudget = budget;
  hc.maxQueuedBytes = 2 * kUnread;
  HttpEndpoint http(server, hc);
  ASSERT_TRUE(http.start());
  const auto dir = std::filesystem::temp_directory_path() / ("vyn-write-deadline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "node.ipc").string();
  IpcConfig ic;
  ic.writeTimeout = 2s;
  ic.sendBudget = budget;
  ic.maxQueuedBytes = 2 * kUnread;
  IpcEndpoint ipc(server, path, ic);
  ASSERT_TRUE(ipc.start());

  const auto rows = nonReaderRows(http, path, kCall);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = row.ask();
    ASSERT_GE(fd, 0);
    // Its answer waits for it, counted against the budget, until the deadline: then the connection is closed
    // and the answer's room given back.
    ASSERT_TRUE(eth::testing::eventually([&] { return budget->used() > 0; }, 30s, 5ms));
    EXPECT_TRUE(eth::testing::eventually([&] { return budget->used() == 0; }, 20s, 5ms)) << budget->used();
    // Another client's large answer is served.
    auto c = row.dial();
    ASSERT_TRUE(c) << c.error().message;
    auto r = (*c)->call("big_read", {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), kRead + 2);  // the quotes
    (*c)->close();
    // The client that did not read gets what the sockets held, then the end: not its answer.
    EXPECT_LT(eth::testing::readAll(fd, 20s).size(), kUnread);
    close(fd);
  }
  http.stop();
  ipc.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace eth::rpc
