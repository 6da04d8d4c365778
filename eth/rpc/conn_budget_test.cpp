// The process's unsent budget under pressure falls on the connections that hold it: a client that reads keeps
// its connection beside clients that hold the budget and read nothing, and gets its answer (a non-reader that
// holds more is closed to make room) or, when none holds more, a refusal that carries its request's ids. One
// row per transport.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/conn_budget.hpp"
#include "eth/rpc/http.hpp"
#include "eth/rpc/testing.hpp"
#include "eth/rpc/transport_testing.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

const std::string kBusy = "server busy: too many answers waiting to be read";

// Far more than the sockets' buffers take in for a client that reads nothing: it stays counted.
constexpr size_t kHeld = 16 << 20;
// Less than a non-reader holds, more than the room left beside them.
constexpr size_t kLess = 12 << 20;

TEST(Transports, AReaderKeepsItsConnectionBesideClientsThatHoldTheBudget) {
  auto server = std::make_shared<Server>();
  API api("big");
  api.method("held", [](CallContext&) { return std::string(kHeld, 'x'); });
  api.method("less", [](CallContext&) { return std::string(kLess, 'y'); });
  api.method("echo", [](CallContext&, std::string s) { return s; });
  server->registerAPI(api);
  // Room for two non-readers and half of another's answer.
  auto budget = std::make_shared<SendBudget>(2 * kHeld + kHeld / 2);
  HttpConfig hc;
  hc.ws = true;
  hc.sendBudget = budget;
  hc.maxQueuedBytes = 4 * kHeld;
  HttpEndpoint http(server, hc);
  ASSERT_TRUE(http.start());
  const auto dir = std::filesystem::temp_directory_path() / ("vyn-send-budget-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "node.ipc").string();
  IpcConfig ic;
  ic.sendBudget = budget;
  ic.maxQueuedBytes = 4 * kHeld;
  IpcEndpoint ipc(server, path, ic);
  ASSERT_TRUE(ipc.start());

  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"big_held"})";
  const auto rows = nonReaderRows(http, path, call);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> idle;
    for (int i = 0; i < 2; ++i) {
      idle.push_back(row.ask());
      ASSERT_GE(idle.back(), 0);
      ASSERT_TRUE(eth::testing::eventually([&] { return budget->used() >= (i + 1) * kHeld; }, 30s, 5ms)) << budget->used();
    }
    auto c = row.dial();
    ASSERT_TRUE(c) << c.error().message;
    Client& reader = **c;
    // As large as what each non-reader holds: none is closed for it, and it is refused with its id.
    auto same = reader.call("big_held", {});
    ASSERT_FALSE(same);
    EXPECT_NE(same.error().message.find(kBusy), std::string::npos) << same.error().message;
    // A batch: each of its calls is refused with its own id.
    std::vector<BatchElem> batch{{"big_held", {}}, {"big_echo", {"\"hi\""}}};
    auto b = reader.batchCall(batch);
    if (std::string(row.name) == "http") {
      // Refused with a server error status: the ids are in the refusal the client reports.
      ASSERT_FALSE(b);
      EXPECT_NE(b.error().message.find(R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")" + kBusy +
                                       R"("}},{"jsonrpc":"2.0","id":2,"error")"),
                std::string::npos)
          << b.error().message;
    } else {
      ASSERT_TRUE(b) << b.error().message;
      for (const auto& e : batch) {
        ASSERT_FALSE(e.result);
        EXPECT_NE(e.result.error().message.find(kBusy), std::string::npos) << e.result.error().message;
      }
    }
    // The connection serves on.
    auto echo = reader.call("big_echo", {"\"hi\""});
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_EQ(*echo, "\"hi\"");
    // Less than a non-reader holds: the one that has taken nothing for the longest is closed for it.
    auto less = reader.call("big_less", {});
    ASSERT_TRUE(less) << less.error().message;
    EXPECT_EQ(less->size(), kLess + 2);  // the quotes
    // It gets what the sockets held, then the end: not its answer.
    EXPECT_LT(eth::testing::readAll(idle.front(), 20s).size(), kHeld);
    reader.close();
    for (int fd : idle) close(fd);
    EXPECT_TRUE(eth::testing::eventually([&] { return budget->used() == 0; }, 30s, 5ms)) << budget->used();
  }
  http.stop();
  ipc.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace eth::rpc
