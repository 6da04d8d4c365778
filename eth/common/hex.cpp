/*
 * Converts between bytes and hex text, high digit first; fromHex0x strips a prefix and leaves the
 * checks to fromHex.
 */
#include "eth/common/hex.hpp"

namespace eth {

std::string toHex(BytesView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 15];
  }
  return out;
}

std::expected<Bytes, std::string> fromHex(std::string_view s) {
  // Empty input passes and decodes to no bytes.
  if (s.size() % 2) return std::unexpected(std::string("odd length hex string"));
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    // The -1 must be caught before the shift, or it would be merged into the byte.
    if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid hex character"));
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::expected<Bytes, std::string> fromHex0x(std::string_view s) {
  // Strips one prefix only: "0x" decodes to nothing, "0x0x12" fails on the x.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return fromHex(s);
}

}  // namespace eth
