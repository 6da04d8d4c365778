/*
 * Checks the identifier text format from both ends: bytes printed and parsed back, and malformed
 * or overlong texts with the exact error fields they produce. The helpers op and own read the
 * operation and a named field from an error, so a change to an error's wording or keys fails here.
 * The length test also covers parseCodedText, which has a bound of its own.
 */
#include "src/format/id/id.hpp"
#include "src/format/id/coded_text.hpp"

#include <gtest/gtest.h>

namespace vyn::format::id {
namespace {

std::string op(const errors::Err& e) { return errors::asError(e)->Op(); }
// The "<absent>" marker lets a test tell a missing field from one that holds the empty string.
std::string own(const errors::Err& e, std::string_view key) {
  auto [v, ok] = errors::asError(e)->Fields().Get(key);
  return ok ? v.text() : "<absent>";
}

TEST(ID, TextRoundTripForEveryCode) {
  const eth::Bytes payloads[] = {{0x01}, {0x00, 0x00, 0x05}, eth::Bytes(20, 0xab), {0x00}};
  // The bound is the last code in the ID table; a kind added there is covered only once this is
  // raised.
  for (uint8_t c = 0; c <= 16; ++c) {
    for (const auto& p : payloads) {
      ID id = NewID(c, p);
      auto s = id.String();
      ASSERT_EQ(s.substr(0, 4), Code(c).Prefix());
      // In Base58 '1' is the digit zero and '2' the digit one, so bytes 0, 0, 1 become "11"
      // followed by "2".
      auto back = Parse(s);
      ASSERT_TRUE(back) << s;
      EXPECT_EQ(*back, id) << s;
      EXPECT_TRUE(id.Is(s));
      ID u;
      EXPECT_EQ(u.UnmarshalText(id.MarshalText()), nullptr);
      EXPECT_EQ(u, id);
    }
  }
  // Leading zero bytes survive as leading '1' characters.
  EXPECT_EQ(NewID(Q, eth::Bytes{0, 0, 1}).String(), "iq__112");
}

TEST(ID, MalformedTextsFail) {
  struct Case {
    std::string text;
    std::string reason;  // "" when the codec's error is the cause
  };
  // "i" is shorter than a prefix and "iq__" is exactly one, so both stop at the length check. The
  // last text is built with an explicit length of 6 because its zero byte would otherwise end the
  // string early.
  const Case cases[] = {
      {"", "empty string"},
      {"i", "invalid prefix"},
      {"iq__", "invalid prefix"},
      {"xxxx1", "unknown prefix"},
      {"IQ__2", "unknown prefix"},
      {"iq__0", ""},   // '0' is not in the Base58 alphabet
      {"iq__Il", ""},  // nor are 'I' and 'l'
      {"iq__ abc", ""},
      {std::string("iq__\xff\x00", 6), ""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    auto e = errors::asError(r.error());
    EXPECT_EQ(e->Op(), "parse ID");
    EXPECT_EQ(e->Kind(), errors::K::Invalid);
    EXPECT_EQ(own(r.error(), "string"), c.text);
    if (c.reason.empty()) {
      EXPECT_NE(e->Cause(), nullptr) << c.text;
      EXPECT_EQ(own(r.error(), "reason"), "<absent>");
    } else {
      EXPECT_EQ(own(r.error(), "reason"), c.reason) << c.text;
    }
  }
}

// Texts are bounded before they are decoded: an overlong one fails at once and its error shows only its start.
TEST(ID, OverlongTextsFailBeforeDecoding) {
  // Four prefix characters and 508 digits make exactly 512, showing that the bound itself is still
  // accepted.
  const std::string atBound = "iq__" + std::string(kMaxTextLen - 4, '2');
  ASSERT_TRUE(Parse(atBound));
  static constexpr PrefixTable<1> kOne{{{{7, "abc_", "seven"}}}, 4};
  struct Case {
    // The lengths are 513, 1025 and 400000. Parse refuses all three, while parseCodedText accepts
    // the first, as its bound is 1024.
    size_t len;
  } cases[] = {{kMaxTextLen + 1}, {kMaxCodedTextLen + 1}, {400000}};
  for (const auto& c : cases) {
    const std::string text = "iq__" + std::string(c.len - 4, '2');
    auto r = Parse(text);
    ASSERT_FALSE(r) << c.len;
    EXPECT_EQ(op(r.error()), "parse ID");
    EXPECT_EQ(own(r.error(), "reason"), "text too long");
    // For the longest case the shown text has 32 + 5 + 6 + 12 = 55 characters, so 64 leaves a
    // little room.
    EXPECT_LT(own(r.error(), "string").size(), 64u);
    EXPECT_FALSE(FromStringValidate(text, Q));
    EXPECT_NE(Q.FromString(text).second, nullptr);  // an error
    const std::string coded = "abc_" + std::string(c.len - 4, '2');
    auto k = parseCodedText(coded, kOne, "parse thing");
    EXPECT_EQ(k.has_value(), c.len <= kMaxCodedTextLen) << c.len;
    if (!k) {
      EXPECT_EQ(own(k.error(), "reason"), "text too long");
    }
  }
}

TEST(ID, ShortAndUndefinedCodesPrint) {
  EXPECT_EQ(ID(eth::Bytes{4}).String(), "");
  EXPECT_EQ(ID().String(), "");
  // Code 200 has no row, so the text carries the prefix of code 0. The payload survives the round
  // trip and the code does not.
  ID odd = NewID(200, eth::Bytes{1, 2, 3});
  auto s = odd.String();
  EXPECT_EQ(s.substr(0, 4), "iukn");
  auto back = Parse(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code(), UNKNOWN);
  EXPECT_TRUE(std::ranges::equal(back->Bytes(), odd.Bytes()));
}

TEST(ID, CodeChecks) {
  auto err = ID().AssertCode(UNKNOWN);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(op(err), "ID code check");
  EXPECT_EQ(own(err, "expected"), "iukn");
  EXPECT_EQ(own(err, "actual"), "iukn");

  const ID q = NewID(Q, eth::Bytes(20, 7));
  auto [got, mismatch] = Tenant.FromString(q.String());
  EXPECT_EQ(got, q);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(own(mismatch, "expected"), "iten");
  EXPECT_EQ(own(mismatch, "actual"), "iq__");

  // The text fails on its prefix "bogu". Code 40 has no name either, so the error falls back to
  // the number.
  auto [none, perr] = Code(40).FromString("bogus text");
  EXPECT_TRUE(none.IsNil());
  EXPECT_EQ(op(perr), "parse ID");
  EXPECT_EQ(own(perr, "expected_type"), "Unknown code 40");
  EXPECT_EQ(errors::asError(perr)->Kind(), errors::K::Invalid);
  EXPECT_EQ(own(Q.FromString("").second, "expected_type"), "content");

  const ID lib = NewID(QLib, eth::Bytes(20, 7));
  auto v = FromStringValidate(lib.String(), 13);
  ASSERT_FALSE(v);
  EXPECT_EQ(op(v.error()), "invalid code");
  EXPECT_EQ(own(v.error(), "expect"), "13");
  EXPECT_EQ(own(v.error(), "actual"), "3");

  EXPECT_TRUE(lib.Equivalent(q.As(QLib)));
  EXPECT_TRUE(lib.Equivalent(q));
  EXPECT_FALSE(lib.Equal(q));
  // A nil ID and an ID of one code byte both have an empty payload, which is all Equivalent
  // compares.
  EXPECT_TRUE(ID().Equivalent(ID(eth::Bytes{9})));
  EXPECT_THROW(MustParse("nope!"), std::exception);
  EXPECT_EQ(Q.MustParse(q.String()), q);
}

TEST(ID, UnmarshalKeepsValueOnFailure) {
  ID id = NewID(Q, eth::Bytes{1, 2});
  auto err = id.UnmarshalText("");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(op(err), "unmarshal ID");
  EXPECT_EQ(id, NewID(Q, eth::Bytes{1, 2}));
}

}  // namespace
}  // namespace vyn::format::id
