/*
 * Pins the exact output and accepted input of UTC with GoogleTest: text, JSON and binary forms,
 * the ISO 8601 reader, monotonic differences, rounding, calendar fields and use as an error field.
 * Table-driven tests build expected instants with Unix() and stream the row's text, so a failing
 * row can be identified. Checks of failed reads start from a nonzero value, so that an unwanted
 * overwrite shows. One test swaps the process-wide clock pointer nowFn and has to put it back.
 */
#include "src/utc/utc.hpp"

#include <gtest/gtest.h>

namespace vyn::utc {
namespace {

using namespace std::chrono_literals;

// 10000-01-01T00:00:00Z and -0001-12-31T00:00:00Z
const UTC kYear10000 = UTC::Unix(253402300800, 0);
// Exactly one day before Min; kYear10000 is one second past the whole seconds of Max. Together
// they probe both ends of the writable years.
const UTC kYearMinus1 = UTC::Unix(-kSecondsYear0To1970 - 86400, 0);

// Clamping replaces the year alone and keeps month, day and time. So kYearMinus1 prints as
// 0000-12-31, which reads as later than Min although the instant is earlier.
TEST(UTCTest, TextForm) {
  struct Case {
    UTC t;
    std::string text;
  } cases[] = {
      {Zero, "0001-01-01T00:00:00.000Z"},
      {Min, "0000-01-01T00:00:00.000Z"},
      {Max, "9999-12-31T23:59:59.999Z"},  // truncated, never rounded up
      {UTC::Unix(0, 0), "1970-01-01T00:00:00.000Z"},
      {UTC::Unix(0, 999'999'999), "1970-01-01T00:00:00.999Z"},
      {UTC::Unix(-1, 0), "1969-12-31T23:59:59.000Z"},
      {UTC::Unix(1614834367, 89'500'000), "2021-03-04T05:06:07.089Z"},
      {UTC::UnixMilli(1583020740123), "2020-02-29T23:59:00.123Z"},
      {UTC::Unix(1, -1), "1970-01-01T00:00:00.999Z"},  // nanoseconds carried into seconds
      {kYear10000, "9999-01-01T00:00:00.000Z"},         // year clamped
      {kYearMinus1, "0000-12-31T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.String(), c.text) << c.text;
}

// Seconds are stored counted from year 0, so Unix(0, 0) encodes 62167219200, which is
// 0x0E79747C00. Min gives nine zero bytes and Zero gives none, so the length alone tells these two
// apart.
TEST(UTCTest, BinaryForm) {
  struct Case {
    UTC t;
    Bytes bin;
  } cases[] = {
      {Zero, {}},
      {UTC::Unix(0, 0), {0x0E, 0x79, 0x74, 0x7C, 0, 0, 0, 0, 0}},
      {Min, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Max, {0x49, 0x79, 0x68, 0xBD, 0x7F, 0x3B, 0x9A, 0xC9, 0xFF}},
      {UTC::Unix(1, 5), {0x0E, 0x79, 0x74, 0x7C, 1, 0, 0, 0, 5}},
  };
  for (const auto& c : cases) {
    auto b = c.t.MarshalBinary();
    ASSERT_TRUE(b) << c.t.String();
    EXPECT_EQ(*b, c.bin) << c.t.String();
    // Differs from every row, so the empty input has to actively reset the value to Zero to pass.
    UTC back = UTC::Unix(7, 7);
    EXPECT_EQ(back.UnmarshalBinary(c.bin), nullptr);
    EXPECT_EQ(back, c.t) << c.t.String();
    EXPECT_EQ(back.Nanosecond(), c.t.Nanosecond());
  }
}

TEST(UTCTest, BinaryReading) {
  // nanoseconds of 1.5e9 carry into the seconds
  UTC t;
  // The last four bytes, 0x59682F00, are 1,500,000,000: one second is carried and 500,000,000
  // nanoseconds remain.
  ASSERT_EQ(t.UnmarshalBinary(Bytes{0x0E, 0x79, 0x74, 0x7C, 0, 0x59, 0x68, 0x2F, 0x00}), nullptr);
  EXPECT_EQ(t, UTC::Unix(1, 500'000'000));
  // every 40-bit count is read, even beyond year 9999
  ASSERT_EQ(t.UnmarshalBinary(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), nullptr);
  // Five 0xFF bytes are 2^40 - 1 seconds since year 0; subtracting kSecondsYear0To1970 moves that
  // count to the 1970 epoch.
  EXPECT_EQ(t, UTC::Unix((std::int64_t{1} << 40) - 1 - kSecondsYear0To1970, 0));

  UTC keep = UTC::Unix(42, 0);
  auto err = keep.UnmarshalBinary(Bytes(8, 0));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::asError(err)->ErrorNoTrace(),
            "op [UTC.UnmarshalBinary] kind [invalid] reason [invalid length (expected 9)] length [8]");
  EXPECT_EQ(keep, UTC::Unix(42, 0));
}

// The three writers must fail with the validator's own error, so its Op is UTC.ValidateISO8601 and
// not the name of the writer. String() still works for these instants, and the error's utc field
// therefore shows the clamped year.
TEST(UTCTest, YearsOutsideRangeAreNotWritten) {
  for (const UTC& t : {kYear10000, kYearMinus1}) {
    auto text = t.MarshalText();
    auto json = t.MarshalJSON();
    auto bin = t.MarshalBinary();
    ASSERT_FALSE(text);
    ASSERT_FALSE(json);
    ASSERT_FALSE(bin);
    for (const auto& e : {text.error(), json.error(), bin.error()}) {
      auto rec = errors::asError(e);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Op(), "UTC.ValidateISO8601");
      EXPECT_EQ(rec->Kind(), errors::K::Invalid);
      EXPECT_EQ(rec->GetField("reason").first, "year outside of range [0,9999]");
      EXPECT_EQ(rec->GetField("utc").first, t.String());
    }
  }
  EXPECT_EQ(Min.ValidateISO8601(), nullptr);
  EXPECT_EQ(Max.ValidateISO8601(), nullptr);
}

TEST(UTCTest, TextAndJson) {
  EXPECT_EQ(*Zero.MarshalText(), "");
  EXPECT_EQ(*Zero.MarshalJSON(), "\"\"");
  EXPECT_EQ(*Max.MarshalJSON(), "\"9999-12-31T23:59:59.999Z\"");

  struct Case {
    std::string_view json;
    bool ok;
    UTC want;
  } cases[] = {
      {"\"\"", true, Zero},
      {"null", true, Zero},
      {"\"2021-03-04T05:06:07.089Z\"", true, UTC::Unix(1614834367, 89'000'000)},
      {"0", false, {}},
      {"{}", false, {}},
      {"\"2021-3-04\"", false, {}},
      {"\"2021", false, {}},
  };
  for (const auto& c : cases) {
    // Neither Zero nor any expected value, so one comparison below proves both that success
    // replaces the value and that failure leaves it alone.
    UTC t = UTC::Unix(5, 0);
    auto err = t.UnmarshalJSON(c.json);
    EXPECT_EQ(err == nullptr, c.ok) << c.json;
    EXPECT_EQ(t, c.ok ? c.want : UTC::Unix(5, 0)) << c.json;
  }
  UTC t = UTC::Unix(5, 0);
  EXPECT_EQ(t.UnmarshalText(""), nullptr);
  EXPECT_TRUE(t.IsZero());
}

TEST(UTCTest, FromStringShapes) {
  // Offsets below are seconds into this day: 05:06:07 is 5*3600 + 6*60 + 7 = 18367, and 05:06 is
  // 18360. A zone of +01:00 subtracts 3600 to reach UTC, while -02:30 adds 9000. Shapes without a
  // zone are read as UTC.
  const std::int64_t day = 1614816000;  // 2021-03-04T00:00:00Z
  struct Case {
    std::string_view s;
    UTC want;
  } cases[] = {
      {"2021-03-04T05:06:07.089Z", UTC::Unix(day + 18367, 89'000'000)},
      {"2021-03-04T05:06:07.089+01:00", UTC::Unix(day + 18367 - 3600, 89'000'000)},
      {"2021-03-04", UTC::Unix(day, 0)},
      {"2021-03-04Z", UTC::Unix(day, 0)},
      {"2021-03-04-02:30", UTC::Unix(day + 9000, 0)},
      {"2021-03-04T05:06:07Z", UTC::Unix(day + 18367, 0)},
      {"2021-03-04T05:06:07.5Z", UTC::Unix(day + 18367, 500'000'000)},            // one fraction digit
      {"2021-03-04T05:06:07.1234567891Z", UTC::Unix(day + 18367, 123'456'789)},  // tenth digit ignored
      {"2021-03-04T5:06:07Z", UTC::Unix(day + 18367, 0)},                         // one-digit hour
      {"2021-03-04T05:06+01:00", UTC::Unix(day + 18360 - 3600, 0)},
      {"2021-03-04T05:06:07", UTC::Unix(day + 18367, 0)},
      {"2021-03-04T05:06:07.25", UTC::Unix(day + 18367, 250'000'000)},
      {"2021-03-04T05:06", UTC::Unix(day + 18360, 0)},
      {"2020-02-29", UTC::Unix(1582934400, 0)},
      {"0000-01-01", Min},
      {"", Zero},
  };
  for (const auto& c : cases) {
    auto t = FromString(c.s);
    ASSERT_TRUE(t) << c.s << ": " << errors::message(t.error());
    EXPECT_EQ(*t, c.want) << c.s << " read as " << t->String();
  }
}

// Covers missing digits, dates not in the calendar (2021 has no February 29), fields past their
// range, an empty fraction, a space instead of T, and malformed zones. Each error must carry the
// rejected input unchanged and a cause.
TEST(UTCTest, FromStringFailures) {
  for (std::string_view bad : {"2021-3-04", "21-03-04", "2021-02-29", "2021-13-01", "2021-03-04T24:00",
                               "2021-03-04T05:60", "2021-03-04T05:06:60", "2021-03-04T05:06:07.", "2021-03-04 05:06",
                               "2021-03-04T05:06:07ZZ", "2021-03-04T05:06:07+0100", "now"}) {
    auto t = FromString(bad);
    ASSERT_FALSE(t) << bad;
    auto rec = errors::asError(t.error());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Op(), "parse");
    EXPECT_EQ(rec->Kind(), errors::K::Other);
    EXPECT_EQ(rec->GetField("utc").first, bad);
    EXPECT_TRUE(rec->Cause());
  }
}

TEST(UTCTest, MonotonicReadings) {
  auto wall = std::chrono::system_clock::time_point(1'600'000'000s);
  auto mono = std::chrono::steady_clock::time_point(1000s);
  UTC a = UTC::New(wall, mono);
  // By wall time b is an hour before a, by monotonic time five seconds after it; Sub and After
  // must follow the monotonic reading.
  UTC b = UTC::New(wall - 1h, mono + 5s);  // the wall clock was set back in between
  EXPECT_EQ(b.Sub(a), 5s);
  EXPECT_TRUE(b.After(a));
  // Stripping one side is enough to fall back to wall times, since both readings are needed for a
  // monotonic difference.
  EXPECT_EQ(b.StripMono().Sub(a), -1h + 0s);  // without readings the wall times count
  EXPECT_TRUE(a.Equal(a.StripMono()));
  EXPECT_FALSE(a.StripMono().Mono());
  EXPECT_EQ(a.Add(2s).Sub(a), 2s);

  // The wall time is 12:47:14, so truncation drops 47 minutes and 14 seconds.
  UTC hour = UTC::New(wall + 1234s, mono).Truncate(1h);
  EXPECT_EQ(hour.String(), "2020-09-13T12:00:00.000Z");
  EXPECT_FALSE(hour.Mono());

  // nowFn is shared by the whole process; without restoring it, later callers of Now() would keep
  // getting the fixed instant.
  auto saved = nowFn.load();
  nowFn = [] { return UTC::New(std::chrono::system_clock::time_point(1'600'000'000s)); };
  EXPECT_EQ(Now().Unix(), 1'600'000'000);
  nowFn = saved;
  EXPECT_TRUE(Now().Mono());
}

// Multiples are counted from 0001-01-01, a Monday. 1970-01-01 is 719162 days later, which leaves 3
// when divided by 7, so truncating that Thursday to seven days gives Monday 1969-12-29.
TEST(UTCTest, TruncateAndRound) {
  UTC t = UTC::Unix(90, 0);  // 00:01:30
  EXPECT_EQ(t.Truncate(1min), UTC::Unix(60, 0));
  EXPECT_EQ(t.Round(1min), UTC::Unix(120, 0));  // halfway up
  // The remainder is one nanosecond short of half a minute, so it rounds down.
  EXPECT_EQ(UTC::Unix(89, 999'999'999).Round(1min), UTC::Unix(60, 0));
  EXPECT_EQ(t.Truncate(0s), t);
  // Truncation goes to the earlier multiple even before 1970, not toward zero.
  EXPECT_EQ(UTC::Unix(-1, 0).Truncate(24h), UTC::Unix(-86400, 0));
  // counted from the zero instant: 7 days from year 1 (a Monday) are not 7 days from 1970
  EXPECT_EQ(UTC::Unix(0, 0).Truncate(7 * 24h).Weekday(), Weekday::Monday);
}

TEST(UTCTest, CalendarFields) {
  UTC t = UTC::Unix(1614834367, 0);
  auto [y, m, d] = t.Date();
  EXPECT_EQ(y, 2021);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(t.Hour(), 5);
  EXPECT_EQ(t.Minute(), 6);
  EXPECT_EQ(t.Second(), 7);
  EXPECT_EQ(t.YearDay(), 63);
  EXPECT_EQ(t.Weekday(), Weekday::Thursday);
  EXPECT_EQ(t.ISOWeek(), (std::pair<std::int64_t, int>{2021, 9}));
  // This is Sunday 2021-01-03. ISO weeks start on Monday and belong to the year of their Thursday,
  // so the day still counts to week 53 of 2020.
  EXPECT_EQ(UTC::Unix(1609632000, 0).ISOWeek(), (std::pair<std::int64_t, int>{2020, 53}));
  EXPECT_EQ(Max.YearDay(), 365);
  EXPECT_EQ(Max.Weekday(), Weekday::Friday);
  EXPECT_EQ(UTC::Unix(-1, 999'000'000).UnixMilli(), -1);  // rounded down
  EXPECT_EQ(UTC::Unix(1, 500).UnixNano(), 1'000'000'500);
  EXPECT_TRUE(Zero.IsZero());
  EXPECT_FALSE(Min.IsZero());
}

// The two renderings differ for the zero value: the message shows its full text form, the JSON an
// empty string.
TEST(UTCTest, AsErrorField) {
  auto e = errors::NoTrace("op", "at", UTC::Unix(0, 0), "zero", Zero);
  EXPECT_EQ(e->ErrorNoTrace(), "op [op] kind [unclassified error] at [1970-01-01T00:00:00.000Z] zero [0001-01-01T00:00:00.000Z]");
  EXPECT_EQ(*e->MarshalJSON(), R"({"op":"op","kind":"unclassified error","at":"1970-01-01T00:00:00.000Z","zero":""})");
}

}  // namespace
}  // namespace vyn::utc
