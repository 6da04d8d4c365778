#include "src/utc/zoned.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "src/utc/utc.hpp"

namespace vyn::utc {
namespace {

// 2021-03-04T05:06:07.0809Z, a Thursday, day 63 of the year.
const UTC kT = UTC::Unix(1614834367, 80'900'000);

TEST(ZonedTime, LayoutsTable) {
  const Location cet = Location::FixedZone("CET", 3600);
  struct Case {
    std::string_view layout;
    std::string utc, cet;
  } cases[] = {
      {kRFC3339, "2021-03-04T05:06:07Z", "2021-03-04T06:06:07+01:00"},
      {kRFC3339Nano, "2021-03-04T05:06:07.0809Z", "2021-03-04T06:06:07.0809+01:00"},
      {kANSIC, "Thu Mar  4 05:06:07 2021", "Thu Mar  4 06:06:07 2021"},
      {kRFC1123, "Thu, 04 Mar 2021 05:06:07 UTC", "Thu, 04 Mar 2021 06:06:07 CET"},
      {kRFC1123Z, "Thu, 04 Mar 2021 05:06:07 +0000", "Thu, 04 Mar 2021 06:06:07 +0100"},
      {kRFC850, "Thursday, 04-Mar-21 05:06:07 UTC", "Thursday, 04-Mar-21 06:06:07 CET"},
      {kKitchen, "5:06AM", "6:06AM"},
      {kStampMilli, "Mar  4 05:06:07.080", "Mar  4 06:06:07.080"},
      {kDateOnly, "2021-03-04", "2021-03-04"},
      {"January Jan 1 01 Monday Mon 2 _2 02 __2 002", "March Mar 3 03 Thursday Thu 4  4 04  63 063",
       "March Mar 3 03 Thursday Thu 4  4 04  63 063"},
      {"15 3 03 4 04 5 05 PM pm 06 _2006", "05 5 05 6 06 7 07 AM am 21 _2021", "06 6 06 6 06 7 07 AM am 21 _2021"},
      {".0 .000 ,000000000 .9 .999 ,99 .9999", ".0 .080 ,080900000  .08 ,08 .0809", ".0 .080 ,080900000  .08 ,08 .0809"},
      {"Z07 Z0700 Z07:00 -07 -0700 -07:00 -070000 Z07:00:00", "Z Z Z +00 +0000 +00:00 +000000 Z",
       "+01 +0100 +01:00 +01 +0100 +01:00 +010000 +01:00:00"},
      {"no elements here: day", "no elements here: day", "no elements here: day"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kT.Format(c.layout), c.utc) << c.layout;
    EXPECT_EQ(kT.In(cet).Format(c.layout), c.cet) << c.layout;
  }
  // Offsets with seconds, west of UTC; a zone without a name is written as its offset.
  auto odd = kT.In(Location::FixedZone("", -(3 * 3600 + 30 * 60 + 15)));
  EXPECT_EQ(odd.Format("Z07:00:00 -070000 -07:00 MST"), "-03:30:15 -033015 -03:30 -0330");
  EXPECT_EQ(kT.InUTC().String(), "2021-03-04 05:06:07.0809 +0000 UTC");
  std::string buf = "at ";
  EXPECT_EQ(kT.AppendFormat(buf, kTimeOnly), "at 05:06:07");
  EXPECT_EQ(buf, "at 05:06:07");
  // Noon and midnight on the 12-hour clock; a year of five digits.
  EXPECT_EQ(UTC::Unix(1614859200, 0).Format("3PM 03pm"), "12PM 12pm");
  EXPECT_EQ(UTC::Unix(1614816000, 0).Format("3PM"), "12AM");
  EXPECT_EQ(ZonedTime::Date(12345, 1, 1, 0, 0, 0, 0, Location::UTC()).Format(kDateOnly), "12345-01-01");
}

TEST(ZonedTime, AddDateNormalises) {
  struct Case {
    std::string_view from;
    int y, m, d;
    std::string want;
  } cases[] = {
      {"2021-01-31T10:00:00Z", 0, 1, 0, "2021-03-03T10:00:00Z"},   // February 31 is March 3
      {"2020-01-31T10:00:00Z", 0, 1, 0, "2020-03-02T10:00:00Z"},   // in a leap year, March 2
      {"2021-03-01T00:00:00Z", 0, 0, -1, "2021-02-28T00:00:00Z"},
      {"2020-02-29T23:59:59Z", 1, 0, 0, "2021-03-01T23:59:59Z"},
      {"2021-11-15T08:00:00Z", 0, 14, 0, "2023-01-15T08:00:00Z"},
      {"2021-01-15T08:00:00Z", 0, -13, 0, "2019-12-15T08:00:00Z"},
      {"2021-12-31T08:00:00Z", 0, 0, 366, "2023-01-01T08:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = FromString(c.from);
    ASSERT_TRUE(t) << c.from;
    EXPECT_EQ(t->AddDate(c.y, c.m, c.d).Format(kRFC3339), c.want) << c.from;
  }
  // Date carries every field: second 60, minute 60, hour 24, day 0.
  EXPECT_EQ(ZonedTime::Date(2021, 12, 31, 23, 59, 60, 0, Location::UTC()).Format(kRFC3339), "2022-01-01T00:00:00Z");
  EXPECT_EQ(ZonedTime::Date(2021, 3, 0, 24, 60, 0, 0, Location::UTC()).Format(kRFC3339), "2021-03-01T01:00:00Z");
  EXPECT_EQ(ZonedTime::Date(2021, 3, 4, 6, 6, 7, 0, Location::FixedZone("CET", 3600)).Unix(), 1614834367);
}

// Runs with the machine's zone set to a rule with daylight saving time (US Eastern, from a POSIX rule, so no
// zone files are needed).
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, FollowsDaylightSavingTime) {
  // Daylight saving time began on 2021-03-14 at 02:00 EST (07:00Z).
  const UTC before = UTC::Unix(1615705199, 0), after = UTC::Unix(1615705200, 0);
  EXPECT_EQ(before.Local().Format("2006-01-02 15:04:05 -0700 MST"), "2021-03-14 01:59:59 -0500 EST");
  EXPECT_EQ(after.Local().Format("2006-01-02 15:04:05 -0700 MST"), "2021-03-14 03:00:00 -0400 EDT");
  EXPECT_EQ(after.Local().Zone(), (std::pair<std::string, int>{"EDT", -4 * 3600}));
  EXPECT_EQ(after.Local().Location().String(), "Local");
  EXPECT_TRUE(after.Local().Equal(after.InUTC()));

  // A day later is the same wall time, 23 hours later across the change.
  auto noon = ZonedTime::Date(2021, 3, 13, 12, 0, 0, 0, Location::Local());
  EXPECT_EQ(noon.Format(kRFC3339), "2021-03-13T12:00:00-05:00");
  auto next = noon.AddDate(0, 0, 1);
  EXPECT_EQ(next.Format(kRFC3339), "2021-03-14T12:00:00-04:00");
  EXPECT_EQ(next.Sub(noon), std::chrono::hours(23));
  // In and Local move the zone only.
  EXPECT_EQ(next.InUTC().Format(kRFC3339), "2021-03-14T16:00:00Z");
  EXPECT_EQ(next.In(Location::FixedZone("X", 0)).Format("15:04 MST"), "16:00 X");
}

}  // namespace
}  // namespace vyn::utc
