#include "eth/crypto/bn256_curve.hpp"
#include "eth/common/unit.hpp"

#include <vector>

namespace eth::bn256 {

namespace {

// The curve parameter u (p and n are polynomials in u) and the Miller loop length 6u + 2.
constexpr uint64_t kU = 0x44e992b44a6909f1;
constexpr unsigned __int128 kLoop = ((unsigned __int128)0x1 << 64) | 0x9d797039be763ba8;
constexpr int kLoopBits = 65;

template <class F>
struct Jacobian {
  F x, y, z;  // (x/z^2, y/z^3); z = 0 at infinity
};

template <class F>
F curveB();
template <>
Fp curveB<Fp>() {
  static const Fp b = Fp::fromU64(3);
  return b;
}
template <>
Fp2 curveB<Fp2>() {
  return twistB();
}

template <class F>
bool isZero(const F& x) {
  return x.isZero();
}

template <class F>
F oneOf();
template <>
Fp oneOf<Fp>() {
  return Fp::one();
}
template <>
Fp2 oneOf<Fp2>() {
  return Fp2::one();
}

template <class F>
Jacobian<F> toJacobian(const Affine<F>& p) {
  if (p.infinity) return {oneOf<F>(), oneOf<F>(), F{}};
  return {p.x, p.y, oneOf<F>()};
}

template <class F>
Affine<F> toAffine(const Jacobian<F>& p) {
  if (isZero(p.z)) return {};
  F zi = inverse(p.z);
  F zi2 = square(zi);
  return {p.x * zi2, p.y * zi2 * zi, false};
}

template <class F>
Jacobian<F> dbl(const Jacobian<F>& p) {
  if (isZero(p.z) || isZero(p.y)) return {oneOf<F>(), oneOf<F>(), F{}};
  F a = square(p.x), b = square(p.y), c = square(b);
  F d = square(p.x + b) - a - c;
  d = d + d;
  F e = a + a + a;
  F f = square(e);
  F x3 = f - (d + d);
  F c8 = c + c;
  c8 = c8 + c8;
  c8 = c8 + c8;
  F y3 = e * (d - x3) - c8;
  F z3 = p.y * p.z;
  return {x3, y3, z3 + z3};
}

template <class F>
Jacobian<F> add(const Jacobian<F>& p, const Jacobian<F>& q) {
  if (isZero(p.z)) return q;
  if (isZero(q.z)) return p;
  F z1z1 = square(p.z), z2z2 = square(q.z);
  F u1 = p.x * z2z2, u2 = q.x * z1z1;
  F s1 = p.y * q.z * z2z2, s2 = q.y * p.z * z1z1;
  F h = u2 - u1;
  F r = s2 - s1;
  if (isZero(h)) {
    if (isZero(r)) return dbl(p);
    return {oneOf<F>(), oneOf<F>(), F{}};
  }
  r = r + r;
  F i = square(h + h);
  F j = h * i;
  F v = u1 * i;
  F x3 = square(r) - j - (v + v);
  F s1j = s1 * j;
  F y3 = r * (v - x3) - (s1j + s1j);
  F z3 = (square(p.z + q.z) - z1z1 - z2z2) * h;
  return {x3, y3, z3};
}

// p + q for an affine q (z = 1).
template <class F>
Jacobian<F> addMixed(const Jacobian<F>& p, const Affine<F>& q) {
  if (q.infinity) return p;
  if (isZero(p.z)) return toJacobian(q);
  F z1z1 = square(p.z);
  F u2 = q.x * z1z1;
  F s2 = q.y * p.z * z1z1;
  F h = u2 - p.x;
  F r = s2 - p.y;
  if (isZero(h)) {
    if (isZero(r)) return dbl(p);
    return {oneOf<F>(), oneOf<F>(), F{}};
  }
  r = r + r;
  F hh = square(h);
  F i = hh + hh;
  i = i + i;
  F j = h * i;
  F v = p.x * i;
  F x3 = square(r) - j - (v + v);
  F y1j = p.y * j;
  F y3 = r * (v - x3) - (y1j + y1j);
  F z3 = square(p.z + h) - z1z1 - hh;
  return {x3, y3, z3};
}

template <class F>
Affine<F> mulAffine(const Affine<F>& p, const Limbs& k) {
  Jacobian<F> r = toJacobian(Affine<F>{});
  for (int i = 255; i >= 0; --i) {
    r = dbl(r);
    if ((k[i / 64] >> (i % 64)) & 1) r = addMixed(r, p);
  }
  return toAffine(r);
}

template <class F>
bool onCurveAffine(const Affine<F>& p) {
  if (p.infinity) return true;
  return square(p.y) == square(p.x) * p.x + curveB<F>();
}

// ---- Miller loop on the twist.
//
// A point (x, y) of the twist maps to (x w^2, y w^3) on E(Fp12). The line through T with slope l (on the
// twist) has slope l w there, and its value at P = (xp, yp) is yp - l xp w + (l xT - yT) w^3. Factors in
// Fp2 (and vertical lines, which lie in Fp6) vanish in the final exponentiation, so each line is scaled to
// avoid divisions and vertical lines are left out. The running point T is kept in homogeneous projective
// coordinates (x = X/Z, y = Y/Z).

struct Projective {
  Fp2 x, y, z;  // z = 0 at infinity
};

const Fp& half() {
  static const Fp h = inverse(Fp::fromU64(2));
  return h;
}

// f *= tangent at T evaluated at P, T = 2T. Scaled by 2YZ^2 the line is
// 2YZ yp - 3X^2 xp w + (Y^2 - 3b'Z^2) w^3.
void doubleStep(Fp12& f, Projective& t, const G1& p) {
  if (t.z.isZero()) return;
  if (t.y.isZero()) {  // a point of order 2: the tangent is vertical
    t.z = Fp2::zero();
    return;
  }
  Fp2 a = t.x * t.y * half();
  Fp2 b = square(t.y);
  Fp2 c = square(t.z);
  Fp2 e = twistB() * (c + c + c);
  Fp2 ff = e + e + e;
  Fp2 g = (b + ff) * half();
  Fp2 h = square(t.y + t.z) - b - c;
  Fp2 x2 = square(t.x);
  f = mulBySparse(f, h * p.y, -((x2 + x2 + x2) * p.x), b - e);
  Fp2 e2 = square(e);
  t.x = a * (b - ff);
  t.y = square(g) - (e2 + e2 + e2);
  t.z = b * h;
}

// f *= line through T and the affine point Q evaluated at P, T = T + Q. With theta = Y - yQ Z and
// lambda = X - xQ Z the slope is theta/lambda; scaled by lambda the line is
// lambda yp - theta xp w + (theta xQ - lambda yQ) w^3.
void addStep(Fp12& f, Projective& t, const G2& q, const G1& p) {
  if (q.infinity) return;
  if (t.z.isZero()) {
    t = {q.x, q.y, Fp2::one()};
    return;
  }
  Fp2 theta = t.y - q.y * t.z;
  Fp2 lambda = t.x - q.x * t.z;
  if (lambda.isZero()) {
    if (theta.isZero()) {
      doubleStep(f, t, p);
    } else {
      t.z = Fp2::zero();  // T = -Q: vertical line
    }
    return;
  }
  f = mulBySparse(f, lambda * p.y, -(theta * p.x), theta * q.x - lambda * q.y);
  Fp2 c = square(theta);
  Fp2 d = square(lambda);
  Fp2 e = lambda * d;
  Fp2 ff = t.z * c;
  Fp2 g = t.x * d;
  Fp2 h = e + ff - (g + g);
  Fp2 y3 = theta * (g - h) - t.y * e;
  t.x = lambda * h;
  t.y = y3;
  t.z = t.z * e;
}

// The p-power Frobenius of the curve over Fp12, seen on the twist.
G2 frobeniusTwist(const G2& q) {
  if (q.infinity) return q;
  const auto& g = frobeniusCoefficients();
  return {conjugate(q.x) * g[2], conjugate(q.y) * g[3], false};
}

// f^u for f in the cyclotomic subgroup.
Fp12 powU(const Fp12& f) {
  Fp12 r = Fp12::one();
  for (int i = 63; i >= 0; --i) {
    r = cyclotomicSquare(r);
    if ((kU >> i) & 1) r = r * f;
  }
  return r;
}

}  // namespace

const Fp2& twistB() {
  static const Fp2 b = Fp2{Fp::fromU64(3), Fp::zero()} * inverse(Fp2{Fp::fromU64(9), Fp::one()});
  return b;
}

const G1& g1Generator() {
  static const G1 g{Fp::one(), Fp::fromU64(2), false};
  return g;
}

const G2& g2Generator() {
  static const G2 g = [] {
    auto fp = [](Limbs l) {
      Fp r;
      Fp::fromLimbs(l, r);
      return r;
    };
    G2 q;
    q.x = {fp({0x46debd5cd992f6ed, 0x674322d4f75edadd, 0x426a00665e5c4479, 0x1800deef121f1e76}),
           fp({0x97e485b7aef312c2, 0xf1aa493335a9e712, 0x7260bfb731fb5d25, 0x198e9393920d483a})};
    q.y = {fp({0x4ce6cc0166fa7daa, 0xe3d1e7690c43d37b, 0x4aab71808dcb408f, 0x12c85ea5db8c6deb}),
           fp({0x55acdadcd122975b, 0xbc4b313370b38ef3, 0xec9e99ad690c3395, 0x090689d0585ff075})};
    q.infinity = false;
    return q;
  }();
  return g;
}

bool onCurve(const G1& p) { return onCurveAffine(p); }
bool onCurve(const G2& p) { return onCurveAffine(p); }
bool inSubgroup(const G2& p) { return mulAffine(p, kGroupOrder).infinity; }

G1 add(const G1& a, const G1& b) { return toAffine(add(toJacobian(a), toJacobian(b))); }
G1 mul(const G1& p, const Limbs& scalar) { return mulAffine(p, scalar); }
G2 add(const G2& a, const G2& b) { return toAffine(add(toJacobian(a), toJacobian(b))); }
G2 mul(const G2& p, const Limbs& scalar) { return mulAffine(p, scalar); }
G1 negate(const G1& p) { return p.infinity ? p : G1{p.x, -p.y, false}; }
G2 negate(const G2& p) { return p.infinity ? p : G2{p.x, -p.y, false}; }

Fp12 millerLoop(std::span<const std::pair<G1, G2>> pairs) { return *millerLoop(pairs, nullptr); }

std::optional<Fp12> millerLoop(std::span<const std::pair<G1, G2>> pairs, const std::atomic<bool>* abort) {
  // A relaxed load after a step that costs a few hundred multiplications in Fp.
  auto stop = [abort] { return eth::pollAbort(abort); };
  std::vector<std::pair<G1, G2>> live;
  for (const auto& pr : pairs) {
    if (!pr.first.infinity && !pr.second.infinity) live.push_back(pr);
  }
  Fp12 f = Fp12::one();
  if (live.empty()) return f;
  std::vector<Projective> t;
  for (const auto& pr : live) t.push_back({pr.second.x, pr.second.y, Fp2::one()});
  for (int i = kLoopBits - 2; i >= 0; --i) {
    f = square(f);
    for (size_t k = 0; k < live.size(); ++k) {
      doubleStep(f, t[k], live[k].first);
      if (stop()) return std::nullopt;
    }
    if ((kLoop >> i) & 1) {
      for (size_t k = 0; k < live.size(); ++k) {
        addStep(f, t[k], live[k].second, live[k].first);
        if (stop()) return std::nullopt;
      }
    }
  }
  for (size_t k = 0; k < live.size(); ++k) {
    G2 q1 = frobeniusTwist(live[k].second);
    G2 q2 = negate(frobeniusTwist(q1));
    addStep(f, t[k], q1, live[k].first);
    addStep(f, t[k], q2, live[k].first);
    if (stop()) return std::nullopt;
  }
  return f;
}

Fp12 finalExponentiation(const Fp12& in) {
  // Easy part: f^((p^6 - 1)(p^2 + 1)); afterwards f is in the cyclotomic subgroup, where 1/f = conj(f).
  Fp12 f = conjugate(in) * inverse(in);
  f = frobenius(frobenius(f)) * f;
  // Hard part: f^((p^4 - p^2 + 1) / n), written in base p with coefficients that are polynomials in u.
  Fp12 fu = powU(f), fu2 = powU(fu), fu3 = powU(fu2);
  Fp12 fp = frobenius(f);
  Fp12 fp2 = frobenius(fp);
  Fp12 y0 = fp * fp2 * frobenius(fp2);
  Fp12 y1 = conjugate(f);
  Fp12 y2 = frobenius(frobenius(fu2));
  Fp12 y3 = conjugate(frobenius(fu));
  Fp12 y4 = conjugate(fu * frobenius(fu2));
  Fp12 y5 = conjugate(fu2);
  Fp12 y6 = conjugate(fu3 * frobenius(fu3));
  // y0 * y1^2 * y2^6 * y3^12 * y4^18 * y5^30 * y6^36
  Fp12 t0 = square(y6) * y4 * y5;
  Fp12 t1 = y3 * y5 * t0;
  t0 = t0 * y2;
  t1 = square(t1) * t0;
  t1 = square(t1);
  t0 = t1 * y1;
  t1 = t1 * y0;
  t0 = square(t0);
  return t0 * t1;
}

bool pairingCheck(std::span<const std::pair<G1, G2>> pairs) { return *pairingCheck(pairs, nullptr); }

std::optional<bool> pairingCheck(std::span<const std::pair<G1, G2>> pairs, const std::atomic<bool>* abort) {
  auto f = millerLoop(pairs, abort);
  if (!f) return std::nullopt;
  return finalExponentiation(*f).isOne();
}

}  // namespace eth::bn256
