#pragma once
// Strict hexadecimal codec: even length, digits 0-9a-fA-F only. "0x" prefixes are the caller's concern,
// except where a function says it takes them.
#include <expected>
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"

namespace eth {

std::string toHex(BytesView b);                       // lower case, no prefix
inline std::string toHex0x(BytesView b) { return "0x" + toHex(b); }

// Errors: "odd length hex string", "invalid hex character".
std::expected<Bytes, std::string> fromHex(std::string_view s);
// Accepts and strips an optional "0x" / "0X" prefix, then decodes strictly.
std::expected<Bytes, std::string> fromHex0x(std::string_view s);

// Value of one hex digit, or -1.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace eth
