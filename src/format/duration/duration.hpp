#pragma once
// Durations as people write them. The standard text of a duration ("1h0m0s", "1.5µs", "-2m3.5s") and its
// reader, and Spec, the duration of configuration values, which prints the compact form (1h, 5m, 1h20s)
// and reads either such a text or a bare number of seconds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::format::duration {

using Duration = std::chrono::nanoseconds;

// The standard text: "0s"; below one second a single unit ("ns", "µs", "ms") with a decimal fraction;
// from one second up hours, minutes and seconds ("1h0m0s", "1m30s", "2.5s"); a leading "-" when negative.
std::string StandardString(Duration d);
void AppendStandardString(std::string& out, Duration d);

// Reads the standard text: an optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"); "0" alone is also accepted. The error
// texts are "time: invalid duration \"x\"", "time: missing unit in duration \"x\"" and
// "time: unknown unit \"u\" in duration \"x\"".
std::expected<Duration, std::string> ParseStandard(std::string_view s);

class Spec {
 public:
  constexpr Spec() = default;
  constexpr explicit Spec(Duration d) : ns_(d.count()) {}
  template <class R, class P>
  constexpr Spec(std::chrono::duration<R, P> d) : ns_(std::chrono::duration_cast<Duration>(d).count()) {}

  // The platform duration.
  constexpr Duration duration() const { return Duration(ns_); }
  constexpr std::int64_t count() const { return ns_; }

  // The compact form: the standard text with a zero seconds part and a zero minutes part left out (1h,
  // 10m, 1h20s, 1h0.5s); values of one second or less (and all negative values) as the standard text.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // FromString of the text; on failure the value is unchanged and the error is
  // E("unmarshal duration", Invalid, cause).
  errors::Err UnmarshalText(std::string_view text);
  // A JSON string is read by UnmarshalText (escapes are not decoded); anything else must be a decimal
  // number of seconds.
  errors::Err UnmarshalJSON(std::string_view json);
  // The JSON form is the compact text as a JSON string.
  void toJson(nlohmann::ordered_json& out) const;

  // RoundTo(3).
  Spec Round() const { return RoundTo(3); }
  // Keeps `decimals` (clamped to 0..3) digits of the unit the text shows: above one minute whole seconds;
  // above one second milliseconds, above one millisecond microseconds, above one microsecond nanoseconds
  // are the unit; one microsecond or less is unchanged. Halfway values round away from zero.
  Spec RoundTo(int decimals) const;

  friend constexpr bool operator==(const Spec&, const Spec&) = default;
  friend constexpr auto operator<=>(const Spec&, const Spec&) = default;

 private:
  std::int64_t ns_ = 0;
};

// Reads the standard text, else a decimal number of seconds (exponents accepted; converted toward zero to
// whole nanoseconds). Fails with E("parse", the standard reader's error, "duration_spec", s).
std::expected<Spec, errors::Err> FromString(std::string_view s);

}  // namespace vyn::format::duration
