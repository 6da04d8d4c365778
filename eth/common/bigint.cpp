/*
 * Moves BigInt values between decimal or hex text, big-endian bytes and fixed-width integers
 * through GMP. Text is checked digit by digit first, because the mpz_class constructor throws on
 * malformed input.
 */
#include "eth/common/bigint.hpp"

#include "eth/common/hex.hpp"

namespace eth {

BigInt::BigInt(const uint256& v) {
  auto b = v.toBytes32();
  mpz_import(v_.get_mpz_t(), 32, 1, 1, 1, 0, b.data());
}

std::optional<BigInt> BigInt::fromDecimal(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  // Rejects a lone "-" as well as empty text.
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  mpz_class v(std::string(s), 10);
  return BigInt(mpz_class(neg ? -v : v));
}

std::optional<BigInt> BigInt::fromHex(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (hexDigit(c) < 0) return std::nullopt;
  mpz_class v(std::string(s), 16);
  return BigInt(mpz_class(neg ? -v : v));
}

BigInt BigInt::fromBigEndian(BytesView b) {
  mpz_class v;
  if (!b.empty()) mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return BigInt(std::move(v));
}

std::string BigInt::toHex() const { return v_.get_str(16); }

Bytes BigInt::toBigEndian() const {
  if (v_ == 0) return {};
  // Bits are rounded up to whole bytes: 256 has 9 bits and needs 2 bytes.
  Bytes out((mpz_sizeinbase(v_.get_mpz_t(), 2) + 7) / 8);
  size_t n = 0;
  mpz_export(out.data(), &n, 1, 1, 1, 0, v_.get_mpz_t());
  out.resize(n);
  return out;
}

std::optional<uint256> BigInt::toUint256() const {
  if (v_ < 0 || bitLength() > 256) return std::nullopt;
  return uint256::fromBigEndian(toBigEndian());
}

uint64_t BigInt::toUint64() const {
  Bytes b = toBigEndian();
  uint64_t r = 0;
  // Starts at the last eight bytes, so a 9-byte magnitude skips its first. The sign is already
  // gone: -5 gives 5.
  for (size_t i = b.size() > 8 ? b.size() - 8 : 0; i < b.size(); ++i) r = r << 8 | b[i];
  return r;
}

}  // namespace eth
