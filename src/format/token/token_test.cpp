/*
 * Takes write tokens from fields to text and back, and checks that bad ones are refused with the
 * right error record. Good tokens are built with the members their code uses, printed and parsed
 * again; many failure cases encode hand-made payload bytes, so that the parser stops at a chosen
 * field. Errors are matched by operation name and single fields, stepping to the cause where the
 * detail lies one level down.
 */
#include "src/format/token/token.hpp"

#include <gtest/gtest.h>

#include "src/util/encoding/encoding.hpp"

namespace vyn::format::token {
namespace {

using util::encoding::Base58Encode;

// Reads one field of an error as text. A missing field gives "<absent>", which keeps it apart from
// one that is present but empty. e must hold an error record, since the result of asError is
// dereferenced directly.
std::string own(const errors::Err& e, std::string_view key) {
  auto [v, ok] = errors::asError(e)->Fields().Get(key);
  return ok ? v.text() : "<absent>";
}

const id::ID kQ = id::NewID(id::Q, eth::Bytes(20, 0x0a));
const id::ID kNode = id::NewID(id::QNode, eth::Bytes(20, 0x0b));
const id::ID kLib = id::NewID(id::QLib, eth::Bytes(20, 0x0c));

// Sets both IDs for QWrite and LRO, scheme and flags for QPartWrite, and bytes alone for the V1
// codes. The other members stay at their defaults, which the round trip must also give back.
Token make(Code c) {
  Token t;
  t.Code = c;
  t.Bytes = eth::Bytes{1, 2, 3, 4};
  if (c == QWrite || c == LRO) {
    t.QID = kQ;
    t.NID = kNode;
  }
  if (c == QPartWrite) {
    t.Scheme = encryption::ClientGen;
    t.Flags = PreambleQPWFlag;
  }
  return t;
}

TEST(WriteToken, EveryCodeRoundTrips) {
  for (Code c : {QWriteV1, QWrite, QPartWriteV1, QPartWrite, LRO}) {
    Token t = make(c);
    const auto s = t.String();
    EXPECT_TRUE(s.starts_with(c.String())) << s;
    auto back = Parse(s);
    ASSERT_TRUE(back) << s << ": " << errors::message(back.error());
    EXPECT_EQ((*back)->Code, c);
    EXPECT_EQ((*back)->Bytes, t.Bytes);
    EXPECT_EQ((*back)->QID, t.QID);
    EXPECT_EQ((*back)->NID, t.NID);
    EXPECT_EQ((*back)->Scheme, t.Scheme);
    EXPECT_EQ((*back)->Flags, t.Flags);
    EXPECT_TRUE(Equal(back->get(), &t));
    Token u;
    EXPECT_EQ(u.UnmarshalText(t.MarshalText()), nullptr);
    EXPECT_EQ(u.String(), s);
  }
  Token unknown;
  EXPECT_EQ(unknown.String(), "tunk");
}

TEST(WriteToken, OldQWritePrefixReadsTheSame) {
  Token t = make(QWrite);
  const auto s = t.String();
  ASSERT_TRUE(s.starts_with("tqw__"));
  // "tqw__" has five characters, so substr(5) below leaves the bare payload to put behind the
  // older prefix.
  auto viaOld = Parse("tq__" + s.substr(5));
  ASSERT_TRUE(viaOld);
  auto viaNew = Parse(s);
  EXPECT_EQ((*viaOld)->QID, (*viaNew)->QID);
  EXPECT_EQ((*viaOld)->Bytes, (*viaNew)->Bytes);
  EXPECT_FALSE(Equal(viaOld->get(), viaNew->get()));  // each keeps its own text
  // "tqw_" is code 1 and never mistaken for code 2.
  auto v1 = Parse("tqw_" + Base58Encode(eth::Bytes{9, 9}));
  ASSERT_TRUE(v1);
  EXPECT_EQ((*v1)->Code, QWriteV1);
}

TEST(WriteToken, ValidationAndFraming) {
  Token libQ = make(QWrite);
  libQ.QID = kLib;
  // The ID check fails inside the parser, so its record is the cause of the parse error and is
  // unwrapped once. The same kLib is accepted as the QID of an LRO token below.
  auto r = Parse(libQ.String());
  ASSERT_FALSE(r);
  auto cause = errors::asError(errors::asError(r.error())->Cause());
  EXPECT_EQ(cause->Op(), "ID code check");
  EXPECT_EQ(own(cause, "expected"), "iq__");
  Token lro = make(LRO);
  lro.QID = kLib;
  EXPECT_TRUE(Parse(lro.String()));

  Token scheme3 = make(QPartWrite);
  scheme3.Scheme = 3;
  EXPECT_EQ(own(scheme3.Validate(), "reason"), "invalid scheme");
  Token flags2 = make(QPartWrite);
  flags2.Flags = 2;
  EXPECT_EQ(own(flags2.Validate(), "reason"), "invalid flags");
  EXPECT_EQ(own(flags2.Validate(), "flags"), "2");
  EXPECT_EQ(make(QPartWrite).Describe(),
            "type:   content part write token\nbytes:  0x01020304\nscheme: cgck\nflags:  [preamble]\n");
  EXPECT_EQ(DescribeFlags(0, QPWFlagNames()), "[]");
  Token noBytes = make(LRO);
  noBytes.Bytes.clear();
  EXPECT_EQ(own(noBytes.Validate(), "reason"), "no random bytes");
  EXPECT_TRUE(Parse("tqpw" + Base58Encode(eth::Bytes{0xff})));  // code 3: any bytes

  // Framed fields: a length over 50, a length past the data, an incomplete or overlong varint.
  struct Case {
    eth::Bytes framed;
    std::string reason, size, expected, actual;
  };
  // 51 is one above the limit; 5 announces five bytes where two follow; 0x81 has its continuation
  // bit set with nothing after it; eleven 0xff bytes exceed the ten that a 64-bit varint may take.
  // An empty string means that the field is not compared.
  const Case cases[] = {
      {{51}, "invalid size", "51", "", ""},
      {{5, 1, 2}, "token truncated", "", "5", "2"},
      {{0x81}, "invalid size", "1", "", ""},
      {eth::Bytes(11, 0xff), "invalid size", "", "", ""},
  };
  for (const auto& c : cases) {
    eth::BytesView v(c.framed);
    auto f = readFramed(v);
    ASSERT_FALSE(f);
    EXPECT_EQ(errors::asError(f.error())->Op(), "decode bytes");
    EXPECT_EQ(own(f.error(), "reason"), c.reason);
    if (!c.size.empty()) {
      EXPECT_EQ(own(f.error(), "size"), c.size);
    }
    if (!c.expected.empty()) {
      EXPECT_EQ(own(f.error(), "expected"), c.expected);
    }
    if (!c.actual.empty()) {
      EXPECT_EQ(own(f.error(), "actual"), c.actual);
    }
  }
}

TEST(WriteToken, MalformedTextsFail) {
  struct Case {
    std::string text, reason;
  };
  // For "tq__", 60 is too long for a QID, while 1, 4 frames a one-byte QID and 40 then announces a
  // NID that is not there. For "tqp_", two bytes go to scheme and flags, so 1, 0 leaves no random
  // bytes field and a further 9 announces nine missing bytes. The last text uses characters
  // outside Base58, and its error has no reason of its own.
  const Case cases[] = {
      {"", "unknown prefix"},
      {"tq_", "unknown prefix"},
      {"xyzw1", "unknown prefix"},
      {"tq__", "too short"},
      {"tqw__", "too short"},
      {"tqp_" + Base58Encode(eth::Bytes{1, 0}), "token truncated"},
      {"tunk" + Base58Encode(eth::Bytes{1, 2}), "unknown code"},
      {"tq__" + Base58Encode(eth::Bytes{60, 1}), "invalid qid"},
      {"tq__" + Base58Encode(eth::Bytes{1, 4, 40}), "invalid nid"},
      {"tqp_" + Base58Encode(eth::Bytes{1, 0, 9}), "invalid rand bytes"},
      {"tq__0OIl", "<absent>"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(errors::asError(r.error())->Op(), "parse token");
    EXPECT_EQ(own(r.error(), "string"), c.text);
    EXPECT_EQ(own(r.error(), "reason"), c.reason) << c.text;
  }
  // An unparsable text is reported under "parse Token" with the wanted type, while a well-formed
  // token of another code gives "token code check".
  auto wrapped = QWrite.FromString("junk");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(errors::asError(wrapped.error())->Op(), "parse Token");
  EXPECT_EQ(own(wrapped.error(), "expected_type"), "content write token");
  auto mismatch = LRO.FromString(make(QWrite).String());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(errors::asError(mismatch.error())->Op(), "token code check");
  EXPECT_EQ(own(AssertCode(nullptr, LRO), "reason"), "token is nil");
}

}  // namespace
}  // namespace vyn::format::token
