/*
 * Checks the usage record from the calls that fill it to the forms it is written in and read back
 * from. Records are filled through the builders or by setting fields directly, then compared on
 * exact counts, on the content ID that wins, on the log row's layout and on the JSON text.
 * Decoding runs the same members through JSON text and through a decoded map, because the two
 * differ in how they treat numbers. The tests share just two content IDs and two helpers that wrap
 * an ID in a hash or a write token, so they can run in any order.
 */
#include "src/fabric/usage_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eth/common/testing.hpp"

namespace vyn::fabric {
namespace {

namespace id = format::id;
namespace hash = format::hash;
using namespace std::chrono_literals;

// Two content IDs with different bytes, so that an assertion can tell which of several conflicting
// texts supplied the result.
const id::ID kQ1 = id::NewID(id::Q, eth::Bytes(20, 0x11));
const id::ID kQ2 = id::NewID(id::Q, eth::Bytes(20, 0x22));

// Gives the text of a content hash that carries `qid`, which lets a test expect that ID back after
// parsing.
std::string contentHash(const id::ID& qid) {
  hash::Hash h;
  h.Type = {hash::Q, hash::Unencrypted};
  h.Digest = eth::Bytes(32, 0x5a);
  h.Size = 1234;
  h.ID = qid;
  return h.String();
}

// Gives the text of a write token that carries `qid`. The code is a parameter so that a test can
// build a token of a refused kind that is otherwise filled the same way.
std::string writeToken(const id::ID& qid, format::token::Code code) {
  format::token::Token t;
  t.Code = code;
  t.Bytes = eth::Bytes(16, 0x33);
  t.QID = qid;
  t.NID = id::NewID(id::QNode, eth::Bytes(20, 0x44));
  return t.String();
}

TEST(UsageRecord, EndClampsBytes) {
  struct Case {
    int64_t out, sent;
    uint64_t wantOut, wantSent;
  };
  // Bytes out are clamped first, and a zero for bytes sent then takes the clamped value: -5/0
  // gives 0 and 0, 10/0 gives 10 and 10. A non-zero bytes sent stands by itself, so -5/3 keeps 3
  // although nothing went out.
  for (auto c : {Case{-5, 0, 0, 0}, Case{10, 0, 10, 10}, Case{10, 7, 10, 7}, Case{-5, 3, 0, 3}}) {
    UsageRecord r;
    r.StartTime = 1000;
    r.End(utc::UTC::UnixMilli(1750), 200, 12, c.out, c.sent);
    EXPECT_EQ(r.BytesOut, c.wantOut) << c.out << "/" << c.sent;
    EXPECT_EQ(r.BytesSent, c.wantSent) << c.out << "/" << c.sent;
    EXPECT_EQ(r.BytesIn, 12u);
    EXPECT_EQ(r.EndTime, 1750);
    EXPECT_EQ(r.Duration, 750);
    EXPECT_EQ(r.StatusCode, 200);
  }
}

TEST(UsageRecord, ServingStepsCount) {
  RecRepAv av;
  // An initialisation segment adds to the segment count and gives its bitrate; its 4 s, its
  // watermark and its "hls" must leave no trace.
  av.Add({.Init = true, .Type = "video", .Duration = 4s, .Bitrate = 800, .Watermark = "text", .PlayoutFmt = "hls"});
  EXPECT_EQ(av, (RecRepAv{.SegmentsCount = 1, .Bitrate = 800}));
  // The duration is cut, not rounded, to 2000 ms, and a zero bitrate leaves the 800 from before.
  // This is the first step to set a playout format, so the "hls" of the next step does not replace
  // "dash".
  av.Add({.Type = "video", .Duration = 2'000'999'999ns, .Bitrate = 0, .Watermark = "overlay", .PlayoutFmt = "dash"});
  av.Add({.Type = "video", .Duration = 1s, .Watermark = "dyn_text", .PlayoutFmt = "hls"});
  // An unknown watermark kind raises none of the three counters, yet the segment and its second
  // still count. The total below is 2000 + 1000 + 1000 = 4000 ms.
  av.Add({.Type = "video", .Duration = 1s, .Watermark = "other"});
  EXPECT_EQ(av, (RecRepAv{.SegmentsCount = 4, .DynWmk = 1, .OvrWmk = 1, .Duration = 4000, .Bitrate = 800,
                          .PlayoutFmt = "dash"}));

  UsageRecord r;
  // A type that is neither audio nor video still makes "rep" present and sets the previous-form
  // flag, while both halves stay at zero.
  r.ServeAV({.Type = "subtitles", .Duration = 1s});
  ASSERT_TRUE(r.Rep);
  EXPECT_TRUE(r.IsPrev());
  EXPECT_EQ(*r.Rep, RecRep{});
  r.ServeAV({.Type = "audio", .Duration = 1500ms}).ServeAV({.Type = "video", .Duration = 2s});
  EXPECT_EQ(r.Audio(), 1500ms);
  EXPECT_EQ(r.Video(), 2s);
  // One call with a null error and one with a real error add up to 1, not 2.
  r.AddRepLink(nullptr).AddRepLink(errors::Str("no link"));
  EXPECT_EQ(r.Rep->LinksCount, 1);
}

TEST(UsageRecord, BuildersMakeSubRecordsPresent) {
  UsageRecord r;
  EXPECT_FALSE(r.IsPrev());
  // Files in accumulate (2 + 3 = 5) and leave the previous-form flag alone; files out, below,
  // switch it on.
  r.AddFilesIn(2).AddFilesIn(3);
  EXPECT_FALSE(r.IsPrev());
  EXPECT_EQ(r.Files->IngestOpCount, 5);
  r.AddFilesOut(4);
  EXPECT_TRUE(r.IsPrev());
  EXPECT_EQ(r.Files->ServedFilesCount, 4);
  // Unlike the file counts, this one is replaced by each call: 9 remains, not 16.
  r.SetPartRead(7).SetPartRead(9);
  EXPECT_EQ(r.Part->ReadPartsCount, 9);
  r.SetThumbnail(true, false);
  EXPECT_EQ(*r.Thumbnail, (RecRepThumbnail{true, false}));
  const id::ID node = id::NewID(id::QNode, eth::Bytes(20, 1));
  r.SetPartStore(node, "hqp_x", "get", "");
  EXPECT_EQ(*r.PartStore, (RecPartStore{node.String(), "hqp_x", "get", ""}));
  TranscodingOp op{.Type = "abr", .DestCount = 2};
  // Operations are appended without merging, so adding an equal one twice gives two entries.
  r.AddTranscoding(op).AddTranscoding(op);
  EXPECT_EQ(r.Transcoding->Ops.size(), 2u);
}

TEST(UsageRecord, ParseQIHOTOrder) {
  const std::string h2 = contentHash(kQ2);
  // A content hash in qihot wins over a different content ID in qid.
  UsageRecord r;
  r.Qid = kQ1.String();
  r.Qihot = h2;
  EXPECT_EQ(r.GetQID(), kQ2);
  EXPECT_EQ(r.Qid, kQ2.String());
  EXPECT_EQ(r.Qhash, h2);

  // A write token gives the ID and an empty hash; a hash in qhash alone sets qid.
  UsageRecord w;
  w.Qhash = h2;
  // The hash in Qhash resolves to kQ2 first; the token in Qihot is read last, so it moves the ID
  // to kQ1 and clears the hash, which belonged to the other content.
  w.Qihot = writeToken(kQ1, format::token::QWrite);
  w.ParseQIHOT();
  EXPECT_EQ(w.QID, kQ1);
  EXPECT_EQ(w.Qhash, "");
  UsageRecord hashOnly;
  hashOnly.Qhash = h2;
  EXPECT_EQ(hashOnly.GetQID(), kQ2);
  EXPECT_EQ(hashOnly.Qid, kQ2.String());

  // Texts that do not parse are ignored.
  UsageRecord bad;
  bad.Qid = "iq__0OIl";
  bad.Qihot = "garbage";
  EXPECT_FALSE(bad.GetQID().IsValid());
  EXPECT_EQ(bad.Qid, "iq__0OIl");

  // The token is well formed and carries a content ID, but its code is not one that parseQIHOT
  // accepts. The assertion after it must stop the test on success, since the error is read next.
  auto refused = parseQIHOT(writeToken(kQ1, format::token::LRO));
  ASSERT_FALSE(refused);
  auto e = errors::asError(refused.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Op(), "parseQihot");
  EXPECT_EQ(e->Kind(), errors::K::Invalid);
  EXPECT_TRUE(e->GetField("qhit").second);
  // A valid ID is not enough: a library ID has the wrong code for a content reference.
  EXPECT_FALSE(parseQIHOT(id::NewID(id::QLib, eth::Bytes(20, 1)).String()));
}

TEST(UsageRecord, IdLookups) {
  UsageRecord r;
  EXPECT_FALSE(r.GetQlib().IsValid());
  r.QlibId = id::NewID(id::QLib, eth::Bytes(20, 9)).String();
  EXPECT_EQ(r.GetQlib().code(), id::QLib);
  r.QlibId = kQ1.String();  // not a library
  EXPECT_FALSE(r.GetQlib().IsValid());
  // TenantID reports whatever code the text parses to, whereas GetQlib above turns a valid ID of
  // another kind into an empty one.
  r.SetTenantId(id::NewID(id::Tenant, eth::Bytes(20, 3)).String());
  EXPECT_EQ(r.TenantID().code(), id::Tenant);
  r.SetTenantId("not an id");
  EXPECT_FALSE(r.TenantID().IsValid());
}

TEST(UsageRecord, AsFieldsGivesTwoOrThirtyFourElements) {
  UsageRecord r;
  r.TenantId = "iten1";
  r.Url = "https://x/playlist.m3u8";
  r.StartTime = 100;
  r.BytesOut = 77;
  auto plain = r.AsFields();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].text(), "rec");
  // The row holds the record as a typed value, not yet as a map or text.
  ASSERT_NE(plain[1].as<UsageRecord>(), nullptr);
  EXPECT_EQ(plain[1].as<UsageRecord>()->Url, r.Url);

  // Serving a step sets the previous-form flag, which is what grows the row from 2 elements to 2 +
  // 16 * 2 = 34.
  r.ServeAV({.Type = "audio", .Duration = 3s});
  auto prev = r.AsFields();
  ASSERT_EQ(prev.size(), 34u);
  const std::vector<std::string> names = {"rec",        "tenant", "node",       "request",   "token", "client_ip",
                                          "user_agent", "referer", "url",       "duration",  "start_time",
                                          "end_time",   "bytes_len", "id",      "hash",      "audio", "video"};
  // Name i stands at element 2 * i and its value right after it: "url" is name 8, so its value is
  // element 17.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(prev[2 * i].text(), names[i]);
  EXPECT_EQ(prev[16 + 1].text(), r.Url);
  EXPECT_TRUE(prev[20 + 1].is<int64_t>());   // start_time: signed in the log row
  EXPECT_TRUE(prev[24 + 1].is<uint64_t>());  // bytes_len
  EXPECT_EQ(prev[30 + 1].text(), "3000");    // audio milliseconds

  auto m = r.AsPreviousMap();
  EXPECT_EQ(m.size(), 16u);
  // The map has all six numbers unsigned, including the start time that the log row above holds as
  // signed.
  for (auto k : {"duration", "start_time", "end_time", "bytes_len", "audio", "video"}) EXPECT_TRUE(m[k].is<uint64_t>()) << k;
  EXPECT_EQ(m["audio"].text(), "3000");
  EXPECT_EQ(m["url"].text(), r.Url);
}

TEST(UsageRecord, JsonTextOfFreshAndFilledRecords) {
  UsageRecord r;
  // A fresh record still writes its times, "qihot" and "qid"; these are not among the members left
  // out when empty.
  EXPECT_EQ(r.String(),
            R"({"space_id":"","tenant_id":"","node_id":"","start_time":0,"end_time":0,"duration":0,"qihot":"","qid":""})");
  r.Url = "a<b";
  r.BytesOut = 5;
  r.ServeAV({.Type = "video", .Duration = 1s, .PlayoutFmt = "hls"});
  r.AddTranscoding({.Type = "abr"});
  const std::string text = r.String();
  EXPECT_NE(text.find(R"("url":"a\u003cb")"), std::string::npos) << text;
  // Serving video alone also writes the audio half, where the segment count and playout format
  // appear even when zero or empty.
  EXPECT_NE(text.find(R"("rep":{"audio":{"segments_count":0,"playout_fmt":""},"video":{"segments_count":1,"duration":1000,"playout_fmt":"hls"}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("transcoding":{"ops":[{"type":"abr","created_at":0,)"), std::string::npos) << text;

  UsageRecord back;
  ASSERT_EQ(back.UnmarshalJSON(text), nullptr);
  // Equality also compares the previous-form flag, which the JSON does not carry, so it has to be
  // set by hand. QID is not written either, but it is empty on both sides.
  back.SetPrev(true);
  EXPECT_EQ(back, r);
}

TEST(UsageRecord, DecodingRules) {
  // Names match exactly, else without regard to case; unknown names are ignored; absent ones kept.
  UsageRecord r;
  r.Verb = "kept";
  ASSERT_EQ(r.UnmarshalJSON(R"({"Space_ID":"s","space_id":"exact","url":"u","extra":1,"bytes_out":9})"), nullptr);
  EXPECT_EQ(r.SpaceId, "exact");
  EXPECT_EQ(r.Verb, "kept");
  EXPECT_EQ(r.BytesOut, 9u);

  // Records nested past the bound fail, even in a member that would be ignored.
  for (const std::string& deep : {R"({"extra":)" + eth::testing::nested("[", "", "]", 100'000) + "}",
                                  R"({"url":)" + std::string(100'000, '{')}) {
    UsageRecord d;
    auto err = d.UnmarshalJSON(deep);
    // The second text never closes its braces, so the message is checked too: the depth bound must
    // be what stops the parse, not the missing end.
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Message().find("nesting deeper than 10000 levels"), std::string::npos) << err->Message();
  }

  struct Case {
    const char* json;
    bool okJson;
    bool okMap;
  };
  // JSON is strict about numbers; a decoded map lets floats fill integers.
  for (auto c : {Case{R"({"start_time":1.9})", false, true}, Case{R"({"bytes_out":-1})", false, false},
                 Case{R"({"bytes_out":2.5})", false, true}, Case{R"({"url":5})", false, false},
                 Case{R"({"redirected":"true"})", false, false}, Case{R"({"rep":[1]})", false, false},
                 Case{R"({"start_time":-4})", true, true}}) {
    UsageRecord j;
    EXPECT_EQ(j.UnmarshalJSON(c.json) == nullptr, c.okJson) << c.json;
    UsageRecord m;
    // The map is built from the same text, so both decoders see the same member and value.
    auto tree = nlohmann::ordered_json::parse(c.json);
    errors::Map map;
    for (auto& [k, v] : tree.items()) {
      // The order of these tests matters: nlohmann also reports an unsigned number as an integer,
      // so unsigned has to be asked before signed. What is left over becomes a one-element list,
      // which stands in for the array under "rep".
      if (v.is_number_float()) map[k] = v.get<double>();
      else if (v.is_number_unsigned()) map[k] = v.get<uint64_t>();
      else if (v.is_number_integer()) map[k] = v.get<int64_t>();
      else if (v.is_string()) map[k] = v.get<std::string>();
      else map[k] = errors::List{1};
    }
    EXPECT_EQ(m.Decode(map) == nullptr, c.okMap) << c.json;
  }
  UsageRecord f;
  // The fraction is dropped toward zero: 1.9 gives 1 and 2.5 gives 2.
  ASSERT_EQ(f.Decode({{"start_time", 1.9}, {"bytes_out", 2.5}}), nullptr);
  EXPECT_EQ(f.StartTime, 1);
  EXPECT_EQ(f.BytesOut, 2u);

  // Nested records from a decoded map.
  errors::Map av{{"segments_count", uint64_t(3)}, {"duration", int64_t(1200)}, {"playout_fmt", "hls"}};
  // The upper-case name shows that matching without regard to case also holds inside nested
  // records.
  errors::Map rep{{"video", av}, {"LINKS_COUNT", uint64_t(2)}};
  errors::Map op{{"type", "abr"}, {"dest_count", uint64_t(4)}};
  UsageRecord n;
  ASSERT_EQ(n.Decode({{"rep", rep}, {"transcoding", errors::Map{{"ops", errors::List{op}}}}}), nullptr);
  ASSERT_TRUE(n.Rep && n.Transcoding);
  EXPECT_EQ(n.Rep->AvVideo, (RecRepAv{.SegmentsCount = 3, .Duration = 1200, .PlayoutFmt = "hls"}));
  EXPECT_EQ(n.Rep->LinksCount, 2);
  EXPECT_EQ(n.Video(), 1200ms);
  ASSERT_EQ(n.Transcoding->Ops.size(), 1u);
  EXPECT_EQ(n.Transcoding->Ops[0].DestCount, 4);
}

}  // namespace
}  // namespace vyn::fabric
