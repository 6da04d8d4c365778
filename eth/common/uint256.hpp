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
  c = __builtin_ia32_sbb_u64(c, a, b, &r);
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
  // Shifts by n bits; n >= 256 gives zero. Below 256 no branch: the limbs move through a zero-padded
  // copy read at an offset of n / 64 limbs, and each limb takes the bits that cross from its neighbour
  // (shifted in two steps so a bit shift of zero stays defined).
  friend constexpr uint256 operator<<(const uint256& a, unsigned n) {
    if (n >= 256) return {};
    const unsigned q = n / 64, b = n % 64;
    const uint64_t t[8] = {0, 0, 0, 0, a.w[0], a.w[1], a.w[2], a.w[3]};
    const uint64_t* s = t + 4 - q;  // s[i] = a.w[i - q], zero below limb 0
    return {s[0] << b, (s[1] << b) | ((s[0] >> 1) >> (63 - b)), (s[2] << b) | ((s[1] >> 1) >> (63 - b)),
            (s[3] << b) | ((s[2] >> 1) >> (63 - b))};
  }
  friend constexpr uint256 operator>>(const uint256& a, unsigned n) {
    if (n >= 256) return {};
    return shiftRight(a, n, 0);
  }
  // Shifts right by n < 256 bits, filling with the 64-bit pattern fill (zero, or all ones for a negative
  // arithmetic shift).
  static constexpr uint256 shiftRight(const uint256& a, unsigned n, uint64_t fill) {
    const unsigned q = n / 64, b = n % 64;
    const uint64_t t[8] = {a.w[0], a.w[1], a.w[2], a.w[3], fill, fill, fill, fill};
    const uint64_t* s = t + q;  // s[i] = a.w[i + q], the fill above limb 3
    return {(s[0] >> b) | ((s[1] << 1) << (63 - b)), (s[1] >> b) | ((s[2] << 1) << (63 - b)),
            (s[2] >> b) | ((s[3] << 1) << (63 - b)), (s[3] >> b) | ((s[4] << 1) << (63 - b))};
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
inline uint256 mulmod(const uint256& a, const uint256& b, const uint256& m) {
  if (m.isZero()) return {};
  uint64_t p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned __int128 t = (unsigned __int128)a.w[i] * b.w[j] + p[i + j] + carry;
      p[i + j] = uint64_t(t);
      carry = uint64_t(t >> 64);
    }
    p[i + 4] = carry;
  }
  int mlen = 8;
  while (mlen > 0 && p[mlen - 1] == 0) --mlen;
  if (mlen == 0) return {};
  int n = 4;
  while (m.w[n - 1] == 0) --n;
  if (mlen < n) return {p[0], p[1], p[2], p[3]};
  uint64_t q[8], r[4] = {0, 0, 0, 0};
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

inline void divmod(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  using u128 = unsigned __int128;
  if (n == 1) {
    uint64_t rem = 0;
    for (int i = m - 1; i >= 0; --i) q[i] = div128(rem, u[i], v[0], &rem);
    r[0] = rem;
    return;
  }
  // Normalise so the divisor's top limb has its high bit set (Knuth's algorithm D).
  int s = __builtin_clzll(v[n - 1]);
  uint64_t vn[8], un[9];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;
  const uint64_t vtop = vn[n - 1], vnext = vn[n - 2];
  for (int j = m - n; j >= 0; --j) {
    // Estimate the quotient digit from the top two limbs (never too small, at most two too large).
    uint64_t qd, rhat;
    bool rhatBig = false;  // rhat >= 2^64: the estimate needs no correction
    if (un[j + n] >= vtop) {  // only equality is possible: the digit is at most 2^64 - 1
      qd = ~uint64_t(0);
      u128 r = (u128)un[j + n - 1] + vtop;
      rhat = uint64_t(r);
      rhatBig = (r >> 64) != 0;
    } else {
      qd = div128(un[j + n], un[j + n - 1], vtop, &rhat);
    }
    while (!rhatBig && (u128)qd * vnext > (((u128)rhat << 64) | un[j + n - 2])) {
      --qd;
      u128 r = (u128)rhat + vtop;
      rhat = uint64_t(r);
      rhatBig = (r >> 64) != 0;
    }
    // un[j..j+n] -= qd * vn
    uint64_t mulCarry = 0, borrow = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = (u128)qd * vn[i] + mulCarry;
      mulCarry = uint64_t(p >> 64);
      uint64_t plo = uint64_t(p);
      uint64_t x = un[i + j];
      uint64_t t = x - plo;
      uint64_t b1 = x < plo;
      uint64_t t2 = t - borrow;
      uint64_t b2 = t < borrow;
      un[i + j] = t2;
      borrow = b1 + b2;
    }
    uint64_t x = un[j + n];
    uint64_t t = x - mulCarry;
    uint64_t b1 = x < mulCarry;
    uint64_t t2 = t - borrow;
    uint64_t b2 = t < borrow;
    un[j + n] = t2;
    if (b1 | b2) {  // qhat was one too large: add the divisor back
      --qd;
      uint64_t c = 0;
      for (int i = 0; i < n; ++i) {
        u128 sum = (u128)un[i + j] + vn[i] + c;
        un[i + j] = uint64_t(sum);
        c = uint64_t(sum >> 64);
      }
      un[j + n] += c;
    }
    q[j] = qd;
  }
  for (int i = 0; i < n - 1; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
  r[n - 1] = un[n - 1] >> s;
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
