// Layout-driven formatting of a ZonedTime. A layout shows how the reference time, Mon Jan 2 15:04:05 MST 2006
// (or 01/02 03:04:05PM '06 -0700), would be written; every element of it is replaced by the same element of
// the time, everything else is copied.
#include "src/utc/calendar.hpp"
#include "src/utc/zoned.hpp"

namespace vyn::utc {

using namespace calendar;

namespace {

// What nextElement can find and AppendFormat can write; the notes show the spelling in the layout.
// None marks the end of the search, not a piece of text.
enum class Elem {
  None,
  LongMonth,        // January
  Month,            // Jan
  NumMonth,         // 1
  ZeroMonth,        // 01
  LongWeekDay,      // Monday
  WeekDay,          // Mon
  Day,              // 2
  UnderDay,         // _2
  ZeroDay,          // 02
  UnderYearDay,     // __2
  ZeroYearDay,      // 002
  Hour,             // 15
  Hour12,           // 3
  ZeroHour12,       // 03
  Minute,           // 4
  ZeroMinute,       // 04
  Second,           // 5
  ZeroSecond,       // 05
  LongYear,         // 2006
  Year,             // 06
  PM,               // PM
  pm,               // pm
  TZ,               // MST
  ISO8601TZ,        // Z0700
  ISO8601SecondsTZ, // Z070000
  ISO8601ShortTZ,   // Z07
  ISO8601ColonTZ,   // Z07:00
  ISO8601ColonSecondsTZ,  // Z07:00:00
  NumTZ,            // -0700
  NumSecondsTZ,     // -070000
  NumShortTZ,       // -07
  NumColonTZ,       // -07:00
  NumColonSecondsTZ,  // -07:00:00
  FracSecond0,      // ,000 or .000: that many digits
  FracSecond9,      // ,999 or .999: up to that many digits, trailing zeros dropped
};

// The layout text before `at` is literal, and the search resumes at at + len.
struct Chunk {
  std::size_t at = 0, len = 0;  // where the element starts in the layout and its length
  Elem elem = Elem::None;
  int digits = 0;     // of a fraction
  char separator = 0;  // of a fraction
};

// compare cuts the range at the end of s, so a pattern longer than the rest does not match; i must
// not exceed s.size(), or compare throws.
bool startsWith(std::string_view s, std::size_t i, std::string_view p) { return s.compare(i, p.size(), p) == 0; }
bool isDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The first element of the layout at or after `from`; Elem::None when there is none.
Chunk nextElement(std::string_view l, std::size_t from) {
  for (std::size_t i = from; i < l.size(); ++i) {
    auto is = [&](std::string_view p) { return startsWith(l, i, p); };
    auto at = [&](std::size_t len, Elem e) { return Chunk{i, len, e}; };
    switch (l[i]) {
      case 'J':
        // Where one spelling begins another, the longer is tried first, here and in the cases
        // below; otherwise "January" would match as "Jan" and leave "uary" as text.
        if (is("January")) return at(7, Elem::LongMonth);
        if (is("Jan")) return at(3, Elem::Month);
        break;
      case 'M':
        if (is("Monday")) return at(6, Elem::LongWeekDay);
        if (is("Mon")) return at(3, Elem::WeekDay);
        if (is("MST")) return at(3, Elem::TZ);
        break;
      case '0':
        // Must be caught at its first zero: one step later the rest would read as "02", the day of
        // the month.
        if (is("002")) return at(3, Elem::ZeroYearDay);
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          // Indexed by the second digit less one: "04" takes entry 3, ZeroMinute.
          constexpr Elem kZero[] = {Elem::ZeroMonth, Elem::ZeroDay, Elem::ZeroHour12, Elem::ZeroMinute, Elem::ZeroSecond, Elem::Year};
          return at(2, kZero[l[i + 1] - '1']);
        }
        break;
      case '1':
        if (is("15")) return at(2, Elem::Hour);
        return at(1, Elem::NumMonth);
      case '2':
        if (is("2006")) return at(4, Elem::LongYear);
        return at(1, Elem::Day);
      case '_':
        if (is("_2")) {
          // "_2006" is an underscore followed by the year.
          if (is("_2006")) return Chunk{i + 1, 4, Elem::LongYear};
          return at(2, Elem::UnderDay);
        }
        // "_2" does not match at the first of two underscores, so the search gets here; without
        // this test the second underscore would be taken as UnderDay.
        if (is("__2")) return at(3, Elem::UnderYearDay);
        break;
      case '3':
        return at(1, Elem::Hour12);
      case '4':
        return at(1, Elem::Minute);
      case '5':
        return at(1, Elem::Second);
      case 'P':
        if (is("PM")) return at(2, Elem::PM);
        break;
      case 'p':
        if (is("pm")) return at(2, Elem::pm);
        break;
      case '-':
        // "-07" begins all five spellings, so it comes last; the '-' signs in "2006-01-02" match
        // none of them and stay text.
        if (is("-07:00:00")) return at(9, Elem::NumColonSecondsTZ);
        if (is("-070000")) return at(7, Elem::NumSecondsTZ);
        if (is("-07:00")) return at(6, Elem::NumColonTZ);
        if (is("-0700")) return at(5, Elem::NumTZ);
        if (is("-07")) return at(3, Elem::NumShortTZ);
        break;
      case 'Z':
        if (is("Z07:00:00")) return at(9, Elem::ISO8601ColonSecondsTZ);
        if (is("Z070000")) return at(7, Elem::ISO8601SecondsTZ);
        if (is("Z07:00")) return at(6, Elem::ISO8601ColonTZ);
        if (is("Z0700")) return at(5, Elem::ISO8601TZ);
        if (is("Z07")) return at(3, Elem::ISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by another digit.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          std::size_t j = i + 1;
          while (j < l.size() && l[j] == l[i + 1]) ++j;
          // In "15.04.05" the 0 after the dot is followed by 4, so the dot is plain text and "04"
          // is read next as the minutes.
          if (!isDigitAt(l, j)) {
            // The length covers the separator, the digit count does not: ".000" has length 4 and 3
            // digits.
            Chunk c{i, j - i, l[i + 1] == '0' ? Elem::FracSecond0 : Elem::FracSecond9};
            c.digits = static_cast<int>(j - i - 1);
            c.separator = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Placed at the end of the layout, so the caller copies the whole remainder as text.
  return Chunk{l.size(), 0, Elem::None};
}

// v in decimal, zero-padded to width; a negative v gets its sign before the padding.
void appendInt(std::string& b, std::int64_t v, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    b += '-';
    // Negating as unsigned gives the magnitude even for the smallest int64, whose negation does
    // not fit the signed type.
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are written back in reverse; the do-while gives 0 its one
  // digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // Width counts digits only: -5 at width 4 becomes "-0005", and a longer number is not cut.
  for (int i = n; i < width; ++i) b += '0';
  while (n > 0) b += buf[--n];
}

// The digits of the nanoseconds: all `digits` of them, or with trailing zeros (and, when nothing is left,
// the separator) dropped.
void appendFraction(std::string& b, int nsec, int digits, char separator, bool trim) {
  if (digits > 9) digits = 9;
  char buf[9];
  int u = nsec;
  // Filling all nine places keeps the leading zeros: 5000000 ns becomes "005000000", which three
  // digits show as ".005". Further digits are cut, not rounded.
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  b += separator;
  b.append(buf, static_cast<std::size_t>(n));
}

constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// Works out the date and time fields once, then alternates between copying literal text and
// writing the element that follows it. Appends to b and leaves what it already holds.
std::string& ZonedTime::AppendFormat(std::string& b, std::string_view layout) const {
  const std::int64_t local = localSeconds();
  // Floored, so the second of the day is not negative before 1970: local -1 gives day -1 and
  // second 86399, which is 23:59:59.
  const std::int64_t days = floorDiv(local, kSecPerDay);
  const auto date = civilFromDays(days);
  const int secOfDay = static_cast<int>(local - days * kSecPerDay);
  const int hour = secOfDay / 3600, minute = secOfDay / 60 % 60, second = secOfDay % 60;
  // Counted from 1 on January 1.
  const int yday = static_cast<int>(days - daysFromCivil(date.y, 1, 1)) + 1;

  std::size_t pos = 0;
  while (pos < layout.size()) {
    Chunk c = nextElement(layout, pos);
    // Comes before the None check, so text after the last element is still copied.
    b.append(layout.substr(pos, c.at - pos));
    if (c.elem == Elem::None) break;
    pos = c.at + c.len;
    switch (c.elem) {
      case Elem::None:
        break;
      case Elem::Year: {
        // The remainder takes the sign of the year, so it is made positive: year -5 is written
        // "05".
        std::int64_t y = date.y % 100;
        appendInt(b, y < 0 ? -y : y, 2);
        break;
      }
      case Elem::LongYear:
        appendInt(b, date.y, 4);
        break;
      case Elem::Month:
        // The short names are the first three letters of the long ones.
        b.append(kLongMonths[date.m - 1].substr(0, 3));
        break;
      case Elem::LongMonth:
        b.append(kLongMonths[date.m - 1]);
        break;
      case Elem::NumMonth:
        appendInt(b, date.m, 0);
        break;
      case Elem::ZeroMonth:
        appendInt(b, date.m, 2);
        break;
      case Elem::WeekDay:
        b.append(kLongDays[weekdayOfDays(days)].substr(0, 3));
        break;
      case Elem::LongWeekDay:
        b.append(kLongDays[weekdayOfDays(days)]);
        break;
      case Elem::Day:
        appendInt(b, date.d, 0);
        break;
      case Elem::UnderDay:
        if (date.d < 10) b += ' ';
        appendInt(b, date.d, 0);
        break;
      case Elem::ZeroDay:
        appendInt(b, date.d, 2);
        break;
      case Elem::UnderYearDay:
        // Padded to three columns: day 7 gets two spaces, day 42 one.
        if (yday < 100) b += ' ';
        if (yday < 10) b += ' ';
        appendInt(b, yday, 0);
        break;
      case Elem::ZeroYearDay:
        appendInt(b, yday, 3);
        break;
      case Elem::Hour:
        appendInt(b, hour, 2);
        break;
      case Elem::Hour12:
        // Hours 0 and 12 both show as 12; 13 shows as 1.
        appendInt(b, hour % 12 == 0 ? 12 : hour % 12, 0);
        break;
      case Elem::ZeroHour12:
        appendInt(b, hour % 12 == 0 ? 12 : hour % 12, 2);
        break;
      case Elem::Minute:
        appendInt(b, minute, 0);
        break;
      case Elem::ZeroMinute:
        appendInt(b, minute, 2);
        break;
      case Elem::Second:
        appendInt(b, second, 0);
        break;
      case Elem::ZeroSecond:
        appendInt(b, second, 2);
        break;
      case Elem::PM:
        b.append(hour >= 12 ? "PM" : "AM");
        break;
      case Elem::pm:
        b.append(hour >= 12 ? "pm" : "am");
        break;
      case Elem::ISO8601TZ:
      case Elem::ISO8601SecondsTZ:
      case Elem::ISO8601ShortTZ:
      case Elem::ISO8601ColonTZ:
      case Elem::ISO8601ColonSecondsTZ:
      case Elem::NumTZ:
      case Elem::NumSecondsTZ:
      case Elem::NumShortTZ:
      case Elem::NumColonTZ:
      case Elem::NumColonSecondsTZ: {
        const bool iso = c.elem == Elem::ISO8601TZ || c.elem == Elem::ISO8601SecondsTZ || c.elem == Elem::ISO8601ShortTZ ||
                         c.elem == Elem::ISO8601ColonTZ || c.elem == Elem::ISO8601ColonSecondsTZ;
        // Only the Z07 family writes Z for a zero offset; the -07 family goes on and writes +00
        // there.
        if (iso && zone_.offset == 0) {
          b += 'Z';
          break;
        }
        const bool colon = c.elem == Elem::ISO8601ColonTZ || c.elem == Elem::ISO8601ColonSecondsTZ ||
                           c.elem == Elem::NumColonTZ || c.elem == Elem::NumColonSecondsTZ;
        const bool hoursOnly = c.elem == Elem::ISO8601ShortTZ || c.elem == Elem::NumShortTZ;
        const bool seconds = c.elem == Elem::ISO8601SecondsTZ || c.elem == Elem::ISO8601ColonSecondsTZ ||
                             c.elem == Elem::NumSecondsTZ || c.elem == Elem::NumColonSecondsTZ;
        // The sign is written apart and the parts come from the magnitude: an offset of -12600
        // seconds gives "-03:30" in the colon form.
        int abs = zone_.offset < 0 ? -zone_.offset : zone_.offset;
        b += zone_.offset < 0 ? '-' : '+';
        appendInt(b, abs / 3600, 2);
        if (!hoursOnly) {
          if (colon) b += ':';
          appendInt(b, abs / 60 % 60, 2);
        }
        if (seconds) {
          if (colon) b += ':';
          appendInt(b, abs % 60, 2);
        }
        break;
      }
      case Elem::TZ:
        // A zone without a name shows its offset as sign, hours and minutes: 19800 becomes
        // "+0530".
        if (!zone_.name.empty()) {
          b.append(zone_.name);
        } else {
          int abs = zone_.offset < 0 ? -zone_.offset : zone_.offset;
          b += zone_.offset < 0 ? '-' : '+';
          appendInt(b, abs / 3600, 2);
          appendInt(b, abs / 60 % 60, 2);
        }
        break;
      case Elem::FracSecond0:
        appendFraction(b, nsec_, c.digits, c.separator, false);
        break;
      case Elem::FracSecond9:
        // With 120000000 ns, ".999" writes ".12" where ".000" writes ".120".
        appendFraction(b, nsec_, c.digits, c.separator, true);
        break;
    }
  }
  return b;
}

}  // namespace vyn::utc
