/*
 * Checks the text layouts of content hashes byte by byte, then odd and malformed texts,
 * conversion, comparison and the cached text. Hashes are built in memory with make and pass
 * through String and FromString, and failures are told apart by the reason field of the error,
 * read through own.
 */
#include "src/format/hash/hash.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/util/encoding/encoding.hpp"

namespace vyn::format::hash {
namespace {

using util::encoding::Base58Encode;

// Returns a marker text for a missing field, so a test can tell it from an empty one.
std::string own(const errors::Err& e, std::string_view key) {
  auto [v, ok] = errors::asError(e)->Fields().Get(key);
  return ok ? v.text() : "<absent>";
}

const id::ID kQ = id::NewID(id::Q, eth::Bytes(20, 0x33));

std::shared_ptr<Hash> make(Code c, Format f, int64_t size, int64_t preamble = 0, id::ID qid = {}) {
  auto h = std::make_shared<Hash>();
  h->Type = {c, f};
  h->Digest = eth::Bytes(32, 0x5a);
  h->Size = size;
  h->PreambleSize = preamble;
  h->ID = std::move(qid);
  return h;
}

Ref parse(const std::string& s) {
  // EXPECT does not end the calling test, so a failed parse gives null here, as the empty text
  // does.
  auto r = FromString(s);
  EXPECT_TRUE(r) << s << ": " << (r ? "" : errors::message(r.error()));
  return r ? *r : nullptr;
}

TEST(Hash, LayoutsRoundTrip) {
  struct Case {
    Ref h;
    std::string prefix;
    eth::Bytes payload;
  };
  eth::Bytes d(32, 0x5a);
  auto cat = [&](std::initializer_list<eth::Bytes> parts) {
    eth::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto live = std::make_shared<Hash>();
  live->Type = {QPartLive, AES128AFGH};
  live->Digest = eth::Bytes{1, 2, 3};
  live->Expiration = utc::UTC::Unix(300, 0);
  auto transient = make(QPartLiveTransient, Unencrypted, 0);
  transient->Expiration = utc::UTC::Unix(0, 0);
  // The payloads are spelled out, so a mistake shared by writer and parser still shows. 300 is 2 *
  // 128 + 44, and 44 with the top bit set is ac, hence ac 02. The ID contributes its 20 bytes
  // without its code.
  const Case cases[] = {
      {make(Q, Unencrypted, 1000, 0, kQ), "hq__", cat({d, {0xe8, 0x07}, eth::Bytes(20, 0x33)})},
      {make(QPart, Unencrypted, 5), "hqp_", cat({d, {5}})},
      {make(QPart, AES128AFGH, 5, 300), "hqpe", cat({d, {5, 0xac, 0x02}})},
      {transient, "hqt_", cat({{0}, d})},
      {live, "hqle", {0xac, 0x02, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    const std::string s = c.h->String();
    EXPECT_EQ(s, c.prefix + Base58Encode(c.payload));
    auto back = parse(s);
    ASSERT_TRUE(back);
    // AssertEqual compares the fields and Equal the texts, so each can catch what the other
    // misses.
    EXPECT_EQ(AssertEqual(c.h.get(), back.get()), nullptr) << s;
    EXPECT_TRUE(Equal(back.get(), c.h.get()));
  }
}

TEST(Hash, ParsingEdgeCases) {
  auto empty = FromString("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr);
  // Parsing succeeds here; the error comes from the code check, which reads no hash as code 0.
  auto [none, err] = QPart.FromString("");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(own(err, "reason"), "hash code doesn't match");
  EXPECT_EQ(own(err, "actual"), "0");

  eth::Bytes d(32, 0x5a);
  // A part text ending after the size, or in an incomplete varint, has no preamble.
  for (eth::Bytes tail : {eth::Bytes{}, eth::Bytes{0x80}}) {
    // 0x80 announces another byte that never comes, which the parser treats as a missing preamble
    // size and not as overflow.
    eth::Bytes p = d;
    p.push_back(7);
    p.insert(p.end(), tail.begin(), tail.end());
    auto h = parse("hqp_" + Base58Encode(p));
    EXPECT_EQ(h->Size, 7);
    EXPECT_EQ(h->PreambleSize, 0);
  }
  // A content text with nothing after the size has a one-byte ID and prints back the same; built in memory
  // without an ID it prints the same text.
  eth::Bytes p = d;
  p.push_back(9);
  const std::string noID = "hq__" + Base58Encode(p);
  auto h = parse(noID);
  // The single byte is the code that NewID puts before an empty payload.
  EXPECT_EQ(h->ID.raw(), eth::Bytes{4});
  EXPECT_EQ(h->String(), noID);
  EXPECT_EQ(make(Q, Unencrypted, 9)->String(), noID);
  // An ID of another code prints its payload and reads back as a content ID.
  auto lib = make(Q, Unencrypted, 9, 0, id::NewID(id::QLib, eth::Bytes(20, 1)));
  EXPECT_EQ(parse(lib->String())->ID.code(), id::Q);
  // A non-canonical text prints back as read; a field-by-field copy prints the canonical text.
  eth::Bytes odd = d;
  // 7 is the size, 5 the preamble size, and the last two bytes are left over and never read.
  for (uint8_t b : {7, 5, 0xee, 0xff}) odd.push_back(b);
  const std::string nonCanonical = "hqp_" + Base58Encode(odd);
  auto nc = parse(nonCanonical);
  EXPECT_EQ(nc->String(), nonCanonical);
  EXPECT_NE(make(QPart, Unencrypted, 7, 5)->String(), nonCanonical);
  // An encrypted content hash has no prefix of its own.
  auto enc = make(Q, AES128AFGH, 1, 0, kQ);
  EXPECT_TRUE(enc->String().starts_with("hunk"));
  // The digest and size are still in the text, so it parses, but the type is lost.
  EXPECT_EQ(parse(enc->String())->Type.Code, UNKNOWN);
  // Live hashes keep whole seconds.
  auto live = std::make_shared<Hash>();
  live->Type = {QPartLive, Unencrypted};
  live->Digest = {1};
  live->Expiration = utc::UTC::Unix(100, 5'000'000);
  EXPECT_EQ(parse(live->String())->Expiration, utc::UTC::Unix(100, 0));
}

TEST(Hash, MalformedTextsFail) {
  eth::Bytes d(32, 1);
  // A 64-bit varint takes at most ten bytes, so eleven bytes of ff overflow.
  eth::Bytes overflow = d;
  overflow.push_back(1);
  overflow.insert(overflow.end(), 11, 0xff);
  eth::Bytes negative = d;  // a preamble size of 2^63: a valid varint, past any signed size
  negative.push_back(1);
  // Nine bytes of 80 carry 63 zero bits, so the final 1 lands on bit 63.
  negative.insert(negative.end(), 9, 0x80);
  negative.push_back(0x01);
  struct Case {
    std::string text, reason;
    bool cause;
  };
  // 0 is not a Base58 character, so hq__0 fails in the decoder and has a cause but no reason. The
  // 2 in hq__2 decodes to one byte, too short for a digest. A cut-off varint is an error for an
  // expiration, unlike for a preamble size.
  const Case cases[] = {
      {"hq__", "invalid token string", false},
      {"hxx_1", "invalid prefix", false},
      {"hq__0", "<absent>", true},
      {"hq__2", "invalid digest", false},
      {"hq__" + Base58Encode(d), "invalid size", false},
      {"hqp_" + Base58Encode(overflow), "invalid preamble size", false},
      {"hqp_" + Base58Encode(negative), "invalid preamble size", false},
      {"hql_" + Base58Encode(eth::Bytes{0x80}), "invalid expiration", false},
      {"hql_" + Base58Encode(eth::Bytes(11, 0xff)), "invalid expiration", false},
  };
  for (const auto& c : cases) {
    auto r = FromString(c.text);
    ASSERT_FALSE(r) << c.text;
    auto e = errors::asError(r.error());
    EXPECT_EQ(e->Op(), "parse hash");
    EXPECT_EQ(own(r.error(), "string"), c.text);
    EXPECT_EQ(own(r.error(), "reason"), c.reason) << c.text;
    EXPECT_EQ(e->Cause() != nullptr, c.cause);
  }
  Hash keep = *make(QPart, Unencrypted, 1);
  auto err = keep.UnmarshalText("hq__2");
  EXPECT_EQ(errors::asError(err)->Op(), "unmarshal hash");
  EXPECT_EQ(keep.Size, 1);
}

TEST(Hash, ConversionsAndComparisons) {
  auto q = make(Q, Unencrypted, 10, 0, kQ);
  auto part = As(q, QPart, {});
  ASSERT_TRUE(part);
  EXPECT_TRUE((*part)->ID.IsNil());
  EXPECT_TRUE((*part)->String().starts_with("hqp_"));
  auto back = As(*part, Q, id::NewID(id::QLib, eth::Bytes(20, 1)));
  ASSERT_FALSE(back);
  EXPECT_EQ(own(back.error(), "reason"), "invalid id");
  auto ok = As(*part, Q, kQ);
  ASSERT_TRUE(ok);
  // The part had lost the ID; supplying kQ again restores the exact text.
  EXPECT_EQ((*ok)->String(), q->String());
  struct Case {
    Ref h;
    Code to;
    std::string reason;
  };
  // The encrypted part fails because a content hash of that format has no prefix.
  const Case cases[] = {
      {make(QPart, AES128AFGH, 1), Q, "invaid type"},
      {make(QPart, Unencrypted, 1, 4), Q, "no conversion for parts with preamble"},
      {make(QPart, Unencrypted, 1), QPartLive, "no conversion for live parts"},
  };
  for (const auto& c : cases) {
    auto r = As(c.h, c.to, kQ);
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::asError(r.error())->Op(), "convert hash");
    EXPECT_EQ(own(r.error(), "reason"), c.reason);
  }

  auto other = make(Q, Unencrypted, 11, 0, kQ);
  EXPECT_EQ(own(AssertEqual(q.get(), other.get()), "reason"), "size differs");
  // The failure above already cached the text of other, but the comparison reads fields and sees
  // the new digest. The sizes still differ too, so this also shows that digests are compared
  // first.
  other->Digest[0] = 0;
  EXPECT_EQ(own(AssertEqual(q.get(), other.get()), "reason"), "digest differs");
  EXPECT_EQ(own(AssertEqual(q.get(), nullptr), "reason"), "<absent>");
  EXPECT_EQ(AssertEqual(nullptr, nullptr), nullptr);
  // Both have the empty text, so their different sizes do not count.
  EXPECT_TRUE(Equal(make(UNKNOWN, 0, 1).get(), make(UNKNOWN, 0, 2).get()));
  EXPECT_EQ(own(AssertType(nullptr, Type{Q, Unencrypted}), "actual"), "hunk");
  EXPECT_EQ(AssertCode(nullptr, UNKNOWN), nullptr);

  const std::string d = q->Describe();
  // The value column starts after 15 characters, label included.
  EXPECT_TRUE(d.starts_with("type:          content, unencrypted\n")) << d;
  EXPECT_NE(d.find("\nqid:           " + kQ.String() + "\n"), std::string::npos);
  EXPECT_NE(d.find("\npart:          hqp_"), std::string::npos);
}

TEST(Hash, TextIsComputedOnceUnderConcurrency) {
  auto h = make(Q, Unencrypted, 123, 0, kQ);
  // The text comes from a copy, so String has not yet run on h itself when the threads start.
  const std::string want = Hash(*h).String();
  std::vector<std::thread> ts;
  // Sized in advance, so each thread writes only its own element and the vector never reallocates;
  // the joins come before any result is read.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = h->String(); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace vyn::format::hash
