/*
 * Ties an instant to a zone and converts between the two views of it. The constructor normalizes
 * the nanoseconds and looks up the zone in effect once; the calendar getters then split
 * localSeconds() into days and seconds of the day. Date() goes the other way, from wall-clock
 * fields to an instant, and AddDate() is built on it. Arithmetic yields new values, so the zone is
 * looked up again for each result.
 */
#include "src/utc/zoned.hpp"

#include <ctime>
#include <limits>

#include "src/utc/calendar.hpp"

namespace vyn::utc {

using namespace calendar;

namespace {

// "+hhmm" for a zone without an abbreviation.
std::string offsetName(int offset) {
  // Seconds below a full minute are dropped. For -12600 the minutes are 210, which gives "-0330".
  std::string s(1, offset < 0 ? '-' : '+');
  int m = (offset < 0 ? -offset : offset) / 60;
  s += static_cast<char>('0' + m / 600);
  s += static_cast<char>('0' + m / 60 % 10);
  s += static_cast<char>('0' + m % 60 / 10);
  s += static_cast<char>('0' + m % 10);
  return s;
}

}  // namespace

Location::Zone Location::Lookup(std::int64_t unixSeconds) const {
  switch (kind_) {
    case Kind::Utc:
      return {"UTC", 0};
    case Kind::Fixed:
      return {name_.empty() ? offsetName(offset_) : name_, offset_};
    case Kind::Local:
      break;
  }
  // The C library knows the machine's zone; an instant it cannot convert is shown in UTC.
  if (unixSeconds < std::numeric_limits<std::time_t>::min() || unixSeconds > std::numeric_limits<std::time_t>::max())
    return {"UTC", 0};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // Conversion fails when, for instance, the year does not fit the int in tm.
  if (!localtime_r(&t, &tm)) return {"UTC", 0};
  int offset = static_cast<int>(tm.tm_gmtoff);
  std::string name = tm.tm_zone && *tm.tm_zone ? std::string(tm.tm_zone) : offsetName(offset);
  return {std::move(name), offset};
}

ZonedTime::ZonedTime() : ZonedTime(-kSecondsYear1To1970, 0, vyn::utc::Location::UTC()) {}

// Flooring keeps nsec_ in [0, 1e9) for negative input: -1 becomes one second less and 999999999.
// The lookup reads loc_ and sec_, so both must be declared before zone_ in the class.
ZonedTime::ZonedTime(std::int64_t unixSeconds, std::int64_t nanoseconds, vyn::utc::Location loc)
    : sec_(unixSeconds + floorDiv(nanoseconds, kNsPerSec)),
      nsec_(static_cast<std::int32_t>(nanoseconds - floorDiv(nanoseconds, kNsPerSec) * kNsPerSec)),
      loc_(std::move(loc)),
      zone_(loc_.Lookup(sec_)) {}

ZonedTime ZonedTime::Date(std::int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                          vyn::utc::Location loc) {
  // Carry each field into the next larger one, months into years first.
  std::int64_t m = static_cast<std::int64_t>(month) - 1;
  // Must precede the next line, as both use the uncarried month. Month 0 gives m = -1, hence
  // December of the year before.
  year += floorDiv(m, 12);
  m -= floorDiv(m, 12) * 12;
  // Counting from the first of the month lets any day carry: February 30, 2021 becomes March 2.
  std::int64_t days = daysFromCivil(year, static_cast<int>(m) + 1, 1) + (static_cast<std::int64_t>(day) - 1);
  std::int64_t local = days * kSecPerDay + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 + second;
  // The zone's offset at that wall time: first guess the offset in effect at the wall time read as UTC, then
  // take the offset in effect at the instant that guess gives.
  int guess = loc.Lookup(local).offset;
  // Take a zone moving from -5h to -4h at 07:00 UTC and a wall time of 03:30. The guess is -5h,
  // giving 08:30 UTC, where -4h applies; the result is 07:30 UTC. The guess alone would be an hour
  // off.
  int offset = loc.Lookup(local - guess).offset;
  return ZonedTime(local - offset, nanosecond, std::move(loc));
}

std::int64_t ZonedTime::UnixNano() const {
  // 64-bit nanoseconds reach only about 292 years either side of 1970, so the product is formed in
  // 128 bits and then saturated.
  __int128 ns = static_cast<__int128>(sec_) * kNsPerSec + nsec_;
  if (ns > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

bool ZonedTime::IsZero() const { return sec_ == -kSecondsYear1To1970 && nsec_ == 0; }

std::int64_t ZonedTime::Year() const { return civilFromDays(floorDiv(localSeconds(), kSecPerDay)).y; }
int ZonedTime::Month() const { return civilFromDays(floorDiv(localSeconds(), kSecPerDay)).m; }
int ZonedTime::Day() const { return civilFromDays(floorDiv(localSeconds(), kSecPerDay)).d; }
// Flooring keeps times before 1970 in the right day: local second -1 is 86399 seconds into day -1,
// so the hour is 23.
int ZonedTime::Hour() const { return static_cast<int>(localSeconds() - floorDiv(localSeconds(), kSecPerDay) * kSecPerDay) / 3600; }
int ZonedTime::Minute() const { return static_cast<int>(localSeconds() - floorDiv(localSeconds(), 3600) * 3600) / 60; }
int ZonedTime::Second() const { return static_cast<int>(localSeconds() - floorDiv(localSeconds(), 60) * 60); }
int ZonedTime::YearDay() const {
  std::int64_t days = floorDiv(localSeconds(), kSecPerDay);
  return static_cast<int>(days - daysFromCivil(civilFromDays(days).y, 1, 1)) + 1;
}
int ZonedTime::Weekday() const { return weekdayOfDays(floorDiv(localSeconds(), kSecPerDay)); }

ZonedTime ZonedTime::Add(Duration d) const {
  std::int64_t ns = d.count();
  // The remainder has the sign of d, and the constructor carries it: adding -1.5s to a whole
  // second gives two seconds less plus 500,000,000 ns.
  return ZonedTime(sec_ + ns / kNsPerSec, static_cast<std::int64_t>(nsec_) + ns % kNsPerSec, loc_);
}

// Keeps the wall-clock time, not the elapsed time, so a day across an offset change may not last
// 24 hours. Overflowing days carry: January 31, 2021 plus one month is March 3.
ZonedTime ZonedTime::AddDate(int years, int months, int days) const {
  std::int64_t secs = localSeconds() - floorDiv(localSeconds(), kSecPerDay) * kSecPerDay;
  auto c = civilFromDays(floorDiv(localSeconds(), kSecPerDay));
  return Date(c.y + years, c.m + months, c.d + days, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
              static_cast<int>(secs % 60), nsec_, loc_);
}

Duration ZonedTime::Sub(const ZonedTime& o) const {
  // Widening before the subtraction prevents overflow between distant instants.
  __int128 ns = (static_cast<__int128>(sec_) - o.sec_) * kNsPerSec + (nsec_ - o.nsec_);
  if (ns > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return Duration::min();
  return Duration(static_cast<std::int64_t>(ns));
}

std::string ZonedTime::Format(std::string_view layout) const {
  std::string out;
  out.reserve(layout.size() + 10);
  AppendFormat(out, layout);
  return out;
}

std::string ZonedTime::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

}  // namespace vyn::utc
