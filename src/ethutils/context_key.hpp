#pragma once
// The key of one access charge's context record in the daily context-data objects: the user's address and
// the access request's millisecond time stamp, written ":0x<EIP-55 address>:<decimal time stamp>".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"

namespace vyn::ethutils {

struct ContextKey {
  eth::Address Address;
  std::uint64_t Timestamp = 0;  // milliseconds since the Unix epoch

  // ":0x" + 40 hexadecimal digits with the EIP-55 checksum + ":" + the time stamp in decimal.
  std::string ToString() const;
  // Reads a key text back: three ":"-separated pieces, the first ignored, the second read as a hexadecimal
  // address leniently (optional "0x", right-aligned, no checksum check), the third a decimal time stamp.
  // Fails with "invalid context key format: <text>" for another number of pieces, or with the number's error.
  static errors::Result<ContextKey> FromString(std::string_view text);

  friend bool operator==(const ContextKey&, const ContextKey&) = default;
};

}  // namespace vyn::ethutils

template <>
struct std::hash<vyn::ethutils::ContextKey> {
  size_t operator()(const vyn::ethutils::ContextKey& k) const noexcept {
    return std::hash<eth::Address>{}(k.Address) ^ (std::hash<std::uint64_t>{}(k.Timestamp) * 0x9E3779B97F4A7C15ULL);
  }
};
