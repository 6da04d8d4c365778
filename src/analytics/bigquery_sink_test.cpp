/*
 * Runs the sink end to end against a fake BigQuery service and checks what that service received
 * and stored. The fixture starts the fake, writes a credentials file and a schema file to a
 * temporary directory, and hands out settings that point at them. Tests build sinks from these
 * settings, push generated rows, and tell the fake when to fail inserts. Because a put finishes
 * before PutData or OnDone returns, the fake's state can be checked right after each call without
 * waiting.
 */
#include "src/analytics/bigquery_sink.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "src/analytics/bigquery/auth.hpp"
#include "tests/fakes/bigquery_fake.hpp"

using namespace vyn;
using namespace vyn::analytics;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kEmail = "exporter@test-project.iam.gserviceaccount.com";
// Has no "extra" field, though row() sends one. n is REQUIRED, which the rejection test relies on.
const char* kSchema = R"([{"name":"n","type":"INTEGER","mode":"REQUIRED"},{"name":"s","type":"STRING"},
  {"name":"insertID","type":"STRING"},{"name":"ts_millis","type":"INTEGER"},
  {"name":"geo","type":"RECORD","fields":[{"name":"city","type":"STRING"}]}])";

// One RSA key for the whole program: generating one takes a while.
const std::pair<std::string, std::string>& keys() {
  static const auto k = tests::fakes::MakeRsaKeyPair();
  return k;
}

class BigQuery : public ::testing::Test {
 protected:
  // The process id and the test name make the directory unique, so tests running in parallel do
  // not delete each other's files. The fake has to start before the credentials are written,
  // because they contain its token address.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bq-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(fake.Start());
    creds = (dir / "sa.json").string();
    std::ofstream(creds) << tests::fakes::ServiceAccountJson(kEmail, keys().first, fake.TokenUri());
    schema = (dir / "schema.json").string();
    std::ofstream(schema) << kSchema;
  }
  void TearDown() override { fs::remove_all(dir); }

  BigQuerySinkConfig config(bool replace = false, bool retry = false) {
    return BigQuerySinkConfig{"test-project", "analytics", "usage", schema, replace, retry, creds, fake.Endpoint()};
  }
  // Three attempts wait about 5 and 10 ms between them, so the retry paths run without the real
  // delays of seconds.
  static BigQueryTiming fast() {
    BigQueryTiming t;
    t.firstRetryDelay = 5ms;
    t.maxJitter = 2ms;
    t.attempts = 3;
    return t;
  }
  // Parses the stored rows back from JSON, so comparisons do not depend on key order or spacing.
  std::vector<nlohmann::json> stored() {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake.Rows("test-project", "analytics", "usage")) out.push_back(nlohmann::json::parse(r));
    return out;
  }

  fs::path dir;
  std::string creds, schema;
  // Takes the public half of the key pair whose private half SetUp writes to the credentials file,
  // so the fake can verify signed assertions.
  tests::fakes::BigQueryFake fake{kEmail, keys().second};
};

// The quotes inside s test JSON escaping. Equal values of i give equal rows and so equal insert
// ids.
Row row(int i) { return Row{{"n", Value(i)}, {"s", Value("row \"" + std::to_string(i) + "\"")}, {"extra", Value(true)}}; }

}  // namespace

TEST_F(BigQuery, CreatesTableAndSendsBatchesOf100) {
  auto sink = BigQuerySink::New(config());
  ASSERT_TRUE(sink.has_value()) << errors::message(sink.error());
  EXPECT_TRUE(fake.HasTable("test-project", "analytics", "usage"));
  EXPECT_EQ(nlohmann::json::parse(fake.SchemaOf("test-project", "analytics", "usage")), nlohmann::json::parse(kSchema));

  // Rows 100 and 200 each complete a batch, and the last 50 wait for OnDone. At i == 99 the first
  // batch must already have arrived, as the put is waited for.
  for (int i = 0; i < 250; ++i) {
    ASSERT_EQ((*sink)->PutData(0, row(i)), nullptr);
    if (i == 99) EXPECT_EQ(fake.InsertBatches(), std::vector<size_t>{100});
  }
  EXPECT_EQ(fake.InsertBatches(), (std::vector<size_t>{100, 100}));
  ASSERT_EQ((*sink)->OnDone(), nullptr);
  EXPECT_EQ(fake.InsertBatches(), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ((*sink)->PutCount(), 250u);
  EXPECT_EQ((*sink)->InsertCount(), 250u);

  auto rows = stored();
  ASSERT_EQ(rows.size(), 250u);
  EXPECT_EQ(rows[7]["n"], 7);
  EXPECT_EQ(rows[7]["s"], "row \"7\"");
  EXPECT_FALSE(rows[7].contains("extra"));  // a field the schema lacks is dropped
  EXPECT_EQ(rows[7]["insertID"], MakeDocId(row(7)));
  EXPECT_EQ(fake.TokensIssued(), 1);  // one token serves every call

  ASSERT_EQ((*sink)->OnDone(), nullptr);  // a second finish sends nothing more
  EXPECT_EQ(fake.InsertBatches().size(), 3u);
}

TEST_F(BigQuery, SameRowSameInsertIdIsStoredOnce) {
  auto sink = BigQuerySink::New(config());
  ASSERT_TRUE(sink.has_value());
  ASSERT_EQ((*sink)->PutData(0, row(1)), nullptr);
  // The repeated row goes out in the same batch as the first one, and the fake keeps one of them:
  // three puts, two stored rows.
  ASSERT_EQ((*sink)->PutData(0, row(1)), nullptr);
  ASSERT_EQ((*sink)->PutData(0, row(2)), nullptr);
  ASSERT_EQ((*sink)->OnDone(), nullptr);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["insertID"], MakeDocId(row(1)));
}

TEST_F(BigQuery, ExistingTablesAreKeptOrReplaced) {
  const char* old = R"([{"name":"legacy","type":"STRING"}])";
  fake.AddTable("test-project", "analytics", "usage", old);
  // The schema file differs from the table's own schema here, and the table must still be left as
  // it was.
  ASSERT_TRUE(BigQuerySink::New(config(false)).has_value());
  EXPECT_EQ(nlohmann::json::parse(fake.SchemaOf("test-project", "analytics", "usage")), nlohmann::json::parse(old));
  EXPECT_EQ(fake.TablesCreated(), 0);

  ASSERT_TRUE(BigQuerySink::New(config(true)).has_value());
  EXPECT_EQ(fake.TablesDeleted(), 1);
  EXPECT_EQ(nlohmann::json::parse(fake.SchemaOf("test-project", "analytics", "usage")), nlohmann::json::parse(kSchema));

  // The schema file must parse even when the table is kept.
  std::ofstream(schema) << R"([{"name":"x","type":"NOPE"}])";
  // New parses the file before it looks at the tables, so the unknown type is reported although
  // the existing table would have been kept.
  auto bad = BigQuerySink::New(config(false));
  ASSERT_FALSE(bad.has_value());
  auto rec = errors::asError(bad.error());
  EXPECT_EQ(rec->Op(), "NewBigQuerySink");
  EXPECT_EQ(rec->GetField("tableID").first, "usage");
  EXPECT_EQ(rec->GetField("schemaPath").first, schema);
}

TEST_F(BigQuery, FailedPutFailsLaterRowsAndTheFinish) {
  // The first insert call succeeds and the second and later ones answer 500. With retries off, one
  // failed call is enough to fail the batch.
  fake.FailInsertsFrom(2, 500);
  auto sink = BigQuerySink::New(config());
  ASSERT_TRUE(sink.has_value());
  for (int i = 0; i < 200; ++i) ASSERT_EQ((*sink)->PutData(0, row(i)), nullptr) << i;  // the 200th triggers the failing put
  auto e = (*sink)->PutData(0, row(200));
  ASSERT_NE(e, nullptr);
  EXPECT_NE(errors::message(e).find("failing on purpose"), std::string::npos);
  EXPECT_NE((*sink)->PutData(0, row(201)), nullptr);
  // Compares the error objects themselves: OnDone returns the stored failure. The buffer is empty
  // by then, so no further put can replace it.
  EXPECT_EQ((*sink)->OnDone(), e);
  EXPECT_EQ(stored().size(), 100u);
}

TEST_F(BigQuery, RetriesTransientFailures) {
  // Two failures followed by a success just fit into the three attempts of fast().
  fake.FailInsertsNext(2, 503);
  auto sink = BigQuerySink::New(config(false, true), fast());
  ASSERT_TRUE(sink.has_value());
  for (int i = 0; i < 10; ++i) ASSERT_EQ((*sink)->PutData(0, row(i)), nullptr);
  ASSERT_EQ((*sink)->OnDone(), nullptr);
  EXPECT_EQ(stored().size(), 10u);

  // Now each insert fails, so the attempts run out and the final error must list the three of them
  // by number.
  fake.FailInsertsFrom(1, 503);
  auto failing = BigQuerySink::New(config(false, true), fast());
  ASSERT_TRUE(failing.has_value());
  ASSERT_EQ((*failing)->PutData(0, row(1)), nullptr);
  auto e = (*failing)->OnDone();
  ASSERT_NE(e, nullptr);
  const std::string text = errors::message(e);
  for (const char* attempt : {"#1: ", "#2: ", "#3: "}) EXPECT_NE(text.find(attempt), std::string::npos) << text;
}

TEST_F(BigQuery, RejectedRowsFailTheBatchButValidRowsAreStored) {
  auto sink = BigQuerySink::New(config());
  ASSERT_TRUE(sink.has_value());
  ASSERT_EQ((*sink)->PutData(0, row(1)), nullptr);
  // This row has the wrong type for n and the next one lacks it. The error counts both, while the
  // valid row of the same batch is stored.
  ASSERT_EQ((*sink)->PutData(0, Row{{"n", Value("not a number")}}), nullptr);
  ASSERT_EQ((*sink)->PutData(0, Row{{"s", Value("no n")}}), nullptr);
  auto e = (*sink)->OnDone();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(errors::message(e).find("2 row insertions failed"), std::string::npos) << errors::message(e);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(BigQuery, CredentialsAndEndpoints) {
  // A key the service does not know: the signed assertion is refused.
  const std::string other = (dir / "other.json").string();
  // Same account and token address but a freshly generated key, so the signature does not match
  // the public key the fake holds.
  std::ofstream(other) << tests::fakes::ServiceAccountJson(kEmail, tests::fakes::MakeRsaKeyPair(1024).first, fake.TokenUri());
  auto cfg = config();
  cfg.credentialsFile = other;
  auto refused = BigQuerySink::New(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(errors::message(refused.error()).find("Invalid JWT Signature"), std::string::npos) << errors::message(refused.error());
  // The error text must not carry key material from the credentials file.
  EXPECT_EQ(errors::message(refused.error()).find("PRIVATE KEY"), std::string::npos);

  cfg = config();
  cfg.endpoint = "http://bigquery.example.com";  // a bearer token over plain HTTP to another host
  EXPECT_FALSE(BigQuerySink::New(cfg).has_value());

  // Without a file in the settings, GOOGLE_APPLICATION_CREDENTIALS names it.
  cfg = config();
  cfg.credentialsFile.clear();
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", creds.c_str(), 1);
  EXPECT_TRUE(BigQuerySink::New(cfg).has_value());
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");

  auto acct = bigquery::ServiceAccount::FromJson(R"({"type":"authorized_user","client_id":"x"})");
  ASSERT_FALSE(acct.has_value());
  EXPECT_NE(errors::message(acct.error()).find("unsupported credentials type"), std::string::npos);
}

TEST(BigQuerySchema, Parse) {
  EXPECT_TRUE(bigquery::Schema::Parse(kSchema).has_value());
  // In order: not an array, no name, an unknown type, a RECORD without fields, an unknown mode,
  // two names that differ in case alone, and text that is not JSON.
  for (const char* bad : {"{}", "[{\"type\":\"STRING\"}]", "[{\"name\":\"a\",\"type\":\"STRIN\"}]",
                          "[{\"name\":\"a\",\"type\":\"RECORD\"}]", "[{\"name\":\"a\",\"type\":\"STRING\",\"mode\":\"MANY\"}]",
                          "[{\"name\":\"a\",\"type\":\"STRING\"},{\"name\":\"A\",\"type\":\"STRING\"}]", "not json"})
    EXPECT_FALSE(bigquery::Schema::Parse(bad).has_value()) << bad;
}
