// A development node with metrics exported to a real InfluxDB 1.x server started here on a loopback port.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "eth/common/testing.hpp"
#include "eth/metrics/influxd_harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace eth::metrics::testing;
namespace fs = std::filesystem;

// The node is pointed at the server's address and the server itself is then queried, so the check
// covers the path from the command-line flags to stored measurements.
TEST(VynhubdMetrics, InfluxdbReceivesPrefixedMeasurements) {
  auto program = findProgram("influxd");
  if (program.empty()) GTEST_SKIP() << kNoInfluxd;
  Influxd server(program);
  ASSERT_TRUE(server.waitReady()) << server.report();
  ASSERT_EQ(http(server.url() + "/query", "q=" + esc("CREATE DATABASE nodemetrics")).first, 200);

  // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/vynhubd-metrics-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  eth::testing::ChildProcess node;
  // Port 0 lets the system pick free ports. The tag list mixes a key=value pair with an entry that
  // has no "=", and the pair must still arrive.
  ASSERT_TRUE(node.start({VYNHUBD, "--datadir", dir.string(), "start", "dev", "--rpcport", "0", "--port", "0", "--vynport",
                          "0", "--metrics", "--influxdb", "--influxdb-endpoint", server.url(), "--influxdb-database",
                          "nodemetrics", "--influxdb-tags", "host=test,broken"},
                         dir / "vynhubd.log", {.name = "vynhubd", .env = {{"HOME", dir.string()}}}));
  // Exports run every 10 s.
  std::string names;
  // The 60 s span several export rounds; names keeps the last reply for the failure messages
  // below.
  bool exported = eth::testing::eventually(
      [&] {
        auto [status, body] = http(server.url() + "/query?db=nodemetrics&q=" + esc("SHOW MEASUREMENTS"));
        names = body;
        return status == 200 && body.find("vynhubd.") != std::string::npos;
      },
      60s, 250ms);
  // Stop, report and removal come before the assertions, since a failed ASSERT returns at once and
  // would skip them.
  const int st = node.stop(SIGINT, 60s);
  const std::string report = node.report();
  fs::remove_all(dir);
  ASSERT_TRUE(exported) << names;
  ASSERT_NE(names.find("vynhubd.system/memory"), std::string::npos) << names;
  auto [status, tags] = http(server.url() + "/query?db=nodemetrics&q=" + esc("SHOW TAG VALUES WITH KEY = host"));
  EXPECT_NE(tags.find("test"), std::string::npos) << tags;
  EXPECT_EQ(st, 0) << report;
}

}  // namespace
