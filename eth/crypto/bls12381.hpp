#pragma once
// BLS12-381: scalars modulo the group order r and points of G2, the order-r subgroup of the twist
// y^2 = x^3 + 4(1 + i) over Fp2 (i^2 = -1). Built on blst.
//
// Point encoding (192 bytes): the affine coordinates x and y, each written as its components a and b of
// a + b*i, in the order x.a, x.b, y.a, y.b, 48 bytes big-endian each (real part first). The point at
// infinity is written as 192 zero bytes; decoding refuses it, like any other bytes that are no point of
// the twist.
#include <array>
#include <cstdint>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"

namespace eth::bls12381 {

inline constexpr size_t kG2Size = 192;
inline constexpr size_t kScalarSize = 32;

using Scalar = std::array<uint8_t, kScalarSize>;  // big-endian, below r
using G2Bytes = std::array<uint8_t, kG2Size>;

// False when the build has no blst (scripts/setup was not run): every operation then reports an error or
// returns the point at infinity, and available() tells callers and tests why.
bool available();

// The group order r, big-endian.
const Scalar& groupOrder();

// A big-endian number of any length reduced modulo r.
Scalar scalarFromBigEndian(BytesView bytes);
// s^-1 mod r; an error for s = 0 (which has no inverse).
Result<Scalar> scalarInverse(const Scalar& s);

class G2Point {
 public:
  G2Point();  // the point at infinity

  static const G2Point& generator();
  // A point of the twist from its 192-byte encoding: coordinates below p, on the curve. Membership of the
  // subgroup is not checked here (see inSubgroup).
  static Result<G2Point> decode(BytesView bytes);

  G2Bytes encode() const;
  bool isInfinity() const;
  bool inSubgroup() const;

  G2Point operator+(const G2Point& other) const;
  G2Point operator-() const;
  // k * P for the integer k, for any point of the twist (in the subgroup or not), in time that does not
  // depend on the value of k.
  G2Point operator*(const Scalar& k) const;
  // k * P for a point of the order-r subgroup, with one membership test (operator* makes the same test to
  // pick its method, so a caller that must refuse other points saves a second one); an error for a point
  // outside the subgroup.
  Result<G2Point> mulInSubgroup(const Scalar& k) const;

  bool operator==(const G2Point& other) const { return encode() == other.encode(); }

 private:
  alignas(8) std::array<uint8_t, 192> raw_{};  // blst's affine point (all zero: infinity)
};

}  // namespace eth::bls12381
