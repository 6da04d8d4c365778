/*
 * Converts between dates and day counts in closed form, with no loop over years. Both directions
 * shift the year to start in March, so the leap day comes last and the month lengths follow one
 * formula.
 */
#pragma once
// Proleptic Gregorian calendar arithmetic on day and second counts from 1970-01-01, shared by UTC and
// ZonedTime.
#include <cstdint>

#include "src/utc/utc.hpp"

namespace vyn::utc::calendar {

inline constexpr std::int64_t kNsPerSec = 1'000'000'000;
inline constexpr std::int64_t kSecPerDay = 86400;

// Rounds toward negative infinity where / rounds toward zero: floorDiv(-1, 86400) is -1, so the
// second before 1970 falls on day -1.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since March 1: April 1 has shifted month 1, and (153 + 2) / 5 gives 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t y;
  int m, d;
};

constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(0, 1, 1) * kSecPerDay == -kSecondsYear0To1970);
static_assert(daysFromCivil(1, 1, 1) * kSecPerDay == -kSecondsYear1To1970);

constexpr bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
constexpr int daysIn(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Weekday (0 Sunday) of a day count; 1970-01-01 was a Thursday.
constexpr int weekdayOfDays(std::int64_t days) {
  std::int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

}  // namespace vyn::utc::calendar
