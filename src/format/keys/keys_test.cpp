/*
 * Tests key identifier texts over the whole prefix table, the special meaning of empty text, and
 * the errors for malformed input. Empty text is a successful parse, yet it fails a typed read.
 */
#include "src/format/keys/keys.hpp"

#include <gtest/gtest.h>

namespace vyn::format::keys {
namespace {

std::string own(const errors::Err& e, std::string_view key) {
  auto [v, ok] = errors::asError(e)->Fields().Get(key);
  return ok ? v.text() : "<absent>";
}

TEST(KID, RoundTripsAndChecks) {
  for (uint8_t c = 0; c <= 15; ++c) {
    KID k = NewKID(c, eth::Bytes{0, 1, 2, 3});
    auto s = k.String();
    EXPECT_EQ(s.substr(0, 4), KeyCode(c).Prefix());
    auto back = KFromString(s);
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, k);
    EXPECT_TRUE(k.Is(s));
    EXPECT_EQ(k.AssertCode(c), nullptr);
  }
  // Code 99 has no row and takes the prefix of code 0.
  EXPECT_EQ(NewKID(99, eth::Bytes{1}).String().substr(0, 4), "kunk");

  auto empty = KFromString("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNil());
  EXPECT_TRUE(KID().Is(""));

  // The parse succeeds, so the error comes from the code check; an empty KID shows "kunk" as its
  // actual kind.
  auto [k, err] = SymmetricKey.FromString("");
  EXPECT_TRUE(k.IsNil());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::asError(err)->Op(), "ID Code check");
  EXPECT_EQ(own(err, "expected"), "kpsy");
  EXPECT_EQ(own(err, "actual"), "kunk");

  KID held = NewKID(PrimSecretKey, eth::Bytes{5});
  // Empty text is a valid value here, so it replaces the held key instead of being refused.
  EXPECT_EQ(held.UnmarshalText(""), nullptr);
  EXPECT_TRUE(held.IsNil());
}

TEST(KID, MalformedTextsFail) {
  struct Case {
    std::string text, reason;
    bool cause;
  };
  // The first two texts are no longer than the prefix and get neither a reason nor a cause; only
  // the last reaches the decoder, whose error becomes the cause.
  const Case cases[] = {
      {"kp_", "<absent>", false},
      {"kp__", "<absent>", false},
      {"zzzz1", "unknown prefix", false},
      {"kp__0OIl", "<absent>", true},
  };
  for (const auto& c : cases) {
    auto r = KFromString(c.text);
    ASSERT_FALSE(r) << c.text;
    auto e = errors::asError(r.error());
    EXPECT_EQ(e->Op(), "parse KID");
    EXPECT_EQ(own(r.error(), "string"), c.text);
    EXPECT_EQ(own(r.error(), "reason"), c.reason);
    EXPECT_EQ(e->Cause() != nullptr, c.cause) << c.text;
  }
  KID k = NewKID(Primary, eth::Bytes{1});
  auto err = k.UnmarshalText("kp__0");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::asError(err)->Op(), "unmarshal KID");
  EXPECT_EQ(k, NewKID(Primary, eth::Bytes{1}));
}

}  // namespace
}  // namespace vyn::format::keys
