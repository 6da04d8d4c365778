// The usage export's record processing, and its handler over a usage reader held in memory.
#include "src/analytics/usage_export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eth/common/keccak.hpp"
#include "src/analytics/event_processor.hpp"
#include "src/analytics/fabric_readers.hpp"
#include "src/format/authtoken/test_tokens.hpp"
#include "src/util/encoding/encoding.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/fakes/geo_fake.hpp"

namespace vyn::analytics {
namespace {

namespace id = format::id;
namespace at = format::authtoken;

std::string text(const errors::Err& e) { return e ? errors::NoTraceText(e) : "<none>"; }

// A content ID made from twenty equal bytes. Its text starts with "iq__", which the URL cases
// below depend on.
const std::string kQid = id::NewID(id::Q, eth::Bytes(20, 0x44)).String();

// Compares the whole row with the expected columns, so a column too many fails as well as a
// missing one.
TEST(UsageRecord, PlayoutDetailsFromTheUrl) {
  struct Case {
    std::string url;
    Row want;  // the playout fields
  };
  const std::string base = "https://host/qlibs/ilib1/q/hq__1/";
  // Together the cases cover a URL that is one piece short, a numbered segment, a segment whose
  // name is no number, an empty DRM piece that must not shift the later ones, and a URL without a
  // playout part.
  const std::vector<Case> cases = {
      {base + "rep/playout/default/hls-clear/video/720p", {}},  // six pieces: nothing
      {base + "rep/playout/default/hls-clear/video/720p/12.m4s",
       {{"playout_offering_id", Value("default")}, {"playout_drm", Value("hls-clear")}, {"playout_track", Value("video")},
        {"playout_format", Value("720p")}, {"playout_segment_num", Value(int64_t(12))}}},
      {base + "rep/playout/default/hls-clear/video/720p/init.m4s",
       {{"playout_offering_id", Value("default")}, {"playout_drm", Value("hls-clear")}, {"playout_track", Value("video")},
        {"playout_format", Value("720p")}}},
      {base + "rep/playout/default//audio/stereo/7",
       {{"playout_offering_id", Value("default")}, {"playout_track", Value("audio")}, {"playout_format", Value("stereo")},
        {"playout_segment_num", Value(int64_t(7))}}},
      {base + "meta/public", {}},
  };
  for (const auto& c : cases) {
    Row row{{"url", Value(c.url)}};
    ProcessUrl(row);
    // The input field is removed because the expected rows list only what ProcessUrl adds.
    row.erase("url");
    EXPECT_EQ(row, c.want) << c.url;
  }
}

// Walks through the order of the sources: "id" wins over "hash", and a source that cannot be used
// gives way to the next.
TEST(UsageRecord, ContentIdFromIdHashOrUrl) {
  const std::string hash = "hq__8xq2vB3t4ZcP5W7yK9mLhN6jR2sD1fG3hJ5kL7zX9cV2bN4m";
  auto parsed = format::hash::FromString(hash);
  // The expected ID comes from the parser itself. If the hash did not parse, the placeholder would
  // match no ID and the case would fail.
  const std::string hashQid = parsed && *parsed ? (*parsed)->ID.String() : "<unparsed>";
  struct Case {
    Row in;
    std::string want;  // "" for no qid
  };
  const std::vector<Case> cases = {
      {{{"id", Value(kQid)}, {"hash", Value(hash)}}, kQid},
      {{{"id", Value("iq__")}, {"hash", Value(hash)}}, hashQid},  // four characters fall through
      {{{"id", Value("xyzw123")}, {"url", Value("/qlibs/ilib1/q/" + kQid + "/meta")}}, kQid},
      {{{"url", Value("/qlibs/ilib1/q/" + kQid)}}, ""},  // the closing "/" is required
      {{{"hash", Value("not a hash")}}, ""},
      {{{"id", Value(7)}}, ""},
  };
  for (const auto& c : cases) {
    // Works on a copy, because ExtractQid changes the row and the case is printed afterwards.
    Row row = c.in;
    ExtractQid(row);
    // Holds for every case, including an "id" that is a number or has an unknown prefix.
    EXPECT_FALSE(row.contains("id"));
    if (c.want.empty()) EXPECT_FALSE(row.contains("qid")) << PlainText(Value(c.in));
    else EXPECT_EQ(PlainText(row["qid"]), c.want) << PlainText(Value(c.in));
  }
}

TEST(UsageRecord, SessionIdOfTheClient) {
  // Computes the expected value on its own: the first 20 of the 32 digest bytes, in Base58.
  auto sid = [](std::string_view in) {
    const auto d = eth::keccak256(in);
    return util::encoding::Base58Encode(util::encoding::BytesView(d.data(), 20));
  };
  // A row with none of the session fields still gets an ID, that of the empty text.
  Row none;
  ProcSessionId({"client_ip", "user_agent"}, none);
  EXPECT_EQ(*none["sessionID"].text(), sid(""));
  Row row{{"client_ip", Value("203.0.113.9")}, {"user_agent", Value("UA")}, {"n", Value(5)}};
  ProcSessionId({"client_ip", "n", "user_agent"}, row);  // a field that is not a text adds nothing
  // The two texts are hashed directly one after the other, with no separator.
  EXPECT_EQ(*row["sessionID"].text(), sid("203.0.113.9UA"));
}

// Covers two kinds of token, one of which embeds another, as well as an undecodable and an empty
// one.
TEST(UsageRecord, TokenIdentity) {
  auto sc = at::testing::stateChannel();
  auto client = at::testing::validToken(at::Types.Client(), at::Formats.Json());
  struct Case {
    std::string token;
    std::string addr;  // "" for none
    uint64_t iat = 0;
  };
  const std::vector<Case> cases = {
      {*sc->Encode(), "0x" + std::string(40, 'a'), 1'700'000'000},
      {*client->Encode(), "0x" + std::string(40, 'a'), 1'700'000'000},  // subject and time of the embedded token
  };
  // Twice over: the second pass gets the outcomes of tokens seen before.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      Row row{{"token", Value(c.token)}};
      ProcToken(row);
      EXPECT_EQ(*row["token"].text(), "[PROCESSED]");
      // PlainText turns texts and numbers alike into text, so the address and the time are
      // compared in the same way.
      EXPECT_EQ(PlainText(row["auth_addr"]), c.addr);
      EXPECT_EQ(PlainText(row["auth_iat"]), std::to_string(c.iat));
    }
    // A long text that does not decode. It is also tried in both passes, so the kept outcome of a
    // failure is checked too.
    Row bad{{"token", Value("abcdefgh" + std::string(300, 'x'))}};
    ProcToken(bad);
    const std::string t = *bad["token"].text();
    EXPECT_EQ(t.rfind("[ERROR: ", 0), 0u) << t;
    // The nine characters of the frame plus at most 100 of the message, 109 in all.
    EXPECT_LE(t.size(), std::string("[ERROR: ]").size() + 100);
    EXPECT_FALSE(bad.contains("auth_addr"));
  }
  // An empty token is left as it is and does not become an error text.
  Row empty{{"token", Value("")}};
  ProcToken(empty);
  EXPECT_EQ(*empty["token"].text(), "");
}

// Usage records held in memory by part hash.
class MemUsage final : public UsageDataLookup {
 public:
  // Passes the rows on in order and stops at the first error, which it returns. Each call gets a
  // copy, so the stored records stay unchanged for a later event.
  errors::Err GetUsageData(const eth::Address&, const eth::Address& partition, const std::string& partHash,
                           const std::function<errors::Err(Row)>& onRow) override {
    seen.push_back(partition);
    // Indexing adds an empty entry for an unknown hash, which therefore gives no rows and no
    // error.
    for (const auto& r : parts[partHash])
      if (auto e = onRow(r)) return e;
    return nullptr;
  }
  std::map<std::string, std::vector<Row>> parts;
  // The partitions asked for, in call order, to check which address the handler passes.
  std::vector<eth::Address> seen;
};

// Keeps what the handler delivers: times[i] belongs to rows[i], as both are appended under the
// same lock. The test reads them without the lock after HandleEvent has returned.
class CollectSink final : public DataSink {
 public:
  errors::Err PutData(int64_t ts, Row row) override {
    std::lock_guard lk(mu);
    times.push_back(ts);
    rows.push_back(std::move(row));
    return nullptr;
  }
  errors::Err OnDone() override { return nullptr; }
  std::mutex mu;
  std::vector<int64_t> times;
  std::vector<Row> rows;
};

// Builds an event with the members that HandleEvent reads. Without a hash, "Data" is an empty map,
// which leads to the error about the missing 'objectHash'.
Map commitEvent(const eth::Address& obj, std::optional<std::string> hash, uint64_t block) {
  Map data;
  if (hash) data["objectHash"] = Value(*hash);
  return Map{{"Data", Value(std::move(data))}, {"Address", Value(eth::toChecksumHex(obj))}, {"BlockNumber", Value(block)},
             {"EventName", Value("CommitPending")}};
}

TEST(UsageHandler, RowsOfACommittedPart) {
  tests::fakes::GeoFake geo("key");
  ASSERT_TRUE(geo.Start());
  // The coordinates have ten decimals on purpose: the row is expected to hold them rounded to
  // nine, 37.751 and -0.123456789.
  geo.Set("198.51.100.7", {"NA", "North America", "US", "United States", "CA", "California", "San Francisco", "94107",
                           37.7510000004, -0.1234567891});
  // Twenty bytes, the length of an address, which MakeUsageExportHandler requires of a library ID.
  const id::ID lib = id::NewID(id::QLib, eth::Bytes(20, 0x0b));
  const eth::Address libAddr = eth::BytesToAddress(lib.Bytes()), obj = eth::BytesToAddress(eth::Bytes(20, 0x0c));
  auto usage = std::make_shared<MemUsage>();
  // The first record has a byte count of exactly 2^63, which must become 0. The second has the
  // largest count that is kept and lacks the address, user agent and ID, so the optional steps
  // must cope without them.
  usage->parts["hq__v1"] = {
      Row{{"start_time", Value(uint64_t(1'709'640'000'000))}, {"client_ip", Value("198.51.100.7")},
          {"bytes_len", Value(uint64_t(1) << 63)}, {"id", Value(kQid)},
          {"user_agent", Value("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36")}},
      Row{{"start_time", Value(uint64_t(1'709'640'000'500))}, {"bytes_len", Value((uint64_t(1) << 63) - 1)}},
  };
  // A good record comes before the one with a text as start time, to show how far the event gets.
  usage->parts["hq__bad"] = {Row{{"start_time", Value(uint64_t(1))}}, Row{{"start_time", Value("soon")}}};
  auto sink = std::make_shared<CollectSink>();
  // The text is put together at run time because the endpoint is known only once the service has
  // started. No "input_field" is given, so the default "client_ip" applies.
  const std::string def = R"({"ip_config": {"geo_service": {"type": "ipstack", "ipstack": {"api_key": "key", "endpoint": ")" +
                          geo.Endpoint() + R"("}}, "output_fields": ["country_code", "latitude", "longitude"]},
      "ua_output_fields": ["ua_browser_name", "nothing"]})";
  auto h = MakeUsageExportHandler(nlohmann::json::parse(def), sink, usage, lib);
  ASSERT_TRUE(h) << text(h.error());
  // The single event reference has an empty second member.
  EXPECT_EQ((*h)->GetEventRefs(), (std::vector<EventRef>{{"CommitPending", ""}}));
  EXPECT_TRUE((*h)->FilterLibrary(libAddr));
  // The object's own address is not the library's, so its events are not accepted as library
  // events.
  EXPECT_FALSE((*h)->FilterLibrary(obj));

  BlockTimeMap times;
  tests::chainsim::SimChain chain(1);
  auto clientPtr = *chain.Maker()();  // not used by this handler
  auto& client = *clientPtr;
  Map ev = commitEvent(obj, "hq__v1", 42);
  ASSERT_EQ((*h)->HandleEvent(client, libAddr, ev, times), nullptr);
  // Stops the test on a wrong count, since the lines below index into the rows.
  ASSERT_EQ(sink->rows.size(), 2u);
  Row& r = sink->rows[0];
  EXPECT_EQ(sink->times[0], 1'709'640'000'000);
  EXPECT_EQ(PlainText(r["ts_millis"]), "1709640000000");
  EXPECT_EQ(PlainText(r["block_number"]), "42");
  EXPECT_EQ(PlainText(r["bytes_len"]), "0");
  EXPECT_EQ(PlainText(sink->rows[1]["bytes_len"]), std::to_string((uint64_t(1) << 63) - 1));
  EXPECT_EQ(PlainText(r["qid"]), kQid);
  EXPECT_FALSE(r.contains("id"));
  EXPECT_EQ(PlainText(r["ip_country_code"]), "US");
  // Compared exactly, with no tolerance, because the rounded value must be the double nearest to
  // 37.751.
  EXPECT_EQ(*r["ip_latitude"].getIf<double>(), 37.751);
  EXPECT_EQ(*r["ip_longitude"].getIf<double>(), -0.123456789);
  // The service knows the city, but "output_fields" does not ask for it.
  EXPECT_FALSE(r.contains("ip_city"));
  EXPECT_EQ(PlainText(r["ua_browser_name"]), "Chrome");
  // The configured list replaces the default user-agent fields and is not added to them.
  EXPECT_FALSE(r.contains("ua_os_name"));
  EXPECT_TRUE(r.contains("sessionID"));
  // One event asks for one partition, that of the committed object and not of the library.
  EXPECT_EQ(usage->seen, std::vector<eth::Address>{obj});

  // A record without a numeric start time fails the event after the rows before it.
  Map bad = commitEvent(obj, "hq__bad", 43);
  EXPECT_NE(text((*h)->HandleEvent(client, libAddr, bad, times)).find("expected 'start_time' field with type uint64"),
            std::string::npos);
  // Two rows from the first event and one from the bad part, whose first record was delivered
  // before the second failed.
  EXPECT_EQ(sink->rows.size(), 3u);
  Map noHash = commitEvent(obj, std::nullopt, 44);
  EXPECT_NE(text((*h)->HandleEvent(client, libAddr, noHash, times)).find("invalid event - must contain 'objectHash' field"),
            std::string::npos);
}

// Each definition must be refused with a message that names its cause. None of them gets as far as
// a location query.
TEST(UsageHandler, DefinitionErrors) {
  const id::ID lib = id::NewID(id::QLib, eth::Bytes(20, 0x0b));
  auto usage = std::make_shared<MemUsage>();
  struct Case {
    std::string def, want;
  };
  // The first two fail while the configuration is read. The unknown type passes that stage and
  // fails when the lookup is made, so its message comes without the "failed to load" text. A
  // numeric access key is treated like a missing one.
  const std::vector<Case> cases = {
      {R"({"ip_config": {}})", "no 'geo_service' config found"},
      {R"({"ip_config": {"geo_service": {"cache": 5}}})", "failed to load 'geo_service' config: "},
      {R"({"ip_config": {"geo_service": {"type": "carrier pigeon"}}})", "read location lookup type"},
      {R"({"ipstack_config": {"access_key": 5}})", "when 'ipstack_config' is configured, 'access_key' is required"},
  };
  for (const auto& c : cases) {
    auto h = MakeUsageExportHandler(nlohmann::json::parse(c.def), std::make_shared<CollectSink>(), usage, lib);
    // Must stop the test on failure, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(h) << c.def;
    EXPECT_NE(text(h.error()).find(c.want), std::string::npos) << text(h.error());
  }
}

// The input has one JSON object per line, and "_cxt_key" holds a colon, an address, a colon and a
// number, which together form the map key.
TEST(ContextData, PartsDecodeByKey) {
  const std::string user = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  auto set = UnmarshalContextData(R"({"_cxt_key":":)" + user + R"(:17","ip":"a"})" "\n"
                                  R"({"_cxt_key":":0x1f:18","ip":"b"})" "\n"
                                  R"({"_cxt_key":":)" + user + R"(:17","ip":"c"})" "\n");
  ASSERT_TRUE(set) << text(set.error());
  // Three lines but two entries, since the first and the last have the same key.
  ASSERT_EQ(set->size(), 2u);
  auto a = set->at(ethutils::ContextKey{eth::HexToAddress(user), 17});
  EXPECT_EQ(a, (std::map<std::string, std::string>{{"_cxt_key", ""}, {"ip", "c"}}));  // the later line wins
  // A short address is filled up on the left, so "0x1f" equals the address made from the single
  // byte 0x1f.
  EXPECT_EQ(set->at(ethutils::ContextKey{eth::BytesToAddress(eth::Bytes{0x1f}), 18}).at("ip"), "b");

  auto noKey = UnmarshalContextData(R"({"ip":"a"})" "\n");
  ASSERT_FALSE(noKey);
  // The message shows the line as decimal byte values: 123 is the opening brace and 34 the
  // quotation mark.
  EXPECT_NE(text(noKey.error()).find("read context data without key: [123 34"), std::string::npos) << text(noKey.error());
  // A member that is not a text makes the whole input fail, and so does a key without its leading
  // colon on the next line.
  EXPECT_FALSE(UnmarshalContextData(R"({"_cxt_key":":0x1:2","n":3})" "\n"));
  EXPECT_FALSE(UnmarshalContextData(R"({"_cxt_key":"0x1:2"})" "\n"));
  // Empty input is a valid set with no entries, not an error.
  auto empty = UnmarshalContextData("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace vyn::analytics
