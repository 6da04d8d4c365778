#pragma once
// Fixed-size chain values: the 20-byte account Address and the 32-byte Hash. Both are std::arrays underneath,
// so they compare, order, index and view as bytes (BytesView) directly; Hash converts to and from the Hash32
// that keccak256 returns.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"

namespace eth {

struct Address : std::array<uint8_t, 20> {
  static constexpr size_t kLength = 20;
  constexpr Address() : array{} {}
  constexpr Address(const std::array<uint8_t, 20>& a) : array(a) {}  // NOLINT: implicit by design

  bool isZero() const;
  // EIP-55 mixed-case checksummed text with "0x".
  std::string hex() const;
  // Lower-case text with "0x".
  std::string lowerHex() const { return toHex0xLower(); }
  BytesView view() const { return {data(), size()}; }
  Bytes toBytes() const { return Bytes(begin(), end()); }

 private:
  std::string toHex0xLower() const;
};

struct Hash : std::array<uint8_t, 32> {
  static constexpr size_t kLength = 32;
  constexpr Hash() : array{} {}
  constexpr Hash(const std::array<uint8_t, 32>& a) : array(a) {}  // NOLINT: implicit, Hash32 interoperates

  bool isZero() const;
  std::string hex() const;  // lower case with "0x"
  BytesView view() const { return {data(), size()}; }
  Bytes toBytes() const { return Bytes(begin(), end()); }
};

// The last 20 bytes of b; a shorter b is right-aligned (zero bytes in front).
Address BytesToAddress(BytesView b);
// Lenient text form: optional "0x"/"0X"; an odd number of digits gets a "0" in front; decoding stops at the
// first character that is not a hex digit (the digits before it are kept); the result is right-aligned.
// Never fails.
Address HexToAddress(std::string_view s);
// True when s is exactly 40 hex digits, with or without "0x"/"0X".
bool IsHexAddress(std::string_view s);
// Strict: 40 hex digits with optional "0x" ("invalid address" otherwise).
Result<Address> parseAddress(std::string_view s);
// EIP-55 checksum text ("0x" + mixed case).
std::string toChecksumHex(const Address& a);

// The last 32 bytes of b; a shorter b is right-aligned.
Hash BytesToHash(BytesView b);
// Lenient like HexToAddress, right-aligned in 32 bytes.
Hash HexToHash(std::string_view s);
// Strict: 64 hex digits with optional "0x" ("invalid hash" otherwise).
Result<Hash> parseHash(std::string_view s);

}  // namespace eth

template <>
struct std::hash<eth::Address> {
  size_t operator()(const eth::Address& a) const noexcept {
    size_t h;
    std::memcpy(&h, a.data() + 12, sizeof h);
    return h;
  }
};
template <>
struct std::hash<eth::Hash> {
  size_t operator()(const eth::Hash& a) const noexcept {
    size_t h;
    std::memcpy(&h, a.data() + 24, sizeof h);
    return h;
  }
};
