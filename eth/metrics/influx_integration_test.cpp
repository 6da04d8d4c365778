// The reporter against a real InfluxDB 1.x server started here on a loopback port, its data in a temp folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eth/metrics/influx.hpp"
#include "eth/metrics/influxd_harness.hpp"

namespace eth::metrics {
namespace {

using namespace std::chrono_literals;
using namespace eth::metrics::testing;

// Writes one counter, one gauge and one timer through the reporter, then reads them back with
// queries, so escaping, field names and credentials are judged by the server itself.
TEST(InfluxIntegration, ServerReceivesMeasurementsWithPrefixAndTags) {
  auto program = findProgram("influxd");
  if (program.empty()) GTEST_SKIP() << kNoInfluxd;
  Influxd server(program, {.auth = true});
  ASSERT_TRUE(server.waitReady()) << server.report();
  // The first user may be created without credentials; everything after needs them.
  ASSERT_EQ(http(server.url() + "/query", "q=" + esc("CREATE USER vyn WITH PASSWORD 's3cret pw' WITH ALL PRIVILEGES")).first, 200);
  std::string auth = "u=vyn&p=" + esc("s3cret pw");
  ASSERT_EQ(http(server.url() + "/query?" + auth, "q=" + esc("CREATE DATABASE chainmetrics")).first, 200);

  // The switch lies outside the registry, so its former value is kept and put back after the
  // writes.
  bool wasOn = enabled();
  setEnabled(true);
  Registry reg;
  reg.counter("chain/inserts")->inc(3);
  reg.gauge("txpool/pending")->update(-2);
  reg.timer("rpc/duration")->update(2ms);
  InfluxConfig cfg;
  cfg.endpoint = server.url();
  cfg.database = "chainmetrics";
  cfg.username = "vyn";
  cfg.password = "s3cret pw";
  cfg.prefix = "vynhubd.";
  // The blank in "node 1" exercises the tag escaping; the queries below expect it back without a
  // backslash.
  cfg.tags = parseTags("host=node 1,region=eu");
  std::vector<std::string> errors;
  InfluxReporter good(reg, cfg, [&](const std::string& e) { errors.push_back(e); });
  EXPECT_TRUE(good.reportOnce());
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();

  // A wrong password is refused by the server and reported without the password.
  auto bad = cfg;
  bad.password = "wrong-pw";
  InfluxReporter refused(reg, bad, [&](const std::string& e) { errors.push_back(e); });
  EXPECT_FALSE(refused.reportOnce());
  // Both reporters append to the same vector, so one entry means that only the refused write
  // reported an error.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("wrong-pw"), std::string::npos) << errors[0];
  setEnabled(wasOn);

  auto query = [&](const std::string& q) {
    auto [status, body] = http(server.url() + "/query?db=chainmetrics&" + auth + "&q=" + esc(q));
    EXPECT_EQ(status, 200) << body;
    // Parsing without exceptions turns a malformed reply into a null result, which the is_array()
    // checks then report. A reply with no series also ends up as null.
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j["results"][0]["series"];
  };
  auto measurements = query("SHOW MEASUREMENTS");
  ASSERT_TRUE(measurements.is_array()) << measurements.dump();
  EXPECT_EQ(measurements[0]["values"],
            nlohmann::json::parse(R"([["vynhubd.chain/inserts"],["vynhubd.rpc/duration"],["vynhubd.txpool/pending"]])"));
  struct Case {
    std::string select, want;
  };
  // Integer fields must come back as integers, and the prefix is part of each measurement name.
  // The timer was fed 2ms once, hence a count of 1 and a maximum of 2000000 nanoseconds.
  for (auto& [select, want] : std::vector<Case>{
           {R"(SELECT "count", "host", "region" FROM "vynhubd.chain/inserts")", R"([[3,"node 1","eu"]])"},
           {R"(SELECT "gauge" FROM "vynhubd.txpool/pending" WHERE "host" = 'node 1')", R"([[-2]])"},
           {R"(SELECT "count", "max" FROM "vynhubd.rpc/duration" WHERE "region" = 'eu')", R"([[1,2000000]])"},
       }) {
    auto series = query(select);
    ASSERT_TRUE(series.is_array()) << select << ": " << series.dump();
    auto rows = series[0]["values"];
    // The server puts the time first in each row; it differs from run to run and cannot be
    // compared.
    for (auto& row : rows) row.erase(row.begin());  // the time column
    EXPECT_EQ(rows, nlohmann::json::parse(want)) << select;
  }
}

}  // namespace
}  // namespace eth::metrics
