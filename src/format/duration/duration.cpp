/*
 * Reads and prints durations held as signed 64-bit nanoseconds. ParseStandard adds up number and
 * unit pairs as an unsigned magnitude and applies the sign last. FromString tries that reader
 * first and falls back to parseSeconds for bare numbers, and the text and JSON readers of Spec
 * build on these two. Spec::String shortens the standard text, while RoundTo works on the
 * nanosecond count alone.
 */
#include "src/format/duration/duration.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::format::duration {

namespace {

constexpr std::uint64_t kNs = 1;
constexpr std::uint64_t kUs = 1000 * kNs;
constexpr std::uint64_t kMs = 1000 * kUs;
constexpr std::uint64_t kSec = 1000 * kMs;
constexpr std::uint64_t kMin = 60 * kSec;
constexpr std::uint64_t kHour = 60 * kMin;

// Escapes just quotes and backslashes; other bytes go into the error text as they are.
std::string quoted(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

}  // namespace

void AppendStandardString(std::string& out, Duration d) { util::jsonutil::appendDuration(out, d.count()); }

std::string StandardString(Duration d) {
  std::string s;
  AppendStandardString(s, d);
  return s;
}

std::expected<Duration, std::string> ParseStandard(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return std::unexpected("time: invalid duration " + quoted(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are accepted as well, although no unit
  // follows.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  // 2^63 is one more than the largest int64_t, because it is the magnitude of the smallest one.
  // The positive case is narrowed at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // integer part
    std::uint64_t v = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before the multiplication, which could wrap and hide the excess. The flag stays
      // set while the remaining digits are consumed.
      if (v > (kLimit - 1) / 10) overflow = true;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    // fraction
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool fracOverflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits that no longer fit are still consumed, so that the unit scan starts after them.
        // scale grows only with digits kept in f, so f / scale remains the fraction.
        if (fracOverflow) continue;
        if (f > (kLimit - 1) / 10) {
          fracOverflow = true;  // further digits cannot matter
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          fracOverflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // One side of the point is enough: ".5s" and "5.s" are read, a lone "." is not.
    if (!pre && !post) return invalid();
    // unit
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return std::unexpected("time: missing unit in duration " + quoted(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (u == "ns")
      unit = kNs;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = kUs;
    else if (u == "ms")
      unit = kMs;
    else if (u == "s")
      unit = kSec;
    else if (u == "m")
      unit = kMin;
    else if (u == "h")
      unit = kHour;
    else
      return std::unexpected("time: unknown unit " + quoted(u) + " in duration " + quoted(orig));
    // Dividing the limit avoids an overflowing product. For hours the quotient is 2562047, so
    // "2562048h" is rejected here.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is already one hour, f is 5 and scale is 10, so 5 * (3600000000000 / 10)
      // adds 1800000000000 ns. The cast drops any part below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Subtracting in unsigned arithmetic lets a magnitude of 2^63 become the smallest int64_t, which
  // negating a signed value could not produce.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

// ---- Spec ----

namespace {

void eraseFirst(std::string& s, std::string_view what) {
  if (auto p = s.find(what); p != std::string::npos) s.erase(p, what.size());
}

// A decimal floating-point number of seconds, as whole nanoseconds (toward zero, held at the limits).
std::expected<Duration, std::string> parseSeconds(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed, so "5x" fails. The finite test is needed because from_chars
  // also accepts "inf" and "nan".
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
    return std::unexpected("strconv.ParseFloat: parsing " + quoted(s) + ": invalid syntax");
  double ns = std::trunc(v * 1e9);
  // As a double this constant rounds to 2^63, so the comparisons catch values that the integer
  // cast could not hold.
  constexpr double kMaxD = 9223372036854775807.0;
  if (ns >= kMaxD) return Duration(std::numeric_limits<std::int64_t>::max());
  if (ns <= -kMaxD) return Duration(std::numeric_limits<std::int64_t>::min());
  return Duration(static_cast<std::int64_t>(ns));
}

}  // namespace

std::string Spec::String() const {
  std::string s = StandardString(duration());
  // Short values must not reach the erasing below: "0s" would become empty, and "10ms" contains
  // "0m" and would turn into "1s".
  if (ns_ <= static_cast<std::int64_t>(kSec)) return s;
  // "1h0m0s" loses "0s" and then "0m", leaving "1h". With 3600.5 seconds the text is "1h0m0.5s",
  // where "0s" is not found and only "0m" goes, giving "1h0.5s".
  if ((ns_ / static_cast<std::int64_t>(kSec)) % 60 == 0) eraseFirst(s, "0s");
  if ((ns_ / static_cast<std::int64_t>(kMin)) % 60 == 0) eraseFirst(s, "0m");
  return s;
}

std::expected<Spec, errors::Err> FromString(std::string_view s) {
  auto d = ParseStandard(s);
  if (d) return Spec(*d);
  // "90" fails above for lack of a unit and is read here as 90 seconds. If both readers fail, the
  // error of the standard one is reported.
  if (auto secs = parseSeconds(s)) return Spec(*secs);
  return std::unexpected(errors::Err(errors::E("parse", errors::Str(d.error()), "duration_spec", std::string(s))));
}

errors::Err Spec::UnmarshalText(std::string_view text) {
  auto r = FromString(text);
  if (!r) return errors::E("unmarshal duration", errors::K::Invalid, r.error());
  *this = *r;
  return nullptr;
}

errors::Err Spec::UnmarshalJSON(std::string_view json) {
  if (json.size() > 1 && json[0] == '"') return UnmarshalText(json.substr(1, json.size() - 2));
  auto secs = parseSeconds(json);
  if (!secs) return errors::E("unmarshal duration", errors::K::Invalid, errors::Str(secs.error()));
  // Assigned only after a successful parse, so a failure leaves the old value in place.
  ns_ = secs->count();
  return nullptr;
}

void Spec::toJson(nlohmann::ordered_json& out) const { out = String(); }

Spec Spec::RoundTo(int decimals) const {
  if (decimals < 0) decimals = 0;
  if (decimals > 3) decimals = 3;
  const std::int64_t d = ns_;
  std::int64_t m;
  if (d > static_cast<std::int64_t>(kMin)) {
    m = kSec;
  } else {
    std::int64_t unit;
    if (d > static_cast<std::int64_t>(kSec))
      unit = kMs;
    else if (d > static_cast<std::int64_t>(kMs))
      unit = kUs;
    else if (d > static_cast<std::int64_t>(kUs))
      unit = kNs;
    else
      return *this;
    m = unit;
    // Each digit not kept makes the step ten times larger. For 1.23456s and decimals 2, m is 10ms
    // and the remainder 4.56ms, so the result is 1.23s.
    for (int i = decimals; i < 3; ++i) m *= 10;
  }
  // nearest multiple of m, halfway away from zero (d is positive here), held at the largest value
  std::int64_t r = d % m;
  // m is at most one second here, so doubling r cannot overflow.
  if (r + r < m) return Spec(Duration(d - r));
  std::int64_t up;
  // Rounding up can pass the int64_t range: the largest value ends in .854775807 seconds, and its
  // next whole second does not fit.
  if (__builtin_add_overflow(d, m - r, &up)) return Spec(Duration(std::numeric_limits<std::int64_t>::max()));
  return Spec(Duration(up));
}

}  // namespace vyn::format::duration
