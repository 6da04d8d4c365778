#pragma once
// Field arithmetic of alt_bn128: the prime field Fp (Montgomery form on four 64-bit limbs) and the tower
// Fp2 = Fp[i]/(i^2 + 1), Fp6 = Fp2[v]/(v^3 - xi) with xi = 9 + i, Fp12 = Fp6[w]/(w^2 - v).
#include <array>
#include <cstdint>
#include <type_traits>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace eth::bn256 {

using Limbs = std::array<uint64_t, 4>;  // little-endian 64-bit limbs of a 256-bit number

// p, the field modulus, and n, the order of G1 and G2.
inline constexpr Limbs kFieldModulus = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d,
                                        0x30644e72e131a029};
inline constexpr Limbs kGroupOrder = {0x43e1f593f0000001, 0x2833e84879b97091, 0xb85045b68181585d,
                                      0x30644e72e131a029};

// Big-endian 32 bytes <-> limbs.
Limbs limbsFromBytes(const uint8_t* in);
void limbsToBytes(const Limbs& l, uint8_t* out);
bool limbsLess(const Limbs& a, const Limbs& b);

struct Fp {
  Limbs v{};  // Montgomery form a*R mod p, R = 2^256, always fully reduced

  static Fp zero() { return {}; }
  static Fp one();
  static Fp fromU64(uint64_t x);
  // A canonical value (below p); false for a number >= p.
  static bool fromLimbs(const Limbs& x, Fp& out);
  Limbs toLimbs() const;
  bool isZero() const { return (v[0] | v[1] | v[2] | v[3]) == 0; }
  bool operator==(const Fp&) const = default;
};

namespace detail {

using u128 = unsigned __int128;

constexpr Limbs kP = kFieldModulus;

// -p^-1 mod 2^64 by Newton's iteration (each step doubles the number of correct low bits).
constexpr uint64_t negInverse64(uint64_t p0) {
  uint64_t x = 1;
  for (int i = 0; i < 7; ++i) x *= 2 - p0 * x;
  return ~x + 1;
}
constexpr uint64_t kPInv = negInverse64(kP[0]);

// a + b + carry, carry updated (0 or 1).
constexpr uint64_t adc(uint64_t a, uint64_t b, uint64_t& carry) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long r;
    carry = _addcarry_u64((unsigned char)carry, a, b, &r);
    return r;
  }
#endif
  u128 t = (u128)a + b + carry;
  carry = (uint64_t)(t >> 64);
  return (uint64_t)t;
}

// a - b - borrow, borrow updated (0 or 1).
constexpr uint64_t sbb(uint64_t a, uint64_t b, uint64_t& borrow) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long r;
    borrow = _subborrow_u64((unsigned char)borrow, a, b, &r);
    return r;
  }
#endif
  u128 d = (u128)a - b - borrow;
  borrow = (uint64_t)(d >> 64) & 1;
  return (uint64_t)d;
}

constexpr bool geq(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// r = a - b, returning the borrow.
constexpr uint64_t subLimbs(Limbs& r, const Limbs& a, const Limbs& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) r[i] = sbb(a[i], b[i], borrow);
  return borrow;
}

// r = a + b mod p for a, b < p (p < 2^254, so the sum never leaves 256 bits).
constexpr Limbs addMod(const Limbs& a, const Limbs& b) {
  Limbs s{};
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) s[i] = adc(a[i], b[i], carry);
  Limbs d{};
  if (subLimbs(d, s, kP)) return s;
  return d;
}

// r = a - b mod p for a, b < p.
constexpr Limbs subMod(const Limbs& a, const Limbs& b) {
  Limbs d{};
  if (subLimbs(d, a, b)) {  // a < b: add p back
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) d[i] = adc(d[i], kP[i], carry);
  }
  return d;
}

// R^2 mod p: 1 doubled 512 times.
constexpr Limbs computeR2() {
  Limbs x = {1, 0, 0, 0};
  for (int i = 0; i < 512; ++i) x = addMod(x, x);
  return x;
}
constexpr Limbs kR2 = computeR2();

// Montgomery product a*b/R mod p (operands below p). The top limb of p is below 2^63 - 1, so the running
// sum of each round fits four limbs and the carry words of the two products can be folded at the end of
// the round instead of being kept in a fifth limb.
constexpr Limbs montMul(const Limbs& a, const Limbs& b) {
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t bi = b[i];
    u128 s = (u128)a[0] * bi + t0;
    uint64_t hiA = (uint64_t)(s >> 64);
    t0 = (uint64_t)s;
    const uint64_t m = t0 * kPInv;
    s = (u128)m * kP[0] + t0;
    uint64_t hiC = (uint64_t)(s >> 64);

    s = (u128)a[1] * bi + t1 + hiA;
    hiA = (uint64_t)(s >> 64);
    s = (u128)m * kP[1] + (uint64_t)s + hiC;
    hiC = (uint64_t)(s >> 64);
    t0 = (uint64_t)s;

    s = (u128)a[2] * bi + t2 + hiA;
    hiA = (uint64_t)(s >> 64);
    s = (u128)m * kP[2] + (uint64_t)s + hiC;
    hiC = (uint64_t)(s >> 64);
    t1 = (uint64_t)s;

    s = (u128)a[3] * bi + t3 + hiA;
    hiA = (uint64_t)(s >> 64);
    s = (u128)m * kP[3] + (uint64_t)s + hiC;
    hiC = (uint64_t)(s >> 64);
    t2 = (uint64_t)s;

    t3 = hiA + hiC;
  }
  Limbs r = {t0, t1, t2, t3};
  Limbs d{};
  if (subLimbs(d, r, kP)) return r;
  return d;
}

}  // namespace detail

inline Fp operator+(const Fp& a, const Fp& b) { return Fp{detail::addMod(a.v, b.v)}; }
inline Fp operator-(const Fp& a, const Fp& b) { return Fp{detail::subMod(a.v, b.v)}; }
inline Fp operator-(const Fp& a) { return Fp{detail::subMod({}, a.v)}; }
inline Fp operator*(const Fp& a, const Fp& b) { return Fp{detail::montMul(a.v, b.v)}; }
inline Fp square(const Fp& a) { return Fp{detail::montMul(a.v, a.v)}; }
Fp inverse(const Fp& a);  // 0 for 0

struct Fp2 {
  Fp a, b;  // a + b*i

  static Fp2 zero() { return {}; }
  static Fp2 one() { return {Fp::one(), Fp::zero()}; }
  bool isZero() const { return a.isZero() && b.isZero(); }
  bool operator==(const Fp2&) const = default;
};

Fp2 operator+(const Fp2& x, const Fp2& y);
Fp2 operator-(const Fp2& x, const Fp2& y);
Fp2 operator-(const Fp2& x);
Fp2 operator*(const Fp2& x, const Fp2& y);
Fp2 operator*(const Fp2& x, const Fp& s);
Fp2 square(const Fp2& x);
Fp2 inverse(const Fp2& x);
Fp2 conjugate(const Fp2& x);
Fp2 mulByXi(const Fp2& x);  // x * (9 + i)
Fp2 pow(const Fp2& x, const Limbs& e);

struct Fp6 {
  Fp2 c0, c1, c2;  // c0 + c1*v + c2*v^2

  static Fp6 zero() { return {}; }
  static Fp6 one() { return {Fp2::one(), Fp2::zero(), Fp2::zero()}; }
  bool isZero() const { return c0.isZero() && c1.isZero() && c2.isZero(); }
  bool operator==(const Fp6&) const = default;
};

Fp6 operator+(const Fp6& x, const Fp6& y);
Fp6 operator-(const Fp6& x, const Fp6& y);
Fp6 operator-(const Fp6& x);
Fp6 operator*(const Fp6& x, const Fp6& y);
Fp6 mulByV(const Fp6& x);
Fp6 inverse(const Fp6& x);

struct Fp12 {
  Fp6 c0, c1;  // c0 + c1*w

  static Fp12 one() { return {Fp6::one(), Fp6::zero()}; }
  bool isOne() const { return c0 == Fp6::one() && c1.isZero(); }
  bool operator==(const Fp12&) const = default;
};

Fp12 operator*(const Fp12& x, const Fp12& y);
Fp12 square(const Fp12& x);
Fp12 inverse(const Fp12& x);
// x^2 for x in the cyclotomic subgroup (the elements of order dividing p^4 - p^2 + 1), e.g. any value after
// the easy part of the final exponentiation. Cheaper than square.
Fp12 cyclotomicSquare(const Fp12& x);
Fp12 conjugate(const Fp12& x);  // x^(p^6)
Fp12 frobenius(const Fp12& x);  // x^p
// x * (a0 + a1*w + a3*w^3): the shape of a line function evaluated at a G1 point.
Fp12 mulBySparse(const Fp12& x, const Fp2& a0, const Fp2& a1, const Fp2& a3);

// xi^(k(p-1)/6) for k = 0..5: w^(kp) = w^k * gamma[k].
const std::array<Fp2, 6>& frobeniusCoefficients();

}  // namespace eth::bn256
