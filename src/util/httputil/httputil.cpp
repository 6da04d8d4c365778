/*
 * Turns "first-last" text into an offset and a length, and hands out two patterns for matching
 * error texts. ParseByteRange splits at the dash, reads each side that is present with parseInt
 * and combines the numbers; its refusals go through one local helper, so they share the operation
 * name and carry the offending text. The patterns are function-local statics, built on the first
 * call and shared after that.
 */
#include "src/util/httputil/httputil.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace vyn::util::httputil {
namespace {

// A signed decimal 64-bit number with an optional sign, the whole text.
std::expected<int64_t, std::string> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid syntax: \"" + std::string(s) + "\"");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Syntax is judged before range: from_chars moves past all digits even on overflow, so a too
  // long number followed by a letter is a syntax error.
  if (ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return std::unexpected("invalid syntax: \"" + std::string(s) + "\"");
  // Negative numbers reach one further, to -9223372036854775808; negating in unsigned arithmetic
  // keeps that case defined.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (ec == std::errc::result_out_of_range || v > limit)
    return std::unexpected("value out of range: \"" + std::string(s) + "\"");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

errors::Result<ByteRange> ParseByteRange(std::string_view text) {
  if (text.empty()) return ByteRange{};
  const auto fail = [&](auto&&... more) {
    return std::unexpected(errors::E("byte range", errors::K::Invalid, "bytes", text, more...));
  };
  const auto dash = text.find('-');
  // With exactly one dash allowed, neither side can carry a minus sign.
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return fail();
  const auto a = text.substr(0, dash), b = text.substr(dash + 1);
  int64_t first = -1, last = -1;
  if (!a.empty()) {
    auto v = parseInt(a);
    if (!v) return fail(errors::Str(v.error()));
    first = *v;
  }
  if (!b.empty()) {
    auto v = parseInt(b);
    if (!v) return fail(errors::Str(v.error()));
    last = *v;
  }
  if (a.empty() && b.empty()) return ByteRange{};
  if (a.empty()) return ByteRange{-1, last};
  if (b.empty()) return ByteRange{first, -1};
  if (last < first) return fail(errors::Str("first > last"));
  // The length must fit: a range spanning more than the signed 64-bit span is refused.
  const __int128 len = static_cast<__int128>(last) - first + 1;
  // "0-9223372036854775807" has 2^63 bytes, one above the limit; the 128-bit sum holds it without
  // overflow.
  if (len > std::numeric_limits<int64_t>::max()) return fail(errors::Str("range too large"));
  return ByteRange{first, static_cast<int64_t>(len)};
}

const std::regex& redirectsErrorRe() {
  static const std::regex re(R"(stopped after \d+ redirects$)");
  return re;
}

const std::regex& schemeErrorRe() {
  static const std::regex re("unsupported protocol scheme");
  return re;
}

}  // namespace vyn::util::httputil
