#include "eth/crypto/bn256_field.hpp"

namespace eth::bn256 {

using detail::geq;
using detail::subLimbs;
using detail::kR2;
using detail::kP;
using detail::montMul;
using detail::addMod;
using detail::u128;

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


namespace {

bool isEven(const Limbs& x) { return (x[0] & 1) == 0; }
bool isOne(const Limbs& x) { return x[0] == 1 && (x[1] | x[2] | x[3]) == 0; }

void shiftRight1(Limbs& x) {
  for (int i = 0; i < 3; ++i) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
  x[3] >>= 1;
}

// x / 2 mod p for x < p: (x + p) / 2 when x is odd (x + p < 2^255 does not overflow).
void halveMod(Limbs& x) {
  if (!isEven(x)) {
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) x[i] = detail::adc(x[i], kP[i], carry);
  }
  shiftRight1(x);
}

}  // namespace

// Binary extended Euclid on the Montgomery representation A = aR, which gives A^-1 = a^-1 R^-1; one
// Montgomery product with R^3 turns that into a^-1 R. The operands are public (no need for constant time).
Fp inverse(const Fp& a) {
  if (a.isZero()) return a;
  static constexpr Limbs kR3 = montMul(kR2, kR2);
  Limbs u = a.v, v = kP, x1 = {1, 0, 0, 0}, x2 = {0, 0, 0, 0};
  while (!isOne(u) && !isOne(v)) {
    while (isEven(u)) {
      shiftRight1(u);
      halveMod(x1);
    }
    while (isEven(v)) {
      shiftRight1(v);
      halveMod(x2);
    }
    if (geq(u, v)) {
      subLimbs(u, u, v);
      x1 = detail::subMod(x1, x2);
    } else {
      subLimbs(v, v, u);
      x2 = detail::subMod(x2, x1);
    }
  }
  return Fp{montMul(isOne(u) ? x1 : x2, kR3)};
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

// Over Fp4 = Fp2[t]/(t^2 - xi) with t = w^3, x = A + B w + C w^2 where A = c0.c0 + c1.c1 t,
// B = c1.c0 + c0.c2 t, C = c0.c1 + c1.c2 t. In the cyclotomic subgroup
// x^2 = (3A^2 - 2 conj(A)) + (3 t C^2 + 2 conj(B)) w + (3B^2 - 2 conj(C)) w^2, conj(a + b t) = a - b t.
Fp12 cyclotomicSquare(const Fp12& x) {
  // (a + b t)^2 = (a^2 + xi b^2) + 2ab t
  auto fp4Square = [](const Fp2& a, const Fp2& b, Fp2& r0, Fp2& r1) {
    Fp2 a2 = square(a), b2 = square(b);
    r0 = a2 + mulByXi(b2);
    r1 = square(a + b) - a2 - b2;
  };
  Fp2 a0, a1, b0, b1, c0, c1;
  fp4Square(x.c0.c0, x.c1.c1, a0, a1);
  fp4Square(x.c1.c0, x.c0.c2, b0, b1);
  fp4Square(x.c0.c1, x.c1.c2, c0, c1);
  // t C^2 = xi c1 + c0 t
  Fp2 tc0 = mulByXi(c1), tc1 = c0;
  auto three = [](const Fp2& v) { return v + v + v; };
  auto twice = [](const Fp2& v) { return v + v; };
  Fp12 r;
  r.c0.c0 = three(a0) - twice(x.c0.c0);  // A' = 3A^2 - 2 conj(A)
  r.c1.c1 = three(a1) + twice(x.c1.c1);
  r.c1.c0 = three(tc0) + twice(x.c1.c0);  // B' = 3 t C^2 + 2 conj(B)
  r.c0.c2 = three(tc1) - twice(x.c0.c2);
  r.c0.c1 = three(b0) - twice(x.c0.c1);  // C' = 3B^2 - 2 conj(C)
  r.c1.c2 = three(b1) + twice(x.c1.c2);
  return r;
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
