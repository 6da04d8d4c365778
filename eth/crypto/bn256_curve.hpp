#pragma once
// alt_bn128 groups: G1 = E(Fp): y^2 = x^3 + 3, G2 = the order-n subgroup of the twist E'(Fp2):
// y^2 = x^3 + 3/(9 + i), and the optimal ate pairing into the order-n subgroup of Fp12*.
#include <atomic>
#include <optional>
#include <span>
#include <utility>

#include "eth/crypto/bn256_field.hpp"

namespace eth::bn256 {

template <class F>
struct Affine {
  F x, y;
  bool infinity = true;
  bool operator==(const Affine&) const = default;
};

using G1 = Affine<Fp>;
using G2 = Affine<Fp2>;

const Fp2& twistB();  // 3 / (9 + i)
const G1& g1Generator();
const G2& g2Generator();

bool onCurve(const G1& p);
bool onCurve(const G2& p);
bool inSubgroup(const G2& p);  // n * p is the point at infinity

G1 add(const G1& a, const G1& b);
G1 mul(const G1& p, const Limbs& scalar);
G2 add(const G2& a, const G2& b);
G2 mul(const G2& p, const Limbs& scalar);
G1 negate(const G1& p);
G2 negate(const G2& p);

// The product of the optimal ate Miller loops of the pairs (points at infinity contribute 1).
Fp12 millerLoop(std::span<const std::pair<G1, G2>> pairs);
// The same, looking at abort (when given) after each pair's step: none once it is raised.
std::optional<Fp12> millerLoop(std::span<const std::pair<G1, G2>> pairs, const std::atomic<bool>* abort);
// f^((p^12 - 1) / n).
Fp12 finalExponentiation(const Fp12& f);
// The product of e(P_i, Q_i) over the pairs is 1.
bool pairingCheck(std::span<const std::pair<G1, G2>> pairs);
// The same, none once abort (when given) is raised.
std::optional<bool> pairingCheck(std::span<const std::pair<G1, G2>> pairs, const std::atomic<bool>* abort);

}  // namespace eth::bn256
