/*
 * Implements a point in time as whole seconds from 1970 plus nanoseconds, with an optional
 * monotonic reading beside them. Arithmetic joins the two parts into one 128-bit nanosecond count
 * and splits it again, while calendar fields come from floored day counts. The marshalling methods
 * write the zero time as empty and refuse years outside 0 to 9999. Reading text tries a fixed list
 * of shapes in order and takes the first that fits.
 */
#include "src/utc/utc.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "src/utc/calendar.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::utc {

using namespace calendar;

namespace {

// Clamps instead of wrapping: an int64 of nanoseconds reaches only about 292 years either way.
Duration saturate(__int128 ns) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (ns < lo) return Duration(lo);
  if (ns > hi) return Duration(hi);
  return Duration(static_cast<std::int64_t>(ns));
}

// Widened before multiplying, as seconds far from 1970 would overflow 64 bits once turned into
// nanoseconds.
__int128 wallNs(std::int64_t sec, std::int32_t nsec) { return static_cast<__int128>(sec) * kNsPerSec + nsec; }

UTC fromWallNs(__int128 ns) {
  __int128 sec = ns / kNsPerSec, rem = ns % kNsPerSec;
  // Division rounds toward zero, but the nanoseconds are kept non-negative: -1 ns first gives 0
  // and -1, then becomes second -1 and 999999999.
  if (rem < 0) {
    rem += kNsPerSec;
    --sec;
  }
  return UTC::Unix(static_cast<std::int64_t>(sec), static_cast<std::int64_t>(rem));
}

}  // namespace

// ---- making ----

UTC UTC::New(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Unix(0, ns);
}

UTC UTC::New(std::chrono::system_clock::time_point t, std::chrono::steady_clock::time_point mono) {
  UTC u = New(t);
  u.hasMono_ = true;
  u.mono_ = std::chrono::duration_cast<std::chrono::nanoseconds>(mono.time_since_epoch()).count();
  return u;
}

UTC SystemNow() { return UTC::New(std::chrono::system_clock::now(), std::chrono::steady_clock::now()); }

std::optional<std::chrono::steady_clock::time_point> UTC::Mono() const {
  if (!hasMono_) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(Duration(mono_)));
}

// ---- arithmetic ----

UTC UTC::Add(Duration d) const {
  UTC u = fromWallNs(wallNs(sec_, nsec_) + d.count());
  // The monotonic reading moves by the same d, so Sub between the result and the original agrees
  // on either clock.
  if (hasMono_) {
    u.hasMono_ = true;
    u.mono_ = mono_ + d.count();
  }
  return u;
}

UTC UTC::Truncate(Duration d) const {
  // A step of zero or less rounds nothing, and must not reach the division below.
  if (d.count() <= 0) return StripMono();
  // Multiples are counted from 0001-01-01, a Monday, not from 1970: truncating 1970-01-01, a
  // Thursday, to 7 days gives Monday 1969-12-29.
  __int128 since = wallNs(sec_ + kSecondsYear1To1970, nsec_);
  __int128 r = since % d.count();
  // Before year 1 the remainder is negative; adding d makes the step still go back in time.
  if (r < 0) r += d.count();
  return fromWallNs(wallNs(sec_, nsec_) - r);
}

UTC UTC::Round(Duration d) const {
  if (d.count() <= 0) return StripMono();
  __int128 since = wallNs(sec_ + kSecondsYear1To1970, nsec_);
  __int128 r = since % d.count();
  if (r < 0) r += d.count();
  // An exact half goes up: 1.5 s rounded to 1 s has r at half of d and gives 2 s.
  if (r + r < d.count()) return fromWallNs(wallNs(sec_, nsec_) - r);
  return fromWallNs(wallNs(sec_, nsec_) + (d.count() - r));
}

Duration UTC::Sub(const UTC& o) const {
  // With a monotonic reading on both sides the wall clock is ignored, so setting the clock does
  // not distort the interval. One side alone is not enough, as the two counts have different
  // origins.
  if (hasMono_ && o.hasMono_) return saturate(static_cast<__int128>(mono_) - o.mono_);
  return saturate(wallNs(sec_, nsec_) - wallNs(o.sec_, o.nsec_));
}

bool UTC::After(const UTC& o) const {
  if (hasMono_ && o.hasMono_) return mono_ > o.mono_;
  return *this > o;
}

bool UTC::Before(const UTC& o) const {
  if (hasMono_ && o.hasMono_) return mono_ < o.mono_;
  return *this < o;
}

// ---- calendar ----

UTC::YMD UTC::Date() const {
  auto c = civilFromDays(floorDiv(sec_, kSecPerDay));
  return {c.y, c.m, c.d};
}

UTC::HMS UTC::Clock() const {
  auto s = static_cast<int>(sec_ - floorDiv(sec_, kSecPerDay) * kSecPerDay);
  return {s / 3600, s / 60 % 60, s % 60};
}

std::int64_t UTC::Year() const { return Date().year; }
int UTC::Month() const { return Date().month; }
int UTC::Day() const { return Date().day; }
int UTC::Hour() const { return Clock().hour; }
int UTC::Minute() const { return Clock().minute; }
int UTC::Second() const { return Clock().second; }

int UTC::YearDay() const {
  auto ymd = Date();
  return static_cast<int>(floorDiv(sec_, kSecPerDay) - daysFromCivil(ymd.year, 1, 1)) + 1;
}

vyn::utc::Weekday UTC::Weekday() const {
  // 1970-01-01 was a Thursday
  std::int64_t days = floorDiv(sec_, kSecPerDay);
  // Day 0 gives 4, Thursday; day -5 gives -1, which becomes 6, Saturday.
  std::int64_t w = (days + 4) % 7;
  if (w < 0) w += 7;
  return static_cast<vyn::utc::Weekday>(w);
}

std::pair<std::int64_t, int> UTC::ISOWeek() const {
  // The week belongs to the year of its Thursday.
  std::int64_t days = floorDiv(sec_, kSecPerDay);
  int wd = static_cast<int>(Weekday());  // 0 Sunday
  int isoWd = wd == 0 ? 7 : wd;           // 1 Monday .. 7 Sunday
  // 2021-01-03 is a Sunday, so its Thursday is three days back, 2020-12-31. That is day 365
  // counted from 0, and 365 / 7 + 1 makes it week 53 of 2020.
  std::int64_t thursday = days + (4 - isoWd);
  auto c = civilFromDays(thursday);
  std::int64_t yday = thursday - daysFromCivil(c.y, 1, 1);
  return {c.y, static_cast<int>(yday / 7) + 1};
}

// Divided before clamping, so milliseconds and microseconds reach far beyond the range of
// UnixNano.
std::int64_t UTC::UnixMilli() const { return static_cast<std::int64_t>(saturate(wallNs(sec_, nsec_) / 1'000'000).count()); }
std::int64_t UTC::UnixMicro() const { return static_cast<std::int64_t>(saturate(wallNs(sec_, nsec_) / 1'000).count()); }
std::int64_t UTC::UnixNano() const { return saturate(wallNs(sec_, nsec_)).count(); }

std::chrono::system_clock::time_point UTC::Time() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(saturate(wallNs(sec_, nsec_))));
}

// ---- text ----

void UTC::AppendString(std::string& out) const {
  char buf[24] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0',
                  '0', ':', '0', '0', ':', '0', '0', '.', '0', '0', '0', 'Z'};
  // Writes from the last digit back over the template's zeros, so short values stay padded; v must
  // not be negative.
  auto put = [&](int pos, std::int64_t v, int width) {
    for (int i = pos + width - 1; i >= pos; --i) {
      buf[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  auto ymd = Date();
  auto hms = Clock();
  // Clamped to fit four digits, so the year 12000 shows as 9999; the marshalling methods refuse
  // such years before they get here.
  std::int64_t y = ymd.year < 0 ? 0 : (ymd.year > 9999 ? 9999 : ymd.year);
  put(0, y, 4);
  put(5, ymd.month, 2);
  put(8, ymd.day, 2);
  put(11, hms.hour, 2);
  put(14, hms.minute, 2);
  put(17, hms.second, 2);
  // Cut to milliseconds, not rounded: 999999999 ns shows as 999.
  put(20, nsec_ / 1'000'000, 3);
  out.append(buf, sizeof buf);
}

std::string UTC::String() const {
  std::string s;
  s.reserve(24);
  AppendString(s);
  return s;
}

errors::ErrorPtr UTC::ValidateISO8601() const {
  auto y = Year();
  if (y < 0 || y > 9999)
    return errors::E("UTC.ValidateISO8601", errors::K::Invalid, "reason", "year outside of range [0,9999]", "utc", *this);
  return nullptr;
}

std::expected<std::string, errors::Err> UTC::MarshalText() const {
  if (IsZero()) return std::string();
  if (auto e = ValidateISO8601()) return std::unexpected(errors::Err(e));
  return String();
}

std::expected<std::string, errors::Err> UTC::MarshalJSON() const {
  if (IsZero()) return std::string("\"\"");
  if (auto e = ValidateISO8601()) return std::unexpected(errors::Err(e));
  std::string s = "\"";
  AppendString(s);
  s += '"';
  return s;
}

// Reports no error, so a year out of range is written in its clamped form.
void UTC::toJson(nlohmann::ordered_json& out) const { out = IsZero() ? std::string() : String(); }

errors::Err UTC::UnmarshalText(std::string_view text) {
  auto r = FromString(text);
  // A failed read leaves the old value in place.
  if (!r) return r.error();
  *this = r->StripMono();
  return nullptr;
}

errors::Err UTC::UnmarshalJSON(std::string_view json) {
  auto parsed = util::jsonutil::Parse(json);
  if (!parsed) return errors::Str(parsed.error());
  const auto& j = *parsed;
  if (j.is_null()) return UnmarshalText("");
  if (!j.is_string()) return errors::Str("json: cannot read " + std::string(j.type_name()) + " into a UTC time");
  return UnmarshalText(j.get_ref<const std::string&>());
}

std::expected<Bytes, errors::Err> UTC::MarshalBinary() const {
  if (IsZero()) return Bytes{};
  if (auto e = ValidateISO8601()) return std::unexpected(errors::Err(e));
  // Counted from year 0, so it is not negative after the check, and year 9999 still fits the five
  // bytes. Big-endian: 1970-01-01 is 62167219200, stored as 0E 79 74 7C 00, then four zero bytes
  // of nanoseconds.
  auto s = static_cast<std::uint64_t>(sec_ + kSecondsYear0To1970);
  auto n = static_cast<std::uint32_t>(nsec_);
  return Bytes{static_cast<std::uint8_t>(s >> 32), static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
               static_cast<std::uint8_t>(s >> 8),  static_cast<std::uint8_t>(s),       static_cast<std::uint8_t>(n >> 24),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),  static_cast<std::uint8_t>(n)};
}

errors::Err UTC::UnmarshalBinary(std::span<const std::uint8_t> b) {
  if (b.empty()) {
    *this = Zero;
    return nullptr;
  }
  if (b.size() != 9)
    return errors::E("UTC.UnmarshalBinary", errors::K::Invalid, "reason", "invalid length (expected 9)", "length",
                     b.size());
  // The high bytes are widened first, since a 32-bit int cannot be shifted by 32.
  std::int64_t secs = static_cast<std::int64_t>(b[0]) << 32 | static_cast<std::int64_t>(b[1]) << 24 |
                      static_cast<std::int64_t>(b[2]) << 16 | static_cast<std::int64_t>(b[3]) << 8 | b[4];
  std::int64_t ns = static_cast<std::int64_t>(b[5]) << 24 | static_cast<std::int64_t>(b[6]) << 16 |
                    static_cast<std::int64_t>(b[7]) << 8 | b[8];
  *this = Unix(secs - kSecondsYear0To1970, ns);
  return nullptr;
}

// ---- reading ----

namespace {

// A cursor over the text; each reader consumes on success.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  // one or two digits
  bool digits12(int& out) {
    // Takes the second digit only if there is one: "7:" gives 7 and stops at the colon.
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      out = s[i++] - '0';
      if (i < s.size() && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
      return true;
    }
    return false;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

// The defaults stand for whatever a shape leaves out: a date alone is midnight UTC.
struct Parsed {
  int y = 0, mo = 1, d = 1, h = 0, mi = 0, sec = 0;
  std::int64_t ns = 0;
  int offset = 0;  // seconds east of UTC
};

enum class Frac { None, Exactly3, Any };
enum class TimePart { None, HourMinute, Second };

// layout only names the shape in error messages; time, frac and zone steer the reading.
struct Shape {
  const char* layout;
  TimePart time;
  Frac frac;
  bool zone;
  bool zoneRequired;
};

// In the order tried.
constexpr Shape kShapes[] = {
    {"2006-01-02T15:04:05.000Z07:00", TimePart::Second, Frac::Exactly3, true, true},
    {"2006-01-02", TimePart::None, Frac::None, false, false},
    {"2006-01-02Z07:00", TimePart::None, Frac::None, true, true},
    {"2006-01-02T15:04:05Z07:00", TimePart::Second, Frac::Any, true, true},
    {"2006-01-02T15:04Z07:00", TimePart::HourMinute, Frac::None, true, true},
    {"2006-01-02T15:04:05", TimePart::Second, Frac::Any, false, false},
    {"2006-01-02T15:04", TimePart::HourMinute, Frac::None, false, false},
};

std::expected<Parsed, std::string> readShape(std::string_view s, const Shape& shape) {
  Reader r{s};
  Parsed p;
  auto bad = [&](std::string_view what) {
    std::string msg = "parsing time \"";
    msg += s;
    msg += "\" as \"";
    msg += shape.layout;
    msg += "\": ";
    msg += what;
    return std::unexpected(std::move(msg));
  };
  if (!r.digits(4, p.y)) return bad("cannot read the year");
  if (!r.lit('-') || !r.digits(2, p.mo)) return bad("cannot read the month");
  if (!r.lit('-') || !r.digits(2, p.d)) return bad("cannot read the day");
  if (shape.time != TimePart::None) {
    // The hour may have one digit, unlike the other two-digit parts.
    if (!r.lit('T') || !r.digits12(p.h)) return bad("cannot read the hour");
    if (!r.lit(':') || !r.digits(2, p.mi)) return bad("cannot read the minutes");
    if (shape.time == TimePart::Second) {
      if (!r.lit(':') || !r.digits(2, p.sec)) return bad("cannot read the seconds");
      if (shape.frac == Frac::Exactly3) {
        int ms = 0;
        if (!r.lit('.') || !r.digits(3, ms)) return bad("cannot read three digits of milliseconds");
        p.ns = ms * 1'000'000LL;
      } else if (shape.frac == Frac::Any && r.lit('.')) {
        int n = 0;
        // ".25" adds 2 * 100000000 and 5 * 10000000, or 250000000 ns. Digits after the ninth are
        // consumed but do not count.
        std::int64_t scale = 100'000'000;
        while (r.i < s.size() && s[r.i] >= '0' && s[r.i] <= '9') {
          if (n < 9) p.ns += (s[r.i] - '0') * scale;
          scale /= 10;
          ++n;
          ++r.i;
        }
        if (n == 0) return bad("cannot read the fraction of the seconds");
      }
    }
  }
  if (shape.zone) {
    if (r.lit('Z')) {
      p.offset = 0;
    } else {
      int sign = 0;
      if (r.lit('+'))
        sign = 1;
      else if (r.lit('-'))
        sign = -1;
      int zh = 0, zm = 0;
      if (sign == 0 || !r.digits(2, zh) || !r.lit(':') || !r.digits(2, zm)) return bad("cannot read the zone");
      if (zh > 24 || zm > 59) return bad("zone offset out of range");
      // The sign covers the minutes too: -03:30 is -(3 * 3600 + 30 * 60), or -12600.
      p.offset = sign * (zh * 3600 + zm * 60);
    }
  }
  // Leftover text fails the shape: this is what passes a full timestamp on from the date-only
  // shape to a later one.
  if (!r.done()) return bad("extra text \"" + std::string(s.substr(r.i)) + "\"");
  if (p.mo < 1 || p.mo > 12) return bad("month out of range");
  // Needs the month checked first, as daysIn indexes its table by it.
  if (p.d < 1 || p.d > daysIn(p.y, p.mo)) return bad("day out of range");
  if (p.h > 23) return bad("hour out of range");
  if (p.mi > 59) return bad("minute out of range");
  // Second 60 is refused, so leap seconds cannot be read.
  if (p.sec > 59) return bad("second out of range");
  return p;
}

}  // namespace

std::expected<UTC, errors::Err> FromString(std::string_view s) {
  if (s.empty()) return Zero;
  std::string last;
  for (const auto& shape : kShapes) {
    auto p = readShape(s, shape);
    if (p) {
      // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00.
      std::int64_t secs = daysFromCivil(p->y, p->mo, p->d) * kSecPerDay + p->h * 3600 + p->mi * 60 + p->sec - p->offset;
      return UTC::Unix(secs, p->ns);
    }
    // Each failure replaces the one before, so the caller sees only the last shape's message.
    last = std::move(p.error());
  }
  return std::unexpected(errors::Err(errors::E("parse", errors::Str(last), "utc", std::string(s))));
}

}  // namespace vyn::utc
