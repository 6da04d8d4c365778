/*
 * Converts numbers and bytes to and from 0x-prefixed hex. The number decoders share one check,
 * which returns the bare digits or an error; byte data has its own, since there leading zeros
 * count and "0x" alone means no bytes.
 */
#include "eth/common/hexutil.hpp"

#include "eth/common/hex.hpp"

namespace eth::hexutil {
namespace {

bool has0x(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// The digits of a quantity, checked for prefix, emptiness, syntax and leading zeros.
Result<std::string_view> quantityDigits(std::string_view s, size_t maxDigits, const char* rangeErr) {
  if (s.empty()) return fail(kErrEmptyString);
  if (!has0x(s)) return fail(kErrMissingPrefix);
  s.remove_prefix(2);
  if (s.empty()) return fail(kErrEmptyNumber);
  if (s.size() > 1 && s[0] == '0') return fail(kErrLeadingZero);
  for (char c : s)
    if (hexDigit(c) < 0) return fail(kErrSyntax);
  // With leading zeros refused, the digit count alone bounds the value: 16 digits fill 64 bits
  // exactly.
  if (s.size() > maxDigits) return fail(rangeErr);
  return s;
}

}  // namespace

std::string encodeUint64(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[18];
  int i = 18;
  // Fills the buffer from its end, lowest digit first: 26 writes a, then 1. Testing after the body
  // gives zero its one digit.
  do {
    buf[--i] = kDigits[v & 15];
    v >>= 4;
  } while (v);
  buf[--i] = 'x';
  buf[--i] = '0';
  return std::string(buf + i, buf + 18);
}

std::string encodeUint256(const uint256& v) { return v.toHex0x(); }

std::string encodeBig(const BigInt& v) {
  // decodeBig refuses this form, as its text must start with 0x.
  if (v.sign() < 0) return "-0x" + (-v).toHex();
  return "0x" + v.toHex();
}

std::string encodeData(BytesView b) { return toHex0x(b); }

Result<uint64_t> decodeUint64(std::string_view s) {
  auto d = quantityDigits(s, 16, kErrUint64Range);
  if (!d) return std::unexpected(std::move(d.error()));
  uint64_t v = 0;
  for (char c : *d) v = v << 4 | uint64_t(hexDigit(c));
  return v;
}

Result<uint256> decodeUint256(std::string_view s) {
  auto d = quantityDigits(s, 64, kErrBig256Range);
  if (!d) return std::unexpected(std::move(d.error()));
  return *uint256::fromHex(*d);
}

Result<BigInt> decodeBig(std::string_view s) {
  auto d = quantityDigits(s, 64, kErrBig256Range);
  if (!d) return std::unexpected(std::move(d.error()));
  return *BigInt::fromHex(*d);
}

Result<Bytes> decodeData(std::string_view s) {
  if (s.empty()) return fail(kErrEmptyString);
  if (!has0x(s)) return fail(kErrMissingPrefix);
  s.remove_prefix(2);
  // Tested before fromHex so that odd length keeps its own message; whatever fromHex rejects
  // becomes the syntax error.
  if (s.size() % 2) return fail(kErrOddLength);
  auto b = fromHex(s);
  if (!b) return fail(kErrSyntax);
  return std::move(*b);
}

}  // namespace eth::hexutil
