/*
 * Converts between text, raw bytes and the fixed-size Address and Hash. Lenient parsing keeps the
 * hex digits it can read, while strict parsing checks length and digits and returns an error; both
 * end in rightAligned. toChecksumHex derives the letter case from a Keccak hash of the address
 * text.
 */
#include "eth/common/address.hpp"

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth {
namespace {

// With N = 20, a 22-byte input loses its first two bytes, and a single byte lands at index 19
// behind zeros.
template <size_t N>
std::array<uint8_t, N> rightAligned(BytesView b) {
  std::array<uint8_t, N> out{};
  if (b.size() >= N)
    std::memcpy(out.data(), b.data() + (b.size() - N), N);
  else if (!b.empty())
    std::memcpy(out.data() + (N - b.size()), b.data(), b.size());
  return out;
}

std::string_view strip0x(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return s;
}

// Lenient decode: stops at the first non-hex character; an odd digit count gets a leading zero.
Bytes lenientHex(std::string_view s) {
  s = strip0x(s);
  size_t n = 0;
  while (n < s.size() && hexDigit(s[n]) >= 0) ++n;
  Bytes out((n + 1) / 2);
  size_t i = 0, o = 0;
  // "0x123" has three digits: the first alone gives 0x01, then the pair gives 0x23.
  if (n % 2) out[o++] = uint8_t(hexDigit(s[i++]));
  for (; i < n; i += 2) out[o++] = uint8_t(hexDigit(s[i]) << 4 | hexDigit(s[i + 1]));
  return out;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (auto x : a)
    if (x) return false;
  return true;
}

}  // namespace

bool Address::isZero() const { return allZero(*this); }
bool Hash::isZero() const { return allZero(*this); }
std::string Address::hex() const { return toChecksumHex(*this); }
std::string Address::toHex0xLower() const { return toHex0x(view()); }
std::string Hash::hex() const { return toHex0x(view()); }

Address BytesToAddress(BytesView b) { return rightAligned<20>(b); }
Hash BytesToHash(BytesView b) { return rightAligned<32>(b); }
Address HexToAddress(std::string_view s) { return BytesToAddress(lenientHex(s)); }
Hash HexToHash(std::string_view s) { return BytesToHash(lenientHex(s)); }

bool IsHexAddress(std::string_view s) {
  s = strip0x(s);
  if (s.size() != 40) return false;
  for (char c : s)
    if (hexDigit(c) < 0) return false;
  return true;
}

Result<Address> parseAddress(std::string_view s) {
  if (!IsHexAddress(s)) return fail("invalid address");
  // The dereference relies on IsHexAddress having found 40 hex digits. The prefix is stripped
  // again because that check worked on its own copy of the view.
  return BytesToAddress(*fromHex(strip0x(s)));
}

Result<Hash> parseHash(std::string_view s) {
  s = strip0x(s);
  auto b = fromHex(s);
  if (s.size() != 64 || !b) return fail("invalid hash");
  return BytesToHash(*b);
}

std::string toChecksumHex(const Address& a) {
  std::string lower = toHex(a.view());
  Hash32 h = keccak256(lower);
  std::string out = "0x";
  out.reserve(42);
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    // Digit i is paired with nibble i of the hash, high half first: digit 5 takes the low half of
    // h[2]. The hash covers the lower-case digits without "0x".
    uint8_t nibble = (i % 2) ? (h[i / 2] & 15) : (h[i / 2] >> 4);
    if (c >= 'a' && nibble >= 8) c = char(c - 'a' + 'A');
    out += c;
  }
  return out;
}

}  // namespace eth
