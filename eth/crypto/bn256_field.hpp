#pragma once
// Field arithmetic of alt_bn128: the prime field Fp (Montgomery form on four 64-bit limbs) and the tower
// Fp2 = Fp[i]/(i^2 + 1), Fp6 = Fp2[v]/(v^3 - xi) with xi = 9 + i, Fp12 = Fp6[w]/(w^2 - v).
#include <array>
#include <cstdint>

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

Fp operator+(const Fp& a, const Fp& b);
Fp operator-(const Fp& a, const Fp& b);
Fp operator-(const Fp& a);
Fp operator*(const Fp& a, const Fp& b);
Fp square(const Fp& a);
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
Fp12 conjugate(const Fp12& x);  // x^(p^6)
Fp12 frobenius(const Fp12& x);  // x^p
// x * (a0 + a1*w + a3*w^3): the shape of a line function evaluated at a G1 point.
Fp12 mulBySparse(const Fp12& x, const Fp2& a0, const Fp2& a1, const Fp2& a3);

// xi^(k(p-1)/6) for k = 0..5: w^(kp) = w^k * gamma[k].
const std::array<Fp2, 6>& frobeniusCoefficients();

}  // namespace eth::bn256
