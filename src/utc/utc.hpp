#pragma once
// UTC: the timestamp of the system. A wall time pinned to the UTC zone, with millisecond text form
// "2006-01-02T15:04:05.000Z", a JSON form, a 9-byte binary form and a reader for seven ISO 8601 shapes.
// A UTC made from a clock reading keeps the monotonic reading, so elapsed times measured between two
// readings are immune to wall-clock jumps.
//
// The wall time is held as whole seconds since 1970-01-01T00:00:00Z (64-bit) plus nanoseconds, so every
// year from well before 0000 to far after 9999 is representable.
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/utc/zoned.hpp"

namespace vyn::utc {

using Bytes = std::vector<std::uint8_t>;

// Seconds from 0000-01-01T00:00:00Z (proleptic Gregorian, year 0 a leap year) to 1970-01-01T00:00:00Z.
inline constexpr std::int64_t kSecondsYear0To1970 = 62167219200;
// Seconds from 0001-01-01T00:00:00Z (the zero instant) to 1970-01-01T00:00:00Z.
inline constexpr std::int64_t kSecondsYear1To1970 = 62135596800;

enum class Weekday { Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

class UTC {
 public:
  // The zero value: 0001-01-01T00:00:00Z.
  constexpr UTC() = default;

  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z; nsec outside [0, 1e9) is
  // carried into the seconds.
  static constexpr UTC Unix(std::int64_t sec, std::int64_t nsec) {
    UTC u;
    sec += nsec / 1'000'000'000;
    nsec %= 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      --sec;
    }
    u.sec_ = sec;
    u.nsec_ = static_cast<std::int32_t>(nsec);
    return u;
  }
  static constexpr UTC UnixMilli(std::int64_t ms) {
    std::int64_t s = ms / 1000, r = ms % 1000;
    if (r < 0) {
      r += 1000;
      --s;
    }
    return Unix(s, r * 1'000'000);
  }
  // From a system-clock time (no monotonic reading).
  static UTC New(std::chrono::system_clock::time_point t);
  // From a wall time and a monotonic reading taken at the same moment.
  static UTC New(std::chrono::system_clock::time_point t, std::chrono::steady_clock::time_point mono);

  // The source reading's monotonic clock value, when the UTC was made from a clock reading.
  std::optional<std::chrono::steady_clock::time_point> Mono() const;
  // The same instant without monotonic reading.
  UTC StripMono() const {
    UTC u = *this;
    u.hasMono_ = false;
    u.mono_ = 0;
    return u;
  }

  UTC Add(Duration d) const;
  // Rounded down, or to the nearest (halfway up), to a multiple of d since the zero instant; d <= 0 leaves
  // the instant unchanged. The result has no monotonic reading.
  UTC Truncate(Duration d) const;
  UTC Round(Duration d) const;
  // this minus other: by the monotonic readings when both have one, else by the wall times; saturates at
  // the limits of Duration.
  Duration Sub(const UTC& other) const;
  bool After(const UTC& other) const;
  bool Before(const UTC& other) const;
  // Whether the wall times are the same instant.
  constexpr bool Equal(const UTC& other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }

  // Calendar fields of the wall time.
  std::int64_t Year() const;
  int Month() const;  // 1 to 12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int YearDay() const;  // 1 to 366
  vyn::utc::Weekday Weekday() const;
  std::pair<std::int64_t, int> ISOWeek() const;  // (year, week 1 to 53)
  struct YMD {
    std::int64_t year;
    int month, day;
  };
  YMD Date() const;
  struct HMS {
    int hour, minute, second;
  };
  HMS Clock() const;

  constexpr std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const;  // rounded down
  std::int64_t UnixMicro() const;
  std::int64_t UnixNano() const;
  constexpr bool IsZero() const { return sec_ == -kSecondsYear1To1970 && nsec_ == 0; }
  std::string_view Location() const { return "UTC"; }
  std::pair<std::string_view, int> Zone() const { return {"UTC", 0}; }
  bool IsDST() const { return false; }
  // The wall time as a system-clock time (saturating outside its range).
  std::chrono::system_clock::time_point Time() const;

  // The wall time as a plain time value: in UTC (Go's UTC, which a C++ class cannot name as a member), in
  // the machine's zone, in another zone, or moved by years, months and days (in UTC).
  ZonedTime InUTC() const { return ZonedTime(sec_, nsec_, vyn::utc::Location::UTC()); }
  ZonedTime Local() const { return ZonedTime(sec_, nsec_, vyn::utc::Location::Local()); }
  ZonedTime In(const vyn::utc::Location& loc) const { return ZonedTime(sec_, nsec_, loc); }
  ZonedTime AddDate(int years, int months, int days) const { return InUTC().AddDate(years, months, days); }
  // The wall time written by a layout (see zoned.hpp); the zone is UTC.
  std::string Format(std::string_view layout) const { return InUTC().Format(layout); }
  std::string& AppendFormat(std::string& buf, std::string_view layout) const { return InUTC().AppendFormat(buf, layout); }

  // "YYYY-MM-DDTHH:MM:SS.mmmZ": milliseconds truncated, year clamped to 0000..9999.
  std::string String() const;
  void AppendString(std::string& out) const;

  // Absent when the year is within 0 to 9999.
  errors::ErrorPtr ValidateISO8601() const;

  // Empty for the zero value, else the text form (years outside 0..9999 fail).
  std::expected<std::string, errors::Err> MarshalText() const;
  // On failure the value is unchanged.
  errors::Err UnmarshalText(std::string_view text);
  // "" for the zero value, else the text form as a JSON string.
  std::expected<std::string, errors::Err> MarshalJSON() const;
  // A JSON string or null ("" and null give the zero value).
  errors::Err UnmarshalJSON(std::string_view json);
  // No bytes for the zero value, else 9 bytes: 40-bit big-endian seconds since 0000-01-01T00:00:00Z and
  // 32-bit big-endian nanoseconds.
  std::expected<Bytes, errors::Err> MarshalBinary() const;
  errors::Err UnmarshalBinary(std::span<const std::uint8_t> b);

  // JSON form for error and log fields.
  void toJson(nlohmann::ordered_json& out) const;

  // Compare wall times.
  friend constexpr bool operator==(const UTC& a, const UTC& b) { return a.Equal(b); }
  friend constexpr std::strong_ordering operator<=>(const UTC& a, const UTC& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  std::int64_t sec_ = -kSecondsYear1To1970;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec_ = 0;                     // 0 to 999999999
  bool hasMono_ = false;
  std::int64_t mono_ = 0;  // steady_clock nanoseconds since its epoch
};

inline constexpr UTC Zero{};
// 0000-01-01T00:00:00Z
inline constexpr UTC Min = UTC::Unix(-kSecondsYear0To1970, 0);
// 9999-12-31T23:59:59.999999999Z
inline constexpr UTC Max = UTC::Unix(253402300799, 999'999'999);

// The clock Now reads; tests may replace it before first use.
using NowFn = UTC (*)();
UTC SystemNow();
inline std::atomic<NowFn> nowFn{&SystemNow};

inline UTC Now() { return nowFn.load(std::memory_order_relaxed)(); }
inline Duration Since(const UTC& t) { return Now().Sub(t); }

// Reads the seven accepted shapes; "" gives the zero value.
std::expected<UTC, errors::Err> FromString(std::string_view s);

}  // namespace vyn::utc
