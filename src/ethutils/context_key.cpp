/*
 * Writes a context key as colon-separated text and parses such text back, returning malformed
 * input as an error result.
 */
#include "src/ethutils/context_key.hpp"

#include <charconv>
#include <vector>

namespace vyn::ethutils {

std::string ContextKey::ToString() const {
  std::string out = ":";
  out += Address.hex();
  out += ':';
  out += std::to_string(Timestamp);
  return out;
}

errors::Result<ContextKey> ContextKey::FromString(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    // Empty pieces are kept, so ":0xab:5" splits into "", "0xab" and "5"; the leading colon
    // accounts for the first of the three.
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 3)
    return std::unexpected(errors::E("parse context key", errors::K::Invalid,
                                     errors::Str("invalid context key format: " + std::string(text))));
  uint64_t ts = 0;
  const std::string_view num = pieces[2];
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), ts);
  // from_chars stops quietly at the first non-digit, so "12x" is caught only by comparing end. A
  // number above the 64-bit range, such as 18446744073709551616, gets its own reason.
  if (ec != std::errc() || end != num.data() + num.size() || num.empty())
    return std::unexpected(errors::E("parse context key", errors::K::Invalid, "reason",
                                     ec == std::errc::result_out_of_range ? "time stamp out of range" : "invalid time stamp",
                                     "time stamp", std::string(num)));
  return ContextKey{eth::HexToAddress(pieces[1]), ts};
}

}  // namespace vyn::ethutils
