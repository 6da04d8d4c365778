/*
 * Exercises metadata exports from a definition's JSON text to the finished rows, and checks the
 * error text of definitions that are refused. The fixture gives a test its own directory and an
 * ExportDeps whose metadata reader is an in-memory map; a test sets the makers and resolvers it
 * needs before calling ProcessExportDef. The run tests pass parsed definitions, or handlers built
 * directly with MakeMetaExportHandler, to ExecuteMetadataExportDefs along with a callback that
 * lists a library's objects. Outcomes are then read from the rows a MemorySink kept or from the
 * returned error.
 */
#include "src/analytics/export_def.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "eth/common/testing.hpp"

#include "src/analytics/bigquery_sink.hpp"
#include "src/analytics/meta_export.hpp"
#include "src/analytics/workpool.hpp"
#include "src/fabric/fabric_reads.hpp"

using namespace vyn;
using namespace vyn::analytics;
namespace fs = std::filesystem;
using format::id::ID;

namespace {

// Only the last of the 20 bytes varies, so two IDs of one code differ exactly when n differs. That
// lets a test list objects as small numbers and still tell them apart.
ID makeId(format::id::Code code, uint8_t n) {
  eth::Bytes b(20, 0);
  b[19] = n;
  return format::id::NewID(code, b);
}

// Kept as text because definitions carry their IDs as JSON strings.
const std::string kTenant = makeId(format::id::Tenant, 1).String();
const std::string kSpace = makeId(format::id::QSpace, 2).String();

// Rows kept in memory, per sink.
class MemorySink final : public DataSink {
 public:
  // Pool workers may deliver rows at the same time, so the append is locked. The tests read rows
  // without the lock, which holds only because they do so after the run has returned.
  errors::Err PutData(int64_t, Row row) override {
    std::lock_guard lk(mu);
    rows.push_back(std::move(row));
    return nullptr;
  }
  // Counted rather than flagged, so a test can tell a sink finished once from one finished twice.
  errors::Err OnDone() override {
    ++done;
    return nullptr;
  }
  std::mutex mu;
  std::vector<Row> rows;
  int done = 0;
};

// Metadata held in a map: object text -> key -> JSON text; a missing key fails like an unreadable path.
class MapMeta final : public MetaDataLookup {
 public:
  // Values stay parallel to keys: a missing key adds an absent entry and the loop goes on, so err
  // ends up with the last failure. With only "price" stored as 3, the keys public/name and price
  // give {absent, "3"} and an error for public/name.
  MetaValues ReadMetaData(const ID&, const ID& object, const std::string&, const std::vector<std::string>& keys) override {
    MetaValues out;
    for (const auto& k : keys) {
      auto it = data.find(object.String() + "|" + k);
      if (it == data.end()) {
        out.values.emplace_back();
        out.err = errors::E("read meta", errors::K::NotExist, "path", k);
      } else {
        out.values.emplace_back(it->second);
      }
    }
    return out;
  }
  // The two levels are flattened into one key, object text, then "|", then the path. Values are
  // JSON text, so a string value carries its own quotes.
  std::map<std::string, std::string> data;
};

// Pastes extra just before the closing brace, so it must begin with a comma when not empty.
// Nothing is escaped: type, sink and extra have to be valid inside JSON as they are.
std::string defText(const std::string& type, const std::string& sink, const std::string& extra = "") {
  return R"({"export_type":")" + type + R"(","space_id":")" + kSpace + R"(","tenant_id":")" + kTenant + R"(","sink_type":")" +
         sink + "\"" + extra + "}";
}

class ExportDefs_ : public ::testing::Test {
 protected:
  // The process id and the test name together keep test processes running side by side out of each
  // other's directory. The remove_all clears what an earlier process with the same id may have
  // left behind.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("defs-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The reader is shared, not copied, so a test can fill meta->data later and the definitions
    // will see it.
    deps.meta = meta;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before its path is handed out for reading.
    std::ofstream((dir / name).string()) << text;
    return (dir / name).string();
  }
  // Returns a fixed text when the definition is accepted, so a failed expectation prints that
  // instead of reading an error that does not exist.
  std::string failText(const std::string& def) {
    auto r = ProcessExportDef(def, deps);
    return r ? std::string("(no error)") : errors::message(r.error());
  }

  fs::path dir;
  std::shared_ptr<MapMeta> meta = std::make_shared<MapMeta>();
  ExportDeps deps;
};

}  // namespace

TEST_F(ExportDefs_, ReadsDefinitionFilesInOrder) {
  const std::string metaDef = write(
      "meta.json", defText("meta_export", "nop", R"(,"export_fields":["public/name"],"export_ids":[")" +
                                                     makeId(format::id::QLib, 3).String() + "\"]"));
  const std::string fileDef = write("file.json", defText("meta_export", "file", R"(,"file_config":{"fileprefix":")" +
                                                                                    (dir / "x").string() +
                                                                                    R"(","compress":true},"export_fields":[],"export_ids":[])"));
  // Both definitions are metadata exports, so they land in metas in path order and events stays
  // empty.
  auto defs = ProcessTenantExportDefs(metaDef + "," + fileDef, deps);
  ASSERT_TRUE(defs.has_value()) << errors::message(defs.error());
  ASSERT_EQ(defs->metas.size(), 2u);
  EXPECT_TRUE(defs->events.empty());
  EXPECT_EQ(defs->metas[0].SinkType, "nop");
  EXPECT_EQ(defs->metas[1].SinkType, "file");
  EXPECT_EQ(defs->metas[0].TenantId.String(), kTenant);
  EXPECT_EQ(defs->metas[0].DefType, "meta_export");

  auto trailing = ProcessTenantExportDefs(metaDef + ",", deps);  // an empty last path
  // The first file is the same good one as above, yet the result is an error as a whole: there is
  // no partial list of definitions.
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(errors::message(trailing.error()).find("cannot open"), std::string::npos);
}

// The first two cases also show order: "x" is no valid ID, but the missing attribute is what gets
// reported. An attribute of the wrong type, such as the number 7 for tenant_id, counts as missing.
// Sink type names are case-sensitive, and event_export is unavailable here because deps has no
// maker for it. In the calc cases "a/b" is reported under its output name a_b, and size(name)
// fails at column 6, where name begins, because the field public/name is known to calcs as
// public_name.
TEST_F(ExportDefs_, DefinitionErrors) {
  struct Case {
    std::string def, want;
  } cases[] = {
      {R"({"export_type":"meta_export","space_id":"x","tenant_id":7,"sink_type":"nop"})",
       "tenant export def missing required attribute 'tenant_id'"},
      {R"({"space_id":"x","tenant_id":"x","sink_type":"nop"})", "tenant export def missing required attribute 'export_type'"},
      {defText("meta_export", "BigQuery"), "unknown or unsupported data sink type 'BigQuery'"},
      {defText("meta_export", "bigquery"), "'bigquery' sink type requires 'bigquery_config' configuration map"},
      {defText("meta_export", "bigquery", R"(,"bigquery_config":{"projectid":"p","datasetid":"d","schemapath":"s"})"),
       "tenant export def missing required attribute 'tableid'"},
      {defText("meta_export", "file"), "'file' sink type requires 'file_config' configuration map"},
      {defText("meta_export", "file", R"(,"file_config":{"compress":true})"), "tenant export def missing required attribute 'fileprefix'"},
      {defText("other_export", "nop"), "unknown or unsupported export type 'other_export'"},
      {defText("event_export", "nop"), "export type 'event_export' is not available"},
      {defText("meta_export", "nop", R"(,"export_fields":{"a":1},"export_ids":[])"),
       "invalid export definition - missing 'export_fields' or type is not []string"},
      {defText("meta_export", "nop", R"(,"export_fields":[])"), "invalid export definition - missing 'export_ids' or type is not []string"},
      {defText("meta_export", "nop", R"(,"export_fields":["price"],"export_ids":[],"export_calcs":{"price":"1"})"),
       "invalid field and calc definitions - redundant output field name: price"},
      {defText("meta_export", "nop", R"(,"export_fields":["price"],"export_ids":[],"export_calcs":{"a/b":3})"),
       "calc value for field 'a_b' is not a string"},
      {defText("meta_export", "nop", R"x(,"export_fields":["public/name"],"export_ids":[],"export_calcs":{"n":"size(name)"})x"),
       "got compile error for calc field 'n': ERROR: <input>:1:6: undeclared reference to 'name' (in container '')"},
      {"[1]", "not a JSON object"},
  };
  // Matched as a substring, since the full message may carry more than the part under test.
  for (const auto& c : cases) EXPECT_NE(failText(c.def).find(c.want), std::string::npos) << c.def << "\n" << failText(c.def);
}

// The variable is cleared before parsing, so the check at the end shows that a credentials path in
// the definition reaches the sink only through its settings and not through the process
// environment.
TEST_F(ExportDefs_, BigQuerySettingsAndCredentials) {
  BigQuerySinkConfig got;
  // Copies out the settings the parser passes, which lets the test inspect them without any
  // BigQuery service.
  deps.makeBigQuerySink = [&](const BigQuerySinkConfig& c) -> errors::Result<std::shared_ptr<DataSink>> {
    got = c;
    return std::make_shared<MemorySink>();
  };
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  auto def = ProcessExportDef(
      defText("meta_export", "bigquery",
              R"(,"bigquery_config":{"credentials":"/secret/sa.json","projectid":"p","datasetid":"d","tableid":"t",)"
              R"("schemapath":"s.json","mode":"REPLACE","retry":true},"export_fields":[],"export_ids":[])"),
      deps);
  ASSERT_TRUE(def.has_value()) << errors::message(def.error());
  EXPECT_EQ(got.credentialsFile, "/secret/sa.json");
  EXPECT_EQ(got.projectId, "p");
  EXPECT_EQ(got.tableId, "t");
  // The definition says "REPLACE" in capitals, so the mode is matched without regard to case,
  // unlike the sink type.
  EXPECT_TRUE(got.replace);
  EXPECT_TRUE(got.retry);
  EXPECT_EQ(std::getenv("GOOGLE_APPLICATION_CREDENTIALS"), nullptr);  // not leaked to later clients
}

TEST_F(ExportDefs_, UsageExportNeedsAUsageLibrary) {
  // An empty ID is a successful answer from the resolver, so the parser itself has to turn it into
  // an error, naming the space first and then the tenant.
  deps.usageLibrary = [](const ID&, const ID&) -> errors::Result<ID> { return ID(); };
  EXPECT_NE(failText(defText("usage_export", "nop")).find("usage export is specified but tenant has no current usage library: " +
                                                           kSpace + ", " + kTenant),
            std::string::npos);
  const ID lib = makeId(format::id::QLib, 9);
  ID seen;
  deps.usageLibrary = [&](const ID&, const ID&) -> errors::Result<ID> { return lib; };
  deps.makeUsageHandler = [&](const nlohmann::json&, std::shared_ptr<DataSink>, std::shared_ptr<UsageDataLookup>,
                              const ID& l) -> errors::Result<std::shared_ptr<ExportHandler>> {
    seen = l;
    // Failing here is deliberate: the library has already been recorded, so the test needs no
    // working handler and ignores the result of the parse.
    return std::unexpected(errors::E("made", errors::K::Invalid));
  };
  (void)ProcessExportDef(defText("usage_export", "nop"), deps);
  EXPECT_EQ(seen, lib);
}

TEST_F(ExportDefs_, MetadataExportRowsAndComputedFields) {
  const ID lib = makeId(format::id::QLib, 3);
  const ID q1 = makeId(format::id::Q, 4), q2 = makeId(format::id::Q, 5), q3 = makeId(format::id::Q, 6);
  // Three situations: q1 has both values, q2 has a price that is JSON null, and q3 has no
  // public/name at all. The prices of q1 and q3 also differ in form, a quoted string and a bare
  // number.
  meta->data = {{q1.String() + "|public/name", "\"Clip\""}, {q1.String() + "|price", "\"12.50\""},
                {q2.String() + "|public/name", "\"Other\""}, {q2.String() + "|price", "null"},
                {q3.String() + "|price", "3"}};
  auto sinkA = std::make_shared<MemorySink>(), sinkB = std::make_shared<MemorySink>();
  // The fields are listed by path, but the calc uses public_name: a slash becomes an underscore in
  // output names and in calc variables.
  const std::string extra = R"(,"export_fields":["public/name","price"],"export_ids":[")" + lib.String() +
                            R"x("],"export_calcs":{"price_num":"parseRat(price)","label":"public_name + '!'"})x";
  auto a = MakeMetaExportHandler(nlohmann::json::parse(defText("meta_export", "nop", extra)), sinkA, meta);
  auto b = MakeMetaExportHandler(nlohmann::json::parse(defText("meta_export", "nop", extra)), sinkB, meta);
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::vector<TenantExportDef> defs(2);
  defs[0].DataHandler = *a;
  defs[1].DataHandler = *b;
  // Lists the objects for the target library. The expectation inside checks that the handlers'
  // export_ids arrive here unchanged.
  auto err = ExecuteMetadataExportDefs(defs, [&](const ID& l) -> errors::Result<std::vector<ID>> {
    EXPECT_EQ(l, lib);
    return std::vector<ID>{q1, q2, q3};
  });
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(sinkA->done, 1);
  EXPECT_EQ(sinkB->done, 1);
  ASSERT_EQ(sinkA->rows.size(), 3u);
  ASSERT_EQ(sinkB->rows.size(), 3u);  // each definition to its own sink
  std::map<std::string, Row> byQid;
  // Rows are looked up by object because their order depends on the workers, not on the order of
  // the list.
  for (auto& r : sinkA->rows) byQid[*r["qid"].text()] = r;

  Row& r1 = byQid[q1.String()];
  // Fields hold the value's JSON text, so the quotes are part of it.
  EXPECT_EQ(*r1["public_name"].text(), "\"Clip\"");
  EXPECT_EQ(*r1["price"].text(), "\"12.50\"");
  // parseRat takes the quoted text "12.50" and yields the number 12.5.
  EXPECT_EQ(*r1["price_num"].getIf<double>(), 12.5);
  // The calc works on the same JSON text, so the exclamation mark comes after the closing quote.
  EXPECT_EQ(*r1["label"].text(), "\"Clip\"!");
  EXPECT_EQ(*r1["libid"].text(), lib.String());
  EXPECT_TRUE(r1["ts_millis"].is<uint64_t>());
  EXPECT_FALSE(r1.contains("errors"));

  Row& r2 = byQid[q2.String()];  // price is JSON null: no price field, and its calc fails
  EXPECT_FALSE(r2.contains("price"));
  EXPECT_FALSE(r2.contains("price_num"));
  // The calcs are independent: price_num failed for this object, but label is still computed.
  EXPECT_EQ(*r2["label"].text(), "\"Other\"!");

  Row& r3 = byQid[q3.String()];  // public/name cannot be read
  EXPECT_NE(r3["errors"].text()->find("ERROR: "), std::string::npos);
  EXPECT_FALSE(r3.contains("public_name"));
  // An unreadable field costs only what depends on it. The label needs public_name and is left
  // out, while price_num is computed from the bare 3.
  EXPECT_EQ(*r3["price_num"].getIf<double>(), 3.0);
  EXPECT_FALSE(r3.contains("label"));

  // Only libraries can be targets.
  auto c = MakeMetaExportHandler(
      nlohmann::json::parse(defText("meta_export", "nop", R"(,"export_fields":[],"export_ids":[")" + q1.String() + "\"]")),
      sinkA, meta);
  // The target's kind is not checked when the handler is made; an object ID is refused only when
  // the export runs.
  ASSERT_TRUE(c.has_value());
  std::vector<TenantExportDef> bad(1);
  bad[0].DataHandler = *c;
  auto e = ExecuteMetadataExportDefs(bad, [](const ID&) -> errors::Result<std::vector<ID>> { return std::vector<ID>{}; });
  ASSERT_NE(e, nullptr);
  EXPECT_NE(errors::message(e).find("only library ID's are (currently) supported for export: " + q1.String()), std::string::npos);
}

// Rows that cannot be written fail the metadata export with their cause; a content node that stops
// answering, or cannot be reached, ends it with the object it was asked for, and the objects still queued
// are not tried.
TEST_F(ExportDefs_, MetadataExportFailuresAreErrorsWithTheirCause) {
  const ID lib = makeId(format::id::QLib, 3);
  const ID q1 = makeId(format::id::Q, 4), q2 = makeId(format::id::Q, 5);
  meta->data = {{q1.String() + "|public/name", "\"Clip\""}, {q2.String() + "|public/name", "\"Other\""}};
  // The parent folder is never created, so opening the output file must fail.
  const std::string unwritable = (dir / "no-such-folder" / "meta").string();
  auto def = ProcessExportDef(defText("meta_export", "file",
                                      R"(,"file_config":{"fileprefix":")" + unwritable +
                                          R"("},"export_fields":["public/name"],"export_ids":[")" + lib.String() + "\"]"),
                              deps);
  // An unwritable prefix does not stop the definition from being parsed. The failure appears when
  // rows are written.
  ASSERT_TRUE(def.has_value()) << errors::message(def.error());
  auto objects = [&](const ID&) -> errors::Result<std::vector<ID>> { return std::vector<ID>{q1, q2}; };
  auto e = ExecuteMetadataExportDefs({*def}, objects);
  ASSERT_NE(e, nullptr) << "rows that were not written are a failed export";
  const std::string text = errors::message(e);
  // Both objects are counted, so a failed write does not keep the remaining objects from being
  // tried. An unreachable node, tested below, does.
  EXPECT_NE(text.find("2 of 2 objects could not be exported"), std::string::npos) << text;
  EXPECT_NE(text.find(unwritable), std::string::npos) << "the cause names the file: " << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;

  // A node that stops answering, or that refuses connections: one object is asked, the rest given up, and the
  // run fails naming the node and the object.
  struct OutOfReach final : MetaDataLookup {
    // Supplies the case's failure. It is given the first key only, so the definition must list at
    // least one field.
    std::function<errors::Err(const ID& lib, const ID& obj, const std::string& key)> read;
    std::atomic<int> asked{0};
    MetaValues ReadMetaData(const ID& lib, const ID& obj, const std::string&, const std::vector<std::string>& keys) override {
      ++asked;
      MetaValues out;
      // Leaves all values absent, as when a node gives no answer for any key.
      out.values.resize(keys.size());
      out.err = read(lib, obj, keys.front());
      return out;
    }
  };
  // Nothing listens on a port that was just found free, so a connection to it is refused.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(eth::testing::freePort());
  struct Case {
    const char* name;
    std::string node;  // what the error names
    std::function<errors::Err(const ID&, const ID&, const std::string&)> read;
  };
  const Case cases[] = {
      {"silent", "127.0.0.1:9",
       [](const ID&, const ID&, const std::string&) -> errors::Err {
         // The timeout is returned at once, so the test checks how it is handled without waiting
         // for one.
         return errors::E("Get", errors::K::Timeout, "url", "http://127.0.0.1:9/qlibs/x/q/y/meta/public/name", "reason",
                          "no answer for 3 s - given up");
       }},
      {"refusing connections", refusing,
       [&](const ID& l, const ID& o, const std::string& key) -> errors::Err {
         // Goes through the real fabric call, so the error has the form that a refused connection
         // actually produces.
         auto v = fabric::GetContentMetaFromFabric(l, o, refusing, key, "", nullptr);
         return v ? nullptr : v.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<OutOfReach>();
    node->read = c.read;
    auto sink = std::make_shared<MemorySink>();
    auto h = MakeMetaExportHandler(nlohmann::json::parse(defText("meta_export", "nop",
                                                                 R"(,"export_fields":["public/name"],"export_ids":[")" +
                                                                     lib.String() + "\"]")),
                                   sink, node);
    ASSERT_TRUE(h.has_value());
    std::vector<TenantExportDef> defs(1);
    defs[0].DataHandler = *h;
    const int saved = MaxWorkerPool.exchange(2);  // one worker: the objects are asked one after the other
    std::vector<ID> many;
    for (uint8_t i = 10; i < 40; ++i) many.push_back(makeId(format::id::Q, i));
    auto gaveUp = ExecuteMetadataExportDefs(defs, [&](const ID&) -> errors::Result<std::vector<ID>> { return many; });
    // The pool size is a global shared with other tests. It is restored before the first ASSERT,
    // which could leave the test early.
    MaxWorkerPool = saved;
    ASSERT_NE(gaveUp, nullptr);
    const std::string why = errors::message(gaveUp);
    EXPECT_NE(why.find(c.node), std::string::npos) << why;
    EXPECT_NE(why.find(many.front().String()), std::string::npos) << "names the object: " << why;
    // One request for 30 queued objects. With a single worker that one is the first of the list,
    // which is why the error must name many.front().
    EXPECT_EQ(node->asked.load(), 1);
    EXPECT_TRUE(sink->rows.empty()) << "no row of errors for an object the node did not answer about";
  }
}
