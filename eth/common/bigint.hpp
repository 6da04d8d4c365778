#pragma once
// Arbitrary-precision signed integers over GMP, for values that do not fit the fixed 256-bit word
// (chain ids, difficulty totals, fixture numbers, JSON-RPC inputs).
#include <gmpxx.h>

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"
#include "eth/common/uint256.hpp"

namespace eth {

class BigInt {
 public:
  BigInt() = default;
  BigInt(long v) : v_(v) {}           // NOLINT: implicit from machine integers
  BigInt(int v) : v_(long(v)) {}      // NOLINT
  BigInt(unsigned long v) : v_(v) {}  // NOLINT
  BigInt(unsigned v) : v_((unsigned long)v) {}  // NOLINT
  BigInt(const uint256& v);           // NOLINT: every word is a BigInt
  explicit BigInt(mpz_class v) : v_(std::move(v)) {}

  // Decimal with an optional leading '-'; nothing else allowed.
  static std::optional<BigInt> fromDecimal(std::string_view s);
  // Hex digits with an optional "0x"/"0X" prefix and an optional leading '-'.
  static std::optional<BigInt> fromHex(std::string_view s);
  // Unsigned big-endian magnitude.
  static BigInt fromBigEndian(BytesView b);

  std::string toDecimal() const { return v_.get_str(10); }
  std::string toHex() const;  // lower case, no prefix, "-" for negatives, "0" for zero
  // Unsigned big-endian minimal bytes of |v| (empty for zero).
  Bytes toBigEndian() const;
  // The value modulo 2^256 when it is in [0, 2^256), else nullopt.
  std::optional<uint256> toUint256() const;
  bool fitsUint64() const { return v_ >= 0 && mpz_sizeinbase(v_.get_mpz_t(), 2) <= 64; }
  uint64_t toUint64() const;  // low 64 bits of |v|

  int sign() const { return sgn(v_); }
  size_t bitLength() const { return v_ == 0 ? 0 : mpz_sizeinbase(v_.get_mpz_t(), 2); }
  const mpz_class& mpz() const { return v_; }

  BigInt operator-() const { return BigInt(mpz_class(-v_)); }
  friend BigInt operator+(const BigInt& a, const BigInt& b) { return BigInt(mpz_class(a.v_ + b.v_)); }
  friend BigInt operator-(const BigInt& a, const BigInt& b) { return BigInt(mpz_class(a.v_ - b.v_)); }
  friend BigInt operator*(const BigInt& a, const BigInt& b) { return BigInt(mpz_class(a.v_ * b.v_)); }
  // Truncating division and remainder (the divisor must not be zero).
  friend BigInt operator/(const BigInt& a, const BigInt& b) { return BigInt(mpz_class(a.v_ / b.v_)); }
  friend BigInt operator%(const BigInt& a, const BigInt& b) { return BigInt(mpz_class(a.v_ % b.v_)); }
  BigInt& operator+=(const BigInt& o) { v_ += o.v_; return *this; }
  BigInt& operator-=(const BigInt& o) { v_ -= o.v_; return *this; }
  BigInt& operator*=(const BigInt& o) { v_ *= o.v_; return *this; }
  BigInt operator<<(unsigned n) const { return BigInt(mpz_class(v_ << n)); }
  BigInt operator>>(unsigned n) const { return BigInt(mpz_class(v_ >> n)); }
  friend bool operator==(const BigInt& a, const BigInt& b) { return cmp(a.v_, b.v_) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    int c = cmp(a.v_, b.v_);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

 private:
  mpz_class v_;
};

}  // namespace eth
