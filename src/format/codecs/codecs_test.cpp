#include "src/format/codecs/codecs.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "src/format/codecs/cbor_raw.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/format/link/link.hpp"
#include "src/format/link/values.hpp"
#include "src/utc/utc.hpp"

namespace vyn::format::codecs {
namespace {

using structured::Map;
using structured::Tree;

std::string hex(const eth::Bytes& b) { return eth::toHex(b); }

eth::Bytes encode(const Tree& t) {
  auto r = EncodeCBOR(t);
  EXPECT_TRUE(r) << errors::message(r.error());
  return r ? *r : eth::Bytes{};
}

Tree roundTrip(const Tree& t) {
  auto r = DecodeCBOR(encode(t));
  EXPECT_TRUE(r) << errors::message(r.error());
  return r ? *r : Tree();
}

TEST(CBOR, TaggedValuesRoundTrip) {
  const id::ID q = id::NewID(id::Q, eth::Bytes{0xaa, 0xbb});
  // tag 40 over the raw ID bytes
  EXPECT_EQ(hex(encode(Tree(q))), "d82843" "04aabb");
  auto back = roundTrip(Tree(q));
  ASSERT_NE(back.as<id::ID>(), nullptr);
  EXPECT_EQ(*back.as<id::ID>(), q);

  auto h = std::make_shared<hash::Hash>();
  h->Type = {hash::QPart, hash::Unencrypted};
  h->Digest = eth::Bytes(32, 3);
  h->Size = 4;
  auto hb = roundTrip(Tree(hash::HashValue{h}));
  ASSERT_NE(hb.as<hash::HashValue>(), nullptr);
  EXPECT_EQ(hash::String(hb.as<hash::HashValue>()->h), h->String());

  auto l = std::make_shared<link::Link>();
  ASSERT_EQ(l->UnmarshalText("./files/a/b#-100"), nullptr);
  auto lb = roundTrip(Tree(link::LinkValue{l}));
  ASSERT_NE(lb.as<link::LinkValue>(), nullptr);
  EXPECT_EQ(lb.as<link::LinkValue>()->link->String(), "./files/a/b#-100");

  // A zero time is an empty byte string under tag 43.
  EXPECT_EQ(hex(encode(Tree(utc::UTC()))), "d82b40");
  auto zero = roundTrip(Tree(utc::UTC()));
  ASSERT_NE(zero.as<utc::UTC>(), nullptr);
  EXPECT_TRUE(zero.as<utc::UTC>()->IsZero());
  const auto t = utc::UTC::Unix(1700000000, 123000000);
  EXPECT_EQ(*roundTrip(Tree(t)).as<utc::UTC>(), t);

  // Inside maps and lists the types survive too; other values read back as plain values.
  auto m = std::make_shared<Map>(Map{{"id", q},
                                     {"l", errors::List{1, "x", true}},
                                     {"b", link::ByteString{{1, 2}}},
                                     {"n", -5},
                                     {"f", 1.5},
                                     {"nil", Tree()}});
  auto mb = roundTrip(Tree(m));
  auto* got = structured::AsMap(mb);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got->at("id").as<id::ID>(), q);
  EXPECT_EQ(got->at("l"), Tree(errors::List{int64_t{1}, "x", true}));
  EXPECT_EQ(got->at("b").as<link::ByteString>()->data, (eth::Bytes{1, 2}));
  EXPECT_EQ(got->at("n"), Tree(-5));
  EXPECT_EQ(got->at("f"), Tree(1.5));
  EXPECT_TRUE(got->at("nil").isAbsent());
}

TEST(CBOR, CanonicalKeyOrderIsBytewise) {
  auto a = std::make_shared<Map>(Map{{"b", 1}, {"aa", 2}, {"\xc3\xa9", 3}, {"B", 4}});
  // "B" (0x42) < "aa" < "b" < "é" (0xc3 0xa9): bytewise, not length first.
  EXPECT_EQ(hex(encode(Tree(a))), "a4" "6142" "04" "626161" "02" "6162" "01" "62c3a9" "03");
  auto b = std::make_shared<Map>(Map{{"\xc3\xa9", 3}, {"B", 4}, {"aa", 2}, {"b", 1}});
  EXPECT_EQ(encode(Tree(a)), encode(Tree(b)));
}

TEST(CBOR, TagErrors) {
  struct Case {
    std::string hex;
    std::string op;
    std::string expected;  // "" when the failure has a cause instead
  };
  const Case cases[] = {
      {"d82861" "61", "IDConverter.UpdateExt", "byte string"},
      {"d82961" "61", "HashConverter.UpdateExt", "byte string"},
      {"d82a80", "LinkConverter.UpdateExt", "text-keyed map"},
      {"d82b01", "UTCConverter.UpdateExt", "byte string"},
      {"d82b45" "0102030405", "UTCConverter.UpdateExt", ""},
      {"d82944" "68717a5a", "HashConverter.UpdateExt", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeCBOR(*eth::fromHex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    auto e = errors::asError(r.error());
    EXPECT_EQ(e->Op(), c.op) << c.hex;
    if (c.expected.empty()) {
      EXPECT_NE(e->Cause(), nullptr);
    } else {
      EXPECT_EQ(e->Fields().Get("expected_types").first.text(), "[" + c.expected + "]");
    }
  }
}

TEST(CBOR, HostileInputFailsCleanly) {
  std::string deepHex;
  for (int i = 0; i < 100000; ++i) deepHex += "81";
  const std::string cases[] = {
      "",                    // nothing
      "5b" "ffffffffffffffff",  // byte string longer than the data
      "9b" "ffffffffffffffff",  // list longer than the data
      "bb" "ffffffffffffffff",  // map longer than the data
      "a1" "01" "02",           // non-text key
      "3b" "ffffffffffffffff",  // negative integer beyond 64 bits
      "1c",                     // reserved additional information
      "ff",                     // break outside an indefinite item
      "5f" "41",                // unterminated indefinite byte string
      deepHex,                  // nesting far beyond the limit
  };
  for (const auto& h : cases) {
    auto r = DecodeCBOR(*eth::fromHex(h));
    EXPECT_FALSE(r) << h.substr(0, 20);
  }
  // Indefinite-length items are read.
  auto ind = DecodeCBOR(*eth::fromHex("bf" "6161" "9f" "01" "02" "ff" "ff"));
  ASSERT_TRUE(ind);
  EXPECT_EQ(structured::AsMap(*ind)->at("a"), Tree(errors::List{int64_t{1}, int64_t{2}}));
}

// Simple values: below 32 only in their one-byte form (undefined, 23, included), from 32 in the two-byte
// form; what reads writes back to the same bytes.
TEST(CBOR, SimpleValuesHaveOneForm) {
  for (const char* h : {"e0", "f3", "f7", "f820", "f8ff"}) {
    auto item = cbor::read(*eth::fromHex(h));
    ASSERT_TRUE(item) << h << ": " << item.error();
    EXPECT_EQ(eth::toHex(cbor::write(*item)), h);
  }
  for (const char* h : {"f800", "f814", "f817", "f81f"}) EXPECT_FALSE(cbor::read(*eth::fromHex(h))) << h;
}

}  // namespace
}  // namespace vyn::format::codecs
