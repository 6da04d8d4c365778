#pragma once
// The 256-bit machine word: four 64-bit limbs, least significant first, wrapping arithmetic modulo 2^256.
// Everything here is inline: it is the interpreter's hot path.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"

namespace eth {

struct uint256;
namespace u256detail {
// Divides u (m limbs) by v (n limbs, v[n-1] != 0, m >= n): q gets m-n+1 limbs, r gets n limbs.
inline void divmod(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r);
template <int N>
inline void divmodBy(const uint64_t* u, int m, const uint64_t* v, uint64_t* q, uint64_t* r);

// One limb of an add-with-carry or subtract-with-borrow chain (c is 0 or 1, in and out). On x86-64 the
// carry builtins become one adc/sbb each; 128-bit arithmetic would leave the carry in a register pair.
#if defined(__x86_64__)
using Carry = unsigned char;
inline uint64_t addc(uint64_t a, uint64_t b, Carry& c) {
  unsigned long long r;
  c = __builtin_ia32_addcarryx_u64(c, a, b, &r);
  return r;
}
inline uint64_t subb(uint64_t a, uint64_t b, Carry& c) {
  unsigned long long r;
#if defined(__clang__)
  c = __builtin_ia32_subborrow_u64(c, a, b, &r);
#else
  c = __builtin_ia32_sbb_u64(c, a, b, &r);
#endif
  return r;
}
#else
using Carry = uint64_t;
inline uint64_t addc(uint64_t a, uint64_t b, Carry& c) {
  const uint64_t s = a + b, r = s + c;
  c = uint64_t(s < a) | uint64_t(r < s);
  return r;
}
inline uint64_t subb(uint64_t a, uint64_t b, Carry& c) {
  const uint64_t d = a - b, r = d - c;
  c = uint64_t(a < b) | uint64_t(d < c);
  return r;
}
#endif
}  // namespace u256detail

struct uint256 {
  uint64_t w[4] = {0, 0, 0, 0};  // w[0] is the least significant limb

  constexpr uint256() = default;
  constexpr uint256(uint64_t v) : w{v, 0, 0, 0} {}  // NOLINT: implicit from small integers is convenient
  constexpr uint256(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) : w{w0, w1, w2, w3} {}

  static constexpr uint256 max() { return {~0ULL, ~0ULL, ~0ULL, ~0ULL}; }

  // ---- conversions ----
  // Big-endian bytes, at most 32 (shorter input is a smaller number; longer input keeps its last 32 bytes).
  static uint256 fromBigEndian(const uint8_t* p, size_t n) {
    uint256 r;
    if (n > 32) {
      p += n - 32;
      n = 32;
    }
    for (size_t i = 0; i < n; ++i) {
      size_t pos = n - 1 - i;  // byte position from the least significant end
      r.w[pos / 8] |= uint64_t(p[i]) << (8 * (pos % 8));
    }
    return r;
  }
  static uint256 fromBigEndian(BytesView b) { return fromBigEndian(b.data(), b.size()); }
  // Exactly 32 big-endian bytes.
  static uint256 load32(const uint8_t* p) {
    uint256 r;
    for (int i = 0; i < 4; ++i) {
      uint64_t x;
      std::memcpy(&x, p + 8 * (3 - i), 8);
      r.w[i] = __builtin_bswap64(x);
    }
    return r;
  }
  void store32(uint8_t* out) const {
    for (int i = 0; i < 4; ++i) {
      uint64_t x = __builtin_bswap64(w[i]);
      std::memcpy(out + 8 * (3 - i), &x, 8);
    }
  }
  std::array<uint8_t, 32> toBytes32() const {
    std::array<uint8_t, 32> a;
    store32(a.data());
    return a;
  }
  // Minimal big-endian bytes (empty for zero), as RLP wants integers.
  Bytes toMinimalBytes() const {
    auto a = toBytes32();
    unsigned n = byteLength();
    return Bytes(a.end() - n, a.end());
  }

  // Hexadecimal text, with or without a "0x" prefix, 1 to 64 digits.
  static std::optional<uint256> fromHex(std::string_view s) {
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 64) return std::nullopt;
    uint256 r;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      size_t pos = s.size() - 1 - i;
      r.w[pos / 16] |= uint64_t(d) << (4 * (pos % 16));
    }
    return r;
  }
  // Lower case, no prefix, no leading zeros ("0" for zero).
  std::string toHex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 63; i >= 0; --i) {
      unsigned d = (w[i / 16] >> (4 * (i % 16))) & 0xf;
      if (d == 0 && s.empty()) continue;
      s.push_back(kDigits[d]);
    }
    return s.empty() ? "0" : s;
  }
  std::string toHex0x() const { return "0x" + toHex(); }

  // Decimal digits only; fails on empty text, other characters or a value of 2^256 or more.
  static std::optional<uint256> fromDecimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint256 r;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // r = r * 10 + d with overflow detection
      unsigned __int128 carry = uint64_t(c - '0');
      for (int i = 0; i < 4; ++i) {
        unsigned __int128 t = (unsigned __int128)r.w[i] * 10 + carry;
        r.w[i] = uint64_t(t);
        carry = t >> 64;
      }
      if (carry) return std::nullopt;
    }
    return r;
  }
  std::string toDecimal() const {
    if (isZero()) return "0";
    std::string out;
    uint256 v = *this;
    constexpr uint64_t kChunk = 10000000000000000000ULL;  // 10^19
    while (!v.isZero()) {
      unsigned __int128 rem = 0;
      for (int i = 3; i >= 0; --i) {
        unsigned __int128 cur = (rem << 64) | v.w[i];
        v.w[i] = uint64_t(cur / kChunk);
        rem = cur % kChunk;
      }
      uint64_t chunk = uint64_t(rem);
      for (int k = 0; k < 19; ++k) {
        out.push_back(char('0' + chunk % 10));
        chunk /= 10;
        if (v.isZero() && chunk == 0) break;
      }
    }
    while (out.size() > 1 && out.back() == '0') out.pop_back();
    return std::string(out.rbegin(), out.rend());
  }

  // ---- inspection ----
  constexpr bool isZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  constexpr explicit operator bool() const { return !isZero(); }
  constexpr bool fitsU64() const { return (w[1] | w[2] | w[3]) == 0; }
  constexpr uint64_t low64() const { return w[0]; }
  constexpr bool isNegative() const { return (w[3] >> 63) != 0; }  // two's complement sign bit
  // Number of significant bits / bytes (0 for zero).
  constexpr unsigned bitLength() const {
    for (int i = 3; i >= 0; --i)
      if (w[i]) return unsigned(64 * i + 64 - __builtin_clzll(w[i]));
    return 0;
  }
  constexpr unsigned byteLength() const { return (bitLength() + 7) / 8; }
  constexpr bool bit(unsigned i) const { return i < 256 && ((w[i / 64] >> (i % 64)) & 1); }
  // Byte i counted from the most significant end (0..31), as the BYTE instruction reads it.
  constexpr uint8_t byteAt(unsigned i) const {
    if (i >= 32) return 0;
    unsigned pos = 31 - i;
    return uint8_t(w[pos / 8] >> (8 * (pos % 8)));
  }

  // ---- arithmetic ----
  friend constexpr bool operator==(const uint256& a, const uint256& b) {
    return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
  }
  friend constexpr std::strong_ordering operator<=>(const uint256& a, const uint256& b) {
    for (int i = 3; i >= 0; --i)
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  // Ordering without branches: a < b is the borrow out of a - b.
  friend inline bool operator<(const uint256& a, const uint256& b) {
    u256detail::Carry c = 0;
    u256detail::subb(a.w[0], b.w[0], c);
    u256detail::subb(a.w[1], b.w[1], c);
    u256detail::subb(a.w[2], b.w[2], c);
    u256detail::subb(a.w[3], b.w[3], c);
    return c != 0;
  }
  friend inline bool operator>(const uint256& a, const uint256& b) { return b < a; }
  friend inline bool operator<=(const uint256& a, const uint256& b) { return !(b < a); }
  friend inline bool operator>=(const uint256& a, const uint256& b) { return !(a < b); }
  friend inline uint256 operator+(const uint256& a, const uint256& b) {
    uint256 r;
    u256detail::Carry c = 0;
    r.w[0] = u256detail::addc(a.w[0], b.w[0], c);
    r.w[1] = u256detail::addc(a.w[1], b.w[1], c);
    r.w[2] = u256detail::addc(a.w[2], b.w[2], c);
    r.w[3] = a.w[3] + b.w[3] + c;
    return r;
  }
  friend inline uint256 operator-(const uint256& a, const uint256& b) {
    uint256 r;
    u256detail::Carry c = 0;
    r.w[0] = u256detail::subb(a.w[0], b.w[0], c);
    r.w[1] = u256detail::subb(a.w[1], b.w[1], c);
    r.w[2] = u256detail::subb(a.w[2], b.w[2], c);
    r.w[3] = a.w[3] - b.w[3] - c;
    return r;
  }
  friend inline uint256 operator-(const uint256& a) { return uint256() - a; }
  // The low 256 bits of the product: six full 64x64 products and four low halves. Every partial sum below
  // fits its 128 bits ((2^64-1)^2 + 2 (2^64-1) < 2^128); the top column wraps, as it may.
  friend inline uint256 operator*(const uint256& a, const uint256& b) {
    using u128 = unsigned __int128;
    const u128 p0 = (u128)a.w[0] * b.w[0];
    const u128 t1 = (u128)a.w[0] * b.w[1] + uint64_t(p0 >> 64);
    const u128 t2 = (u128)a.w[1] * b.w[0] + uint64_t(t1);
    const u128 s1 = (u128)a.w[0] * b.w[2] + uint64_t(t1 >> 64);
    const u128 s2 = (u128)a.w[1] * b.w[1] + uint64_t(s1);
    const u128 s3 = (u128)a.w[2] * b.w[0] + uint64_t(s2);
    const u128 s4 = (u128)uint64_t(s3) + uint64_t(t2 >> 64);
    const uint64_t r3 = uint64_t(s1 >> 64) + uint64_t(s2 >> 64) + uint64_t(s3 >> 64) + uint64_t(s4 >> 64) +
                        a.w[0] * b.w[3] + a.w[1] * b.w[2] + a.w[2] * b.w[1] + a.w[3] * b.w[0];
    return {uint64_t(p0), uint64_t(t2), uint64_t(s4), r3};
  }
  friend constexpr uint256 operator&(const uint256& a, const uint256& b) {
    return {a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]};
  }
  friend constexpr uint256 operator|(const uint256& a, const uint256& b) {
    return {a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]};
  }
  friend constexpr uint256 operator^(const uint256& a, const uint256& b) {
    return {a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]};
  }
  friend constexpr uint256 operator~(const uint256& a) { return {~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]}; }
  // Shifts by n bits; n >= 256 gives zero. Below 256 no branch and no memory: the limbs move by n / 64
  // places in two selected steps (two places, then one), and each limb then takes the bits that cross
  // from its neighbour (shifted in two steps so a bit shift of zero stays defined).
  friend constexpr uint256 operator<<(const uint256& a, unsigned n) {
    if (n >= 256) return {};
    const unsigned b = n % 64;
    const bool two = n & 128, one = n & 64;
    uint64_t s0 = a.w[0], s1 = a.w[1], s2 = a.w[2], s3 = a.w[3];
    s3 = two ? s1 : s3, s2 = two ? s0 : s2, s1 = two ? 0 : s1, s0 = two ? 0 : s0;
    s3 = one ? s2 : s3, s2 = one ? s1 : s2, s1 = one ? s0 : s1, s0 = one ? 0 : s0;
    return {s0 << b, (s1 << b) | ((s0 >> 1) >> (63 - b)), (s2 << b) | ((s1 >> 1) >> (63 - b)),
            (s3 << b) | ((s2 >> 1) >> (63 - b))};
  }
  friend constexpr uint256 operator>>(const uint256& a, unsigned n) {
    if (n >= 256) return {};
    return shiftRight(a, n, 0);
  }
  // Shifts right by n < 256 bits, filling with the 64-bit pattern fill (zero, or all ones for a negative
  // arithmetic shift).
  static constexpr uint256 shiftRight(const uint256& a, unsigned n, uint64_t fill) {
    const unsigned b = n % 64;
    const bool two = n & 128, one = n & 64;
    uint64_t s0 = a.w[0], s1 = a.w[1], s2 = a.w[2], s3 = a.w[3];
    s0 = two ? s2 : s0, s1 = two ? s3 : s1, s2 = two ? fill : s2, s3 = two ? fill : s3;
    s0 = one ? s1 : s0, s1 = one ? s2 : s1, s2 = one ? s3 : s2, s3 = one ? fill : s3;
    return {(s0 >> b) | ((s1 << 1) << (63 - b)), (s1 >> b) | ((s2 << 1) << (63 - b)),
            (s2 >> b) | ((s3 << 1) << (63 - b)), (s3 >> b) | ((fill << 1) << (63 - b))};
  }
  uint256& operator+=(const uint256& b) { return *this = *this + b; }
  uint256& operator-=(const uint256& b) { return *this = *this - b; }
  uint256& operator*=(const uint256& b) { return *this = *this * b; }
  uint256& operator&=(const uint256& b) { return *this = *this & b; }
  uint256& operator|=(const uint256& b) { return *this = *this | b; }
  uint256& operator<<=(unsigned n) { return *this = *this << n; }
  uint256& operator>>=(unsigned n) { return *this = *this >> n; }

  // Quotient and remainder; division by zero gives zero for both (the machine's rule).
  static void divmod(const uint256& a, const uint256& b, uint256* q, uint256* r) {
    uint256 qq, rr;
    if (b.isZero()) {
    } else if (a < b) {
      rr = a;
    } else if (a.fitsU64()) {
      qq = uint256(a.w[0] / b.w[0]);
      rr = uint256(a.w[0] % b.w[0]);
    } else {
      int m = 4;
      while (a.w[m - 1] == 0) --m;
      int n = 4;
      while (b.w[n - 1] == 0) --n;
      uint64_t qd[4] = {0, 0, 0, 0}, rd[4] = {0, 0, 0, 0};
      u256detail::divmod(a.w, m, b.w, n, qd, rd);
      qq = {qd[0], qd[1], qd[2], qd[3]};
      rr = {rd[0], rd[1], rd[2], rd[3]};
    }
    if (q) *q = qq;
    if (r) *r = rr;
  }
  friend inline uint256 operator/(const uint256& a, const uint256& b) {
    uint256 q;
    divmod(a, b, &q, nullptr);
    return q;
  }
  friend inline uint256 operator%(const uint256& a, const uint256& b) {
    uint256 r;
    divmod(a, b, nullptr, &r);
    return r;
  }
};

// ---- signed and modular operations, named as the instructions ----
inline uint256 sdiv(const uint256& a, const uint256& b) {
  if (b.isZero()) return {};
  bool na = a.isNegative(), nb = b.isNegative();
  uint256 q = (na ? -a : a) / (nb ? -b : b);  // -2^255 / -1 wraps to -2^255, as required
  return na != nb ? -q : q;
}
inline uint256 smod(const uint256& a, const uint256& b) {
  if (b.isZero()) return {};
  bool na = a.isNegative();
  uint256 r = (na ? -a : a) % (b.isNegative() ? -b : b);
  return na ? -r : r;  // the sign follows the dividend
}
inline bool slt(const uint256& a, const uint256& b) {
  bool na = a.isNegative(), nb = b.isNegative();
  return na != nb ? na : a < b;
}
inline bool sgt(const uint256& a, const uint256& b) { return slt(b, a); }
// Arithmetic right shift; n >= 256 gives 0 or all ones by sign.
inline uint256 sar(const uint256& a, unsigned n) {
  // A shift by 255 already leaves nothing but sign bits.
  return uint256::shiftRight(a, n < 255 ? n : 255, uint64_t(0) - (a.w[3] >> 63));
}
// Extends the sign of the value held in the low (b+1) bytes; b >= 31 leaves x unchanged.
inline uint256 signextend(const uint256& b, const uint256& x) {
  if (!b.fitsU64() || b.w[0] >= 31) return x;
  unsigned bitIndex = unsigned(b.w[0]) * 8 + 7;
  uint256 mask = (uint256(1) << (bitIndex + 1)) - uint256(1);
  return x.bit(bitIndex) ? (x | ~mask) : (x & mask);
}
inline uint256 addmod(const uint256& a, const uint256& b, const uint256& m) {
  if (m.isZero()) return {};
  if (a < m && b < m) {  // the common case: reduced operands need at most one subtraction
    uint256 s = a + b;
    return (s < a || s >= m) ? s - m : s;
  }
  uint256 s = a + b;
  bool carry = s < a;
  if (!carry) return s % m;
  uint64_t u[5] = {s.w[0], s.w[1], s.w[2], s.w[3], 1};
  int n = 4;
  while (m.w[n - 1] == 0) --n;
  uint64_t q[5], r[4] = {0, 0, 0, 0};
  u256detail::divmod(u, 5, m.w, n, q, r);
  return {r[0], r[1], r[2], r[3]};
}
// Out of line: the full product and its reduction are too large to inline into every caller.
[[gnu::noinline]] inline uint256 mulmod(const uint256& a, const uint256& b, const uint256& m) {
  if (m.isZero()) return {};
  // The 512-bit product, column by column into a three-limb accumulator.
  uint64_t p[8];
  {
    uint64_t c0 = 0, c1 = 0, c2 = 0;
    auto mac = [&](uint64_t x, uint64_t y) {
      const unsigned __int128 t = (unsigned __int128)x * y;
      u256detail::Carry c = 0;
      c0 = u256detail::addc(c0, uint64_t(t), c);
      c1 = u256detail::addc(c1, uint64_t(t >> 64), c);
      c2 += c;
    };
    auto column = [&](int k) {
      p[k] = c0;
      c0 = c1;
      c1 = c2;
      c2 = 0;
    };
    const uint64_t *x = a.w, *y = b.w;
    mac(x[0], y[0]);
    column(0);
    mac(x[0], y[1]), mac(x[1], y[0]);
    column(1);
    mac(x[0], y[2]), mac(x[1], y[1]), mac(x[2], y[0]);
    column(2);
    mac(x[0], y[3]), mac(x[1], y[2]), mac(x[2], y[1]), mac(x[3], y[0]);
    column(3);
    mac(x[1], y[3]), mac(x[2], y[2]), mac(x[3], y[1]);
    column(4);
    mac(x[2], y[3]), mac(x[3], y[2]);
    column(5);
    mac(x[3], y[3]);
    column(6);
    p[7] = c0;
  }
  uint64_t q[8], r[4] = {0, 0, 0, 0};
  if ((p[4] | p[5] | p[6] | p[7]) == 0) {  // a product below 2^256 (zero, say) may need no division
    const uint256 low{p[0], p[1], p[2], p[3]};
    if (low < m) return low;
  }
  if (m.w[3] != 0) {
    // A full-width modulus, the usual case (field arithmetic): the division's shape is fixed.
    u256detail::divmodBy<4>(p, 8, m.w, q, r);
    return {r[0], r[1], r[2], r[3]};
  }
  int mlen = 8;
  while (mlen > 0 && p[mlen - 1] == 0) --mlen;
  if (mlen == 0) return {};
  int n = 3;
  while (m.w[n - 1] == 0) --n;
  if (mlen < n) return {p[0], p[1], p[2], p[3]};
  u256detail::divmod(p, mlen, m.w, n, q, r);
  return {r[0], r[1], r[2], r[3]};
}
inline uint256 exp(uint256 base, const uint256& e) {
  uint256 r(1);
  unsigned bits = e.bitLength();
  for (unsigned i = 0; i < bits; ++i) {
    if (e.bit(i)) r *= base;
    base *= base;
  }
  return r;
}

namespace u256detail {
// (hi * 2^64 + lo) / d with hi < d; the remainder goes to *rem.
inline uint64_t div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem) {
#if defined(__x86_64__)
  uint64_t q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  *rem = r;
  return q;
#else
  unsigned __int128 num = ((unsigned __int128)hi << 64) | lo;
  *rem = uint64_t(num % d);
  return uint64_t(num / d);
#endif
}

// Division by invariant integers with precomputed reciprocals (Moller and Granlund, "Improved division by
// invariant integers", 2011): a quotient limb costs a few multiplications instead of a hardware division.
using u128 = unsigned __int128;

// floor((2^128 - 1) / d) - 2^64 for a normalised d (top bit set).
inline uint64_t reciprocal2by1(uint64_t d) {
  uint64_t rem;
  return div128(~d, ~uint64_t(0), d, &rem);
}

// <u1, u0> / d with u1 < d, d normalised and v its reciprocal; the remainder goes to r.
inline uint64_t udiv2by1(uint64_t u1, uint64_t u0, uint64_t d, uint64_t v, uint64_t& r) {
  u128 q = (u128)v * u1 + (((u128)u1 << 64) | u0);
  uint64_t q1 = uint64_t(q >> 64) + 1;
  const uint64_t q0 = uint64_t(q);
  uint64_t rem = u0 - q1 * d;
  if (rem > q0) {
    --q1;
    rem += d;
  }
  if (__builtin_expect(rem >= d, 0)) {
    ++q1;
    rem -= d;
  }
  r = rem;
  return q1;
}

// floor((2^192 - 1) / <d1, d0>) - 2^64 for a normalised d1.
inline uint64_t reciprocal3by2(uint64_t d1, uint64_t d0) {
  uint64_t v = reciprocal2by1(d1);
  uint64_t p = d1 * v + d0;
  if (p < d0) {
    --v;
    if (p >= d1) {
      --v;
      p -= d1;
    }
    p -= d1;
  }
  const u128 t = (u128)v * d0;
  const uint64_t t1 = uint64_t(t >> 64), t0 = uint64_t(t);
  p += t1;
  if (p < t1) {
    --v;
    if (p > d1 || (p == d1 && t0 >= d0)) --v;
  }
  return v;
}

// <u2, u1, u0> / <d1, d0> with <u2, u1> < <d1, d0>, d1 normalised and v = reciprocal3by2(d1, d0); the
// remainder goes to <r1, r0>. The likely correction is done with masks: its branch would be a coin toss.
inline uint64_t udiv3by2(uint64_t u2, uint64_t u1, uint64_t u0, uint64_t d1, uint64_t d0, uint64_t v,
                         uint64_t& r1, uint64_t& r0) {
  const u128 p = (u128)v * u2;
  Carry c = 0;
  const uint64_t q0 = addc(uint64_t(p), u1, c);
  uint64_t q1 = addc(uint64_t(p >> 64), u2, c);
  uint64_t h = u1 - q1 * d1;
  const u128 t = (u128)d0 * q1;
  c = 0;
  uint64_t l = subb(u0, uint64_t(t), c);
  h = subb(h, uint64_t(t >> 64), c);
  c = 0;
  l = subb(l, d0, c);
  h = subb(h, d1, c);
  ++q1;
  const uint64_t mask = uint64_t(0) - uint64_t(h >= q0);
  q1 += mask;
  c = 0;
  l = addc(l, d0 & mask, c);
  h = addc(h, d1 & mask, c);
  if (__builtin_expect(h > d1 || (h == d1 && l >= d0), 0)) {
    ++q1;
    c = 0;
    l = subb(l, d0, c);
    h = subb(h, d1, c);
  }
  r1 = h;
  r0 = l;
  return q1;
}

// r[0..K) -= q * d[0..K); returns what the subtraction borrows from r[K] and above.
template <int K>
inline uint64_t submul(uint64_t* r, const uint64_t* d, uint64_t q) {
  uint64_t carry = 0;
  for (int i = 0; i < K; ++i) {
    const u128 p = (u128)q * d[i] + carry;
    const uint64_t lo = uint64_t(p), x = r[i];
    r[i] = x - lo;
    carry = uint64_t(p >> 64) + (x < lo);
  }
  return carry;
}

// r[0..K) += d[0..K); returns the carry out.
template <int K>
inline uint64_t addBack(uint64_t* r, const uint64_t* d) {
  Carry c = 0;
  for (int i = 0; i < K; ++i) r[i] = addc(r[i], d[i], c);
  return c;
}

// x << s with the bits shifted in from below taken from lo (s < 64; s == 0 takes none).
inline uint64_t shiftIn(uint64_t x, uint64_t lo, int s) { return (x << s) | ((lo >> 1) >> (63 - s)); }

// Long division by an N-limb divisor (N >= 2): u has m >= N limbs.
template <int N>
[[gnu::always_inline]] inline void divmodBy(const uint64_t* u, int m, const uint64_t* v, uint64_t* q, uint64_t* r) {
  // Normalise: shift both so the divisor's top limb has its high bit set; u gains a limb.
  const int s = __builtin_clzll(v[N - 1]);
  uint64_t dn[N], un[9];
  for (int i = N - 1; i > 0; --i) dn[i] = shiftIn(v[i], v[i - 1], s);
  dn[0] = v[0] << s;
  un[m] = (u[m - 1] >> 1) >> (63 - s);
  for (int i = m - 1; i > 0; --i) un[i] = shiftIn(u[i], u[i - 1], s);
  un[0] = u[0] << s;

  const uint64_t d1 = dn[N - 1], d0 = dn[N - 2];
  // Runs of divisions by one modulus are common (field arithmetic): the last reciprocal is kept.
  thread_local uint64_t lastD1 = 0, lastD0 = 0, lastInv = 0;
  if (d1 != lastD1 || d0 != lastD0) {
    lastD1 = d1;
    lastD0 = d0;
    lastInv = reciprocal3by2(d1, d0);
  }
  const uint64_t inv = lastInv;
  for (int j = m - N; j >= 0; --j) {
    uint64_t* w = un + j;  // the window w[0..N] holds the running remainder, below dn * 2^64
    const uint64_t u2 = w[N], u1 = w[N - 1], u0 = w[N - 2];
    uint64_t qd;
    if (__builtin_expect(u2 == d1 && u1 == d0, 0)) {
      // The top limbs equal the divisor's: the digit is 2^64 - 1 (the remainder bound leaves no less).
      qd = ~uint64_t(0);
      const uint64_t borrow = submul<N>(w, dn, qd);
      if (w[N] < borrow) {  // not reached by the bound above; kept so the step is exact regardless
        --qd;
        w[N] += addBack<N>(w, dn);
      }
      w[N] -= borrow;
    } else {
      // The top three limbs by the top two give the digit, at most one too large; the lower limbs of the
      // divisor settle it.
      uint64_t r1, r0;
      qd = udiv3by2(u2, u1, u0, d1, d0, inv, r1, r0);
      const uint64_t borrow = submul<N - 2>(w, dn, qd);
      const uint64_t b0 = r0 < borrow;
      r0 -= borrow;
      const uint64_t b1 = r1 < b0;
      r1 -= b0;
      w[N - 2] = r0;
      w[N - 1] = r1;
      if (__builtin_expect(b1, 0)) {
        --qd;
        w[N - 1] += d1 + addBack<N - 1>(w, dn);
      }
    }
    q[j] = qd;
  }
  for (int i = 0; i < N - 1; ++i) r[i] = (un[i] >> s) | ((un[i + 1] << 1) << (63 - s));
  r[N - 1] = un[N - 1] >> s;
}

inline void divmod(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  switch (n) {
    case 1: {
      const int s = __builtin_clzll(v[0]);
      const uint64_t d = v[0] << s, inv = reciprocal2by1(d);
      uint64_t rem = (u[m - 1] >> 1) >> (63 - s);  // the bits shifted out of u: below d
      for (int i = m - 1; i >= 0; --i) q[i] = udiv2by1(rem, shiftIn(u[i], i ? u[i - 1] : 0, s), d, inv, rem);
      r[0] = rem >> s;
      return;
    }
    case 2: return divmodBy<2>(u, m, v, q, r);
    case 3: return divmodBy<3>(u, m, v, q, r);
    default: return divmodBy<4>(u, m, v, q, r);
  }
}
}  // namespace u256detail

}  // namespace eth

template <>
struct std::hash<eth::uint256> {
  size_t operator()(const eth::uint256& v) const noexcept {
    uint64_t h = v.w[0] * 0x9e3779b97f4a7c15ULL;
    h ^= (v.w[1] + 0x632be59bd9b4e019ULL + (h << 6) + (h >> 2));
    h ^= (v.w[2] + 0x8cb92ba72f3d8dd7ULL + (h << 6) + (h >> 2));
    h ^= (v.w[3] + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    return size_t(h);
  }
};
