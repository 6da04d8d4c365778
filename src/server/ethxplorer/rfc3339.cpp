/*
 * Turns Unix seconds into RFC 3339 text in the local zone and such text back into seconds. The
 * parser walks the text once from left to right, checks the ranges of the fields, and then
 * computes the seconds with its own calendar arithmetic, so its result does not depend on the
 * machine's zone. The formatter relies on the C library for the local time and its offset.
 */
#include "src/server/ethxplorer/rfc3339.hpp"

#include <ctime>

namespace vyn::server::ethxplorer {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end. January and February
  // thus belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years as well, so that `yoe` stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // March counts as month 0. For 2024-02-29 the year is 2023 and the month 11, giving 337 + 28 =
  // 365, the last day.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 lie between 0000-03-01 and 1970-01-01. For
  // 2024-02-29: 5 * 146097 + 8765 - 719468 = 19782.
  return era * 146097 + int64_t(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string FormatRFC3339Local(int64_t unixSeconds) {
  std::time_t tt = std::time_t(unixSeconds);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive once the sign is kept, so -9000 seconds gives "-02:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

errors::Result<int64_t> ParseRFC3339(std::string_view s) {
  auto bad = [&](const std::string& what) {
    return std::unexpected(errors::Str("parsing time \"" + std::string(s) + "\": " + what));
  };
  size_t at = 0;
  // Moves `at` on only when all the digits are there.
  auto num = [&](size_t digits, int64_t& out) {
    if (at + digits > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += digits;
    return true;
  };
  auto lit = [&](auto pred) {
    if (at >= s.size() || !pred(s[at])) return false;
    ++at;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  if (!num(4, y) || !lit([](char c) { return c == '-'; }) || !num(2, mo) || !lit([](char c) { return c == '-'; }) ||
      !num(2, d))
    return bad("expected a date as YYYY-MM-DD");
  if (!lit([](char c) { return c == 'T' || c == 't'; })) return bad("expected \"T\" after the date");
  if (!num(2, h) || !lit([](char c) { return c == ':'; }) || !num(2, mi) || !lit([](char c) { return c == ':'; }) ||
      !num(2, se))
    return bad("expected a time of day as hh:mm:ss");
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must precede the day check, which uses the month as an index.
  if (mo < 1 || mo > 12) return bad("month out of range");
  if (d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y))) return bad("day out of range");
  if (h > 23 || mi > 59 || se > 59) return bad("time of day out of range");
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return bad("expected digits after the decimal point");
  }
  int64_t offset = 0;
  // Nothing to do for "Z": the offset stays 0.
  if (lit([](char c) { return c == 'Z' || c == 'z'; })) {
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at] == '-' ? -1 : 1;
    ++at;
    int64_t oh, om;
    if (!num(2, oh) || !lit([](char c) { return c == ':'; }) || !num(2, om) || oh > 23 || om > 59)
      return bad("expected a zone offset as ±hh:mm");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("expected a time zone (\"Z\" or ±hh:mm)");
  }
  if (at != s.size()) return bad("extra text after the time stamp");
  // Local time runs ahead by the offset, so it is subtracted: 13:30+01:00 is 12:30 UTC.
  return daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
}

}  // namespace vyn::server::ethxplorer
