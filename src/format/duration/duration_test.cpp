/*
 * Checks the text, JSON and rounding rules of nanosecond durations with tables of inputs and
 * expected results. StandardString and ParseStandard are tested as a pair, one undoing the other.
 * Spec wraps the same duration with a shorter text and a looser reader, and its failures are
 * checked by their error fields as well.
 */
#include "src/format/duration/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace vyn::format::duration {
namespace {

using namespace std::chrono_literals;

// Each text is also parsed back, so printing may not lose even a nanosecond. The last two rows are
// the ends of the 64-bit range; the lowest value has no positive counterpart, so neither direction
// can rely on plain negation.
TEST(DurationTest, StandardText) {
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {3s + 1ns, "3.000000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-1h, "-1h0m0s"},
      {-1500ns, "-1.5µs"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StandardString(c.d), c.text);
    auto back = ParseStandard(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

// Covers spellings beyond the printed ones: a plus sign, digits missing on one side of the point,
// and both U+00B5 and U+03BC as the micro sign. Zero may stand without a unit, while 10 fails
// below.
TEST(DurationTest, StandardReader) {
  struct Case {
    std::string_view s;
    Duration d;
  } cases[] = {
      {"0", 0ns},      {"+5s", 5s},         {"1h10s", 3610s},         {"1.5h", 90min},
      {".5s", 500ms},  {"1.s", 1s},         {"1us", 1us},             {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us}, {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto r = ParseStandard(c.s);
    ASSERT_TRUE(r) << c.s << ": " << r.error();
    EXPECT_EQ(*r, c.d) << c.s;
  }
  // The range limit applies to the result, not just the digits: 3000000h is about 1.08e19 ns,
  // above the maximum of about 9.22e18. 9223372036854775808ns is one too many, though its negative
  // form is accepted above.
  struct Bad {
    std::string_view s;
    std::string err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"10", "time: missing unit in duration \"10\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& b : bad) {
    auto r = ParseStandard(b.s);
    ASSERT_FALSE(r) << b.s;
    EXPECT_EQ(r.error(), b.err);
  }
}

// Zero minutes and seconds are dropped, so 3610s is 1h10s and not 1h0m10s. The negative value
// keeps the standard form.
TEST(SpecTest, CompactText) {
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {0s, "0s"},          {1s, "1s"},       {100ms, "100ms"},      {60s, "1m"},
      {10min, "10m"},      {3600s, "1h"},    {3610s, "1h10s"},      {36h, "36h"},
      {100h, "100h"},      {-1h, "-1h0m0s"}, {20min + 500ms, "20m0.5s"}, {1h + 500ms, "1h0.5s"},
      {90s, "1m30s"},      {1h + 20s, "1h20s"}, {70min, "1h10m"},   {1500ns, "1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(Spec(c.d).String(), c.text) << c.text;
}

// A number without a unit counts as seconds. 1.9e-9 is 1.9 ns and is cut to 1 ns, not rounded to
// 2.
TEST(SpecTest, FromString) {
  struct Case {
    std::string_view s;
    Duration d;
  } cases[] = {
      {"10", 10s}, {"1.5", 1500ms}, {"1e3", 1000s}, {"5m", 5min}, {"-2.5", -2500ms}, {"+3", 3s}, {"1h10s", 3610s},
      {"1e-9", 1ns}, {"1.9e-9", 1ns},  // toward zero
  };
  for (const auto& c : cases) {
    auto r = FromString(c.s);
    ASSERT_TRUE(r) << c.s;
    EXPECT_EQ(r->duration(), c.d) << c.s;
  }
  // Common floating-point readers accept nan, inf and 0x10, and 1e400 is too large for a double,
  // so these rows guard the path for bare numbers.
  for (std::string_view bad : {"10x", "", "abc", "nan", "inf", "1e400", "0x10"}) {
    auto r = FromString(bad);
    ASSERT_FALSE(r) << bad;
    auto e = errors::asError(r.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Op(), "parse");
    EXPECT_EQ(e->Kind(), errors::K::Other);
    EXPECT_EQ(e->GetField("duration_spec"), (std::pair<std::string, bool>{std::string(bad), true}));
    EXPECT_TRUE(e->Cause());
  }
  EXPECT_EQ(errors::asError(FromString("10x").error())->ErrorNoTrace(),
            "op [parse] kind [unclassified error] duration_spec [10x] cause [time: unknown unit \"x\" in duration \"10x\"]");
}

TEST(SpecTest, Json) {
  struct Case {
    std::string_view json;
    Duration d;  // ignored when err
    bool err;
  } cases[] = {
      {"5", 5s, false},        {"\"5m\"", 5min, false}, {"\"5\"", 5s, false}, {"1.25", 1250ms, false},
      {"null", {}, true},      {"true", {}, true},      {"{}", {}, true},     {"\"x\"", {}, true},
  };
  for (const auto& c : cases) {
    // 7s equals none of the expected results, so a decoder that reports success without storing
    // anything is caught too.
    Spec s(7s);
    auto err = s.UnmarshalJSON(c.json);
    if (c.err) {
      ASSERT_TRUE(err) << c.json;
      auto e = errors::asError(err);
      EXPECT_EQ(e->Op(), "unmarshal duration");
      EXPECT_EQ(e->Kind(), errors::K::Invalid);
      EXPECT_EQ(s, Spec(7s)) << c.json;  // unchanged
    } else {
      ASSERT_FALSE(err) << c.json << ": " << errors::message(err);
      EXPECT_EQ(s.duration(), c.d) << c.json;
    }
  }
  nlohmann::ordered_json j;
  Spec(90min).toJson(j);
  EXPECT_EQ(j.dump(), "\"1h30m\"");
  auto e = errors::NoTrace("op", "timeout", Spec(90min));
  EXPECT_EQ(*e->MarshalJSON(), R"({"op":"op","kind":"unclassified error","timeout":"1h30m"})");
  EXPECT_EQ(e->ErrorNoTrace(), "op [op] kind [unclassified error] timeout [1h30m]");
}

// Decimals count in the largest fitting unit: 1234567890ns is 1.23456789s, so 3 gives 1.235s and 1
// gives 1.2s. The values -2 and 7 act like 0 and 3. 75.6s becomes 76s even with three decimals.
// The largest duration stays as it is, since rounding its 16.85 seconds up to 17 would overflow.
TEST(SpecTest, RoundTo) {
  struct Case {
    Duration d;
    int decimals;
    Duration want;
  } cases[] = {
      {800ns, 3, 800ns},
      {800ns, 0, 800ns},
      {1us, 0, 1us},
      {-5s, 0, -5s},
      {1234567890ns, 3, 1235ms},
      {1234567890ns, 1, 1200ms},
      {1234567890ns, 0, 1s},
      {1234567890ns, -2, 1s},
      {1234567890ns, 7, 1235ms},
      {5432100ns, 2, 5430us},
      {75600ms, 0, 76s},
      {75600ms, 3, 76s},
      {2500ns, 0, 3us},  // halfway away from zero
      {1500us, 0, 2ms},
      {Duration(std::numeric_limits<std::int64_t>::max()), 3, Duration(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Spec(c.d).RoundTo(c.decimals).duration(), c.want) << c.d.count() << " with " << c.decimals;
  EXPECT_EQ(Spec(1234567890ns).Round(), Spec(1235ms));
}

}  // namespace
}  // namespace vyn::format::duration
