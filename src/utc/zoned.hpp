#pragma once
// ZonedTime: the plain time value that UTC hands out for work in other zones: an instant with nanoseconds and
// a Location, whose calendar fields and layouts are those of the zone in effect at that instant. Layouts are
// written with the reference time "Mon Jan 2 15:04:05 MST 2006" (01/02 03:04:05PM '06 -0700), as in
// kRFC3339 = "2006-01-02T15:04:05Z07:00".
//
//   auto local = utc::Now().Local();
//   std::string stamp = local.Format(utc::kRFC3339);   // "2021-03-04T06:06:07+01:00"
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::utc {

using Duration = std::chrono::nanoseconds;

// A time zone: UTC, the machine's local zone (the TZ setting, looked up per instant, so daylight saving time
// applies), or a fixed offset with a name.
class Location {
 public:
  static Location UTC() { return Location(Kind::Utc, "UTC", 0); }
  static Location Local() { return Location(Kind::Local, "Local", 0); }
  // offsetSeconds east of UTC.
  static Location FixedZone(std::string name, int offsetSeconds) { return Location(Kind::Fixed, std::move(name), offsetSeconds); }

  // "UTC", "Local" or the fixed zone's name.
  const std::string& String() const { return name_; }

  struct Zone {
    std::string name;  // abbreviation, e.g. "CET"; for a zone without one, the offset text "+0100"
    int offset = 0;    // seconds east of UTC
  };
  // The zone in effect at the instant.
  Zone Lookup(std::int64_t unixSeconds) const;

  bool operator==(const Location& o) const { return kind_ == o.kind_ && name_ == o.name_ && offset_ == o.offset_; }

 private:
  enum class Kind { Utc, Local, Fixed };
  Location(Kind k, std::string name, int offset) : kind_(k), name_(std::move(name)), offset_(offset) {}
  Kind kind_;
  std::string name_;
  int offset_;
};

// Reference layouts.
inline constexpr std::string_view kLayout = "01/02 03:04:05PM '06 -0700";
inline constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kUnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view kRFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view kRFC822Z = "02 Jan 06 15:04 -0700";
inline constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kKitchen = "3:04PM";
inline constexpr std::string_view kStampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";

class ZonedTime {
 public:
  // 0001-01-01T00:00:00Z
  ZonedTime();
  ZonedTime(std::int64_t unixSeconds, std::int64_t nanoseconds, vyn::utc::Location loc);
  // The instant of a wall time in loc. Values out of their range are carried (October 32 is November 1,
  // month 13 is January of the next year). A wall time that a zone change skips or repeats is read with one
  // of the two offsets around the change.
  static ZonedTime Date(std::int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                        vyn::utc::Location loc);

  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  const vyn::utc::Location& Location() const { return loc_; }
  // The zone's abbreviation and offset (seconds east of UTC) at this instant.
  std::pair<std::string, int> Zone() const { return {zone_.name, zone_.offset}; }
  bool IsZero() const;

  // Calendar fields in the zone.
  std::int64_t Year() const;
  int Month() const;  // 1 to 12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int YearDay() const;  // 1 to 366
  int Weekday() const;  // 0 Sunday to 6 Saturday

  // The same instant in another zone (Go's UTC, Local and In).
  ZonedTime InUTC() const { return In(vyn::utc::Location::UTC()); }
  ZonedTime Local() const { return In(vyn::utc::Location::Local()); }
  ZonedTime In(const vyn::utc::Location& loc) const { return ZonedTime(sec_, nsec_, loc); }

  ZonedTime Add(Duration d) const;
  // The wall time moved by years, months and days, then normalised as Date does (January 31 plus one month is
  // March 3, or March 2 in a leap year).
  ZonedTime AddDate(int years, int months, int days) const;
  Duration Sub(const ZonedTime& o) const;
  bool Equal(const ZonedTime& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const ZonedTime& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const ZonedTime& o) const { return o.Before(*this); }

  std::string Format(std::string_view layout) const;
  // Appends the formatted time to buf and returns buf.
  std::string& AppendFormat(std::string& buf, std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST"
  std::string String() const;

 private:
  std::int64_t localSeconds() const { return sec_ + zone_.offset; }

  std::int64_t sec_;  // since 1970-01-01T00:00:00Z
  std::int32_t nsec_;
  vyn::utc::Location loc_;
  vyn::utc::Location::Zone zone_;
};

}  // namespace vyn::utc
