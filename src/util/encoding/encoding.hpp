#pragma once
// Byte-to-text encodings shared by the value formats: Base58 (Bitcoin alphabet), Base64 (standard and
// URL-safe alphabets, with or without padding) and unsigned varints.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::util::encoding {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline BytesView asBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// ---- Base58 ----

// Base58 text of b; every leading zero byte becomes a leading '1'.
std::string Base58Encode(BytesView b);
// Decodes Base58 text; fails on a character outside the alphabet ("invalid base58 character 'x' at 3").
// Long texts convert in less than quadratic time, yet still in more than linear time: a reader of outside
// text bounds its length first (the overload below, or a bound of its own).
std::expected<Bytes, std::string> Base58Decode(std::string_view s);
// The same, refusing at once a text longer than maxLen ("base58 text of N characters is longer than M").
std::expected<Bytes, std::string> Base58Decode(std::string_view s, std::size_t maxLen);

// ---- Base64 ----

enum class Base64Alphabet { Standard, URL };

struct Base64Format {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  bool padding = true;
};
inline constexpr Base64Format kBase64Std{Base64Alphabet::Standard, true};
inline constexpr Base64Format kBase64URL{Base64Alphabet::URL, true};
inline constexpr Base64Format kBase64RawStd{Base64Alphabet::Standard, false};
inline constexpr Base64Format kBase64RawURL{Base64Alphabet::URL, false};

std::string Base64Encode(BytesView b, Base64Format f = kBase64Std);
// Decodes strictly: characters of the format's alphabet only, padding exactly as the format says, unused
// bits of the last character zero. Line feeds and carriage returns are skipped. Fails with
// "illegal base64 data at input byte N".
std::expected<Bytes, std::string> Base64Decode(std::string_view s, Base64Format f = kBase64Std);

// ---- unsigned varints (7 bits per byte, low group first, high bit on all but the last byte) ----

inline constexpr std::size_t kMaxVarintLen64 = 10;

enum class VarintError {
  Incomplete,  // the input ended before the last byte of the varint
  Overflow,    // the value does not fit in 64 bits
};
// "varint incomplete" or "varint overflows a 64-bit integer"
std::string_view VarintErrorText(VarintError e);

struct Uvarint {
  std::uint64_t value;
  std::size_t length;  // bytes read
};

// Reads the varint at the start of b.
std::expected<Uvarint, VarintError> ReadUvarint(BytesView b);
// Appends the varint of x to out.
void AppendUvarint(Bytes& out, std::uint64_t x);
Bytes EncodeUvarint(std::uint64_t x);
// Bytes of the varint of x: 1 below 128, one more per further 7 bits, at most 10.
std::size_t LenUvarint(std::uint64_t x);

}  // namespace vyn::util::encoding
