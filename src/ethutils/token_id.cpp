/*
 * Prints a token id as the name stored at the front of its 32 bytes, or in decimal when those
 * bytes do not form one. The UTF-8 check decides whether the bytes may be shown as text.
 */
#include "src/ethutils/token_id.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace vyn::ethutils {
namespace {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms of
    // ASCII, so these bytes fall through to the refusal below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Has to come before the reads at i + 1 and beyond, which would otherwise run past the end on
    // a cut sequence.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string PrintTokenId(const eth::uint256& id) {
  const std::array<uint8_t, 32> b = id.toBytes32();
  if (b[0] != 0) {
    const auto zero = std::find(b.begin(), b.end(), uint8_t{0});
    if (zero != b.end()) {
      const std::string_view name(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(zero - b.begin()));
      if (validUtf8(name)) return std::string(name);
    }
  }
  return id.toDecimal();
}

}  // namespace vyn::ethutils
