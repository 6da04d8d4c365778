/*
 * Names the byte string types and converts to and from text: asBytes and asString only view the
 * caller's memory, which must outlive the view, while toBytes copies.
 */
#pragma once
// Byte strings shared by the whole code base.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eth {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

inline BytesView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asString(BytesView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace eth
