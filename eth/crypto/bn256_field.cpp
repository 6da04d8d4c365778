#include "eth/crypto/bn256_field.hpp"

namespace eth::bn256 {

namespace {

using u128 = unsigned __int128;

constexpr Limbs kP = kFieldModulus;

// -p^-1 mod 2^64 by Newton's iteration (each step doubles the number of correct low bits).
constexpr uint64_t negInverse64(uint64_t p0) {
  uint64_t x = 1;
  for (int i = 0; i < 7; ++i) x *= 2 - p0 * x;
  return ~x + 1;
}
constexpr uint64_t kPInv = negInverse64(kP[0]);

constexpr bool geq(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// r = a - b, returning the borrow.
constexpr uint64_t subLimbs(Limbs& r, const Limbs& a, const Limbs& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = (u128)a[i] - b[i] - borrow;
    r[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  return borrow;
}

// r = a + b mod p for a, b < p (p < 2^254, so the sum never leaves 256 bits).
constexpr Limbs addMod(const Limbs& a, const Limbs& b) {
  Limbs r{};
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 s = (u128)a[i] + b[i] + carry;
    r[i] = (uint64_t)s;
    carry = (uint64_t)(s >> 64);
  }
  if (geq(r, kP)) subLimbs(r, r, kP);
  return r;
}

// R^2 mod p: 1 doubled 512 times.
constexpr Limbs computeR2() {
  Limbs x = {1, 0, 0, 0};
  for (int i = 0; i < 512; ++i) x = addMod(x, x);
  return x;
}
constexpr Limbs kR2 = computeR2();

// Montgomery product a*b/R mod p (operands below p).
inline Limbs montMul(const Limbs& a, const Limbs& b) {
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 s = (u128)a[j] * b[i] + t[j] + carry;
      t[j] = (uint64_t)s;
      carry = (uint64_t)(s >> 64);
    }
    u128 s = (u128)t[4] + carry;
    t[4] = (uint64_t)s;
    t[5] = (uint64_t)(s >> 64);
    uint64_t m = t[0] * kPInv;
    s = (u128)m * kP[0] + t[0];
    carry = (uint64_t)(s >> 64);
    for (int j = 1; j < 4; ++j) {
      s = (u128)m * kP[j] + t[j] + carry;
      t[j - 1] = (uint64_t)s;
      carry = (uint64_t)(s >> 64);
    }
    s = (u128)t[4] + carry;
    t[3] = (uint64_t)s;
    t[4] = t[5] + (uint64_t)(s >> 64);
  }
  Limbs r = {t[0], t[1], t[2], t[3]};
  if (t[4] != 0 || geq(r, kP)) subLimbs(r, r, kP);
  return r;
}

}  // namespace

Limbs limbsFromBytes(const uint8_t* in) {
  Limbs l{};
  for (int i = 0; i < 4; ++i) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[(3 - i) * 8 + j];
    l[i] = w;
  }
  return l;
}

void limbsToBytes(const Limbs& l, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = (uint8_t)(l[i] >> (56 - 8 * j));
  }
}

bool limbsLess(const Limbs& a, const Limbs& b) { return !geq(a, b); }

// ---- Fp

Fp Fp::one() {
  static const Fp k = fromU64(1);
  return k;
}

Fp Fp::fromU64(uint64_t x) {
  Fp r;
  r.v = montMul({x, 0, 0, 0}, kR2);
  return r;
}

bool Fp::fromLimbs(const Limbs& x, Fp& out) {
  if (geq(x, kP)) return false;
  out.v = montMul(x, kR2);
  return true;
}

Limbs Fp::toLimbs() const { return montMul(v, {1, 0, 0, 0}); }

Fp operator+(const Fp& a, const Fp& b) { return Fp{addMod(a.v, b.v)}; }

Fp operator-(const Fp& a, const Fp& b) {
  Fp r;
  if (subLimbs(r.v, a.v, b.v)) {
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      u128 s = (u128)r.v[i] + kP[i] + carry;
      r.v[i] = (uint64_t)s;
      carry = (uint64_t)(s >> 64);
    }
  }
  return r;
}

Fp operator-(const Fp& a) { return Fp::zero() - a; }
Fp operator*(const Fp& a, const Fp& b) { return Fp{montMul(a.v, b.v)}; }
Fp square(const Fp& a) { return Fp{montMul(a.v, a.v)}; }

// a^(p-2) by Fermat's little theorem.
Fp inverse(const Fp& a) {
  Limbs e{};
  subLimbs(e, kP, {2, 0, 0, 0});
  Fp r = Fp::one();
  for (int i = 255; i >= 0; --i) {
    r = square(r);
    if ((e[i / 64] >> (i % 64)) & 1) r = r * a;
  }
  return r;
}

// ---- Fp2

Fp2 operator+(const Fp2& x, const Fp2& y) { return {x.a + y.a, x.b + y.b}; }
Fp2 operator-(const Fp2& x, const Fp2& y) { return {x.a - y.a, x.b - y.b}; }
Fp2 operator-(const Fp2& x) { return {-x.a, -x.b}; }

Fp2 operator*(const Fp2& x, const Fp2& y) {
  Fp t0 = x.a * y.a, t1 = x.b * y.b;
  return {t0 - t1, (x.a + x.b) * (y.a + y.b) - t0 - t1};
}

Fp2 operator*(const Fp2& x, const Fp& s) { return {x.a * s, x.b * s}; }

Fp2 square(const Fp2& x) {
  // (a + bi)^2 = (a + b)(a - b) + 2ab i
  Fp ab = x.a * x.b;
  return {(x.a + x.b) * (x.a - x.b), ab + ab};
}

Fp2 inverse(const Fp2& x) {
  Fp t = inverse(square(x.a) + square(x.b));
  return {x.a * t, -(x.b * t)};
}

Fp2 conjugate(const Fp2& x) { return {x.a, -x.b}; }

Fp2 mulByXi(const Fp2& x) {
  Fp a2 = x.a + x.a, a4 = a2 + a2, a8 = a4 + a4;
  Fp b2 = x.b + x.b, b4 = b2 + b2, b8 = b4 + b4;
  return {a8 + x.a - x.b, x.a + b8 + x.b};
}

Fp2 pow(const Fp2& x, const Limbs& e) {
  Fp2 r = Fp2::one();
  for (int i = 255; i >= 0; --i) {
    r = square(r);
    if ((e[i / 64] >> (i % 64)) & 1) r = r * x;
  }
  return r;
}

// ---- Fp6

Fp6 operator+(const Fp6& x, const Fp6& y) { return {x.c0 + y.c0, x.c1 + y.c1, x.c2 + y.c2}; }
Fp6 operator-(const Fp6& x, const Fp6& y) { return {x.c0 - y.c0, x.c1 - y.c1, x.c2 - y.c2}; }
Fp6 operator-(const Fp6& x) { return {-x.c0, -x.c1, -x.c2}; }

Fp6 operator*(const Fp6& x, const Fp6& y) {
  Fp2 t0 = x.c0 * y.c0, t1 = x.c1 * y.c1, t2 = x.c2 * y.c2;
  return {
      t0 + mulByXi((x.c1 + x.c2) * (y.c1 + y.c2) - t1 - t2),
      (x.c0 + x.c1) * (y.c0 + y.c1) - t0 - t1 + mulByXi(t2),
      (x.c0 + x.c2) * (y.c0 + y.c2) - t0 - t2 + t1,
  };
}

Fp6 mulByV(const Fp6& x) { return {mulByXi(x.c2), x.c0, x.c1}; }

Fp6 inverse(const Fp6& x) {
  Fp2 a = square(x.c0) - mulByXi(x.c1 * x.c2);
  Fp2 b = mulByXi(square(x.c2)) - x.c0 * x.c1;
  Fp2 c = square(x.c1) - x.c0 * x.c2;
  Fp2 t = inverse(x.c0 * a + mulByXi(x.c2 * b + x.c1 * c));
  return {a * t, b * t, c * t};
}

namespace {

Fp6 scale(const Fp6& x, const Fp2& s) { return {x.c0 * s, x.c1 * s, x.c2 * s}; }

// x * (a + b*v)
Fp6 mulBy01(const Fp6& x, const Fp2& a, const Fp2& b) {
  return {x.c0 * a + mulByXi(x.c2 * b), x.c0 * b + x.c1 * a, x.c1 * b + x.c2 * a};
}

}  // namespace

// ---- Fp12

Fp12 operator*(const Fp12& x, const Fp12& y) {
  Fp6 t0 = x.c0 * y.c0, t1 = x.c1 * y.c1;
  return {t0 + mulByV(t1), (x.c0 + x.c1) * (y.c0 + y.c1) - t0 - t1};
}

Fp12 square(const Fp12& x) {
  // (c0 + c1 w)^2 = (c0 + c1)(c0 + v c1) - (1 + v) c0 c1 + 2 c0 c1 w
  Fp6 ab = x.c0 * x.c1;
  Fp6 c0 = (x.c0 + x.c1) * (x.c0 + mulByV(x.c1)) - ab - mulByV(ab);
  return {c0, ab + ab};
}

Fp12 inverse(const Fp12& x) {
  Fp6 t = inverse(x.c0 * x.c0 - mulByV(x.c1 * x.c1));
  return {x.c0 * t, -(x.c1 * t)};
}

Fp12 conjugate(const Fp12& x) { return {x.c0, -x.c1}; }

const std::array<Fp2, 6>& frobeniusCoefficients() {
  static const std::array<Fp2, 6> k = [] {
    Limbs e{};
    subLimbs(e, kP, {1, 0, 0, 0});
    // (p - 1) / 6
    uint64_t rem = 0;
    for (int i = 3; i >= 0; --i) {
      u128 cur = ((u128)rem << 64) | e[i];
      e[i] = (uint64_t)(cur / 6);
      rem = (uint64_t)(cur % 6);
    }
    std::array<Fp2, 6> g;
    Fp2 base = pow(Fp2{Fp::fromU64(9), Fp::one()}, e);
    g[0] = Fp2::one();
    for (int k = 1; k < 6; ++k) g[k] = g[k - 1] * base;
    return g;
  }();
  return k;
}

Fp12 frobenius(const Fp12& x) {
  const auto& g = frobeniusCoefficients();
  return {
      {conjugate(x.c0.c0), conjugate(x.c0.c1) * g[2], conjugate(x.c0.c2) * g[4]},
      {conjugate(x.c1.c0) * g[1], conjugate(x.c1.c1) * g[3], conjugate(x.c1.c2) * g[5]},
  };
}

Fp12 mulBySparse(const Fp12& x, const Fp2& a0, const Fp2& a1, const Fp2& a3) {
  // y = a0 + (a1 + a3 v) w
  Fp6 t0 = scale(x.c0, a0);
  Fp6 t1 = mulBy01(x.c1, a1, a3);
  Fp6 c1 = mulBy01(x.c0 + x.c1, a0 + a1, a3) - t0 - t1;
  return {t0 + mulByV(t1), c1};
}

}  // namespace eth::bn256
