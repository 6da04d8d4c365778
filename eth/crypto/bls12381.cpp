/*
 * Wraps blst to give G2 point arithmetic and scalar inversion, with a second set of definitions
 * for builds that lack it. A point is kept as a blst affine struct inside raw_; each operation
 * lifts it to projective form, computes there and stores an affine result. Scalars are big-endian
 * bytes outside and are converted to blst's own form on each call. Only decode and encode change
 * the component order. In the fallback branch, functions returning a Result fail and the rest
 * return fixed values.
 */
#include "eth/crypto/bls12381.hpp"

#include <algorithm>
#include <cstring>

#if defined(VYN_HAVE_BLST) && VYN_HAVE_BLST
#include <blst.h>
#define VYN_BLS_ENABLED 1
#else
#define VYN_BLS_ENABLED 0
#endif

namespace eth::bls12381 {

namespace {

// Defined outside the build switch, so groupOrder gives the same answer with or without blst.
constexpr Scalar kOrder = {0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8,
                           0x08, 0x09, 0xa1, 0xd8, 0x05, 0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe,
                           0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};
constexpr size_t kFpSize = 48;

bool allZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

#if VYN_BLS_ENABLED
// raw_ is a 192-byte array that is cast to this struct, so any other size would make those casts
// run past it or leave bytes unused.
static_assert(sizeof(blst_p2_affine) == 192);

// Our coordinate order (x.a x.b y.a y.b) <-> the library's serial form (x.b x.a y.b y.a): swap the halves of
// each coordinate.
void swapComponents(const uint8_t* in, uint8_t* out) {
  // Output bytes 0..47 come from input bytes 48..95 and the reverse. The swap is its own inverse,
  // so decode and encode share it. The buffers must not overlap.
  std::memcpy(out, in + kFpSize, kFpSize);
  std::memcpy(out + kFpSize, in, kFpSize);
  std::memcpy(out + 2 * kFpSize, in + 3 * kFpSize, kFpSize);
  std::memcpy(out + 3 * kFpSize, in + 2 * kFpSize, kFpSize);
}

// Only the byte order changes here. Nothing is reduced modulo r, so operator* really multiplies by
// the 256-bit integer it was given.
blst_scalar toBlstScalar(const Scalar& s) {
  blst_scalar r;
  blst_scalar_from_bendian(&r, s.data());
  return r;
}
#endif

}  // namespace

bool available() { return VYN_BLS_ENABLED; }

const Scalar& groupOrder() { return kOrder; }

#if VYN_BLS_ENABLED

namespace {

// The cast relies on the size assertion above and on the 8-byte alignment of raw_.
const blst_p2_affine* affine(const std::array<uint8_t, 192>& raw) {
  return reinterpret_cast<const blst_p2_affine*>(raw.data());
}

// Going back to affine form costs a field inversion, paid once per point operation.
void store(std::array<uint8_t, 192>& raw, const blst_p2& p) {
  blst_p2_to_affine(reinterpret_cast<blst_p2_affine*>(raw.data()), &p);
}

blst_p2 projective(const std::array<uint8_t, 192>& raw) {
  blst_p2 p;
  blst_p2_from_affine(&p, affine(raw));
  return p;
}

}  // namespace

Scalar scalarFromBigEndian(BytesView bytes) {
  blst_scalar r;
  // The call's result flag is dropped because zero is a legitimate outcome here; scalarInverse
  // tests for it separately.
  blst_scalar_from_be_bytes(&r, bytes.data(), bytes.size());
  Scalar out;
  blst_bendian_from_scalar(out.data(), &r);
  return out;
}

Result<Scalar> scalarInverse(const Scalar& s) {
  // Reducing first lets the zero test catch multiples of r too: s = r becomes 0 and is refused.
  // The inversion below has no error return of its own.
  Scalar reduced = scalarFromBigEndian(s);
  if (allZero(reduced.data(), reduced.size())) return fail("bls12381: zero has no inverse modulo r");
  blst_scalar bs = toBlstScalar(reduced);
  blst_fr fr, inv;
  blst_fr_from_scalar(&fr, &bs);
  blst_fr_eucl_inverse(&inv, &fr);
  blst_scalar_from_fr(&bs, &inv);
  Scalar out;
  blst_bendian_from_scalar(out.data(), &bs);
  return out;
}

G2Point::G2Point() = default;

const G2Point& G2Point::generator() {
  static const G2Point g = [] {
    G2Point p;
    std::memcpy(p.raw_.data(), blst_p2_affine_generator(), sizeof(blst_p2_affine));
    return p;
  }();
  return g;
}

Result<G2Point> G2Point::decode(BytesView bytes) {
  if (bytes.size() != kG2Size) return fail("bls12381: a G2 point is 192 bytes");
  // Every coordinate is below p < 2^381: its top three bits are zero (the library would read them as flags).
  for (size_t i = 0; i < 4; ++i) {
    // This mask rejects values from 2^381 up. Those between p and 2^381 pass it and are caught
    // below as BLST_BAD_ENCODING.
    if (bytes[i * kFpSize] & 0xe0) return fail("bls12381: coordinate not below the field modulus");
  }
  // These are the bytes encode writes for infinity, so that one output cannot be decoded again.
  if (allZero(bytes.data(), bytes.size())) return fail("bls12381: point not on the curve");
  uint8_t serial[kG2Size];
  swapComponents(bytes.data(), serial);
  G2Point p;
  BLST_ERROR err = blst_p2_deserialize(reinterpret_cast<blst_p2_affine*>(p.raw_.data()), serial);
  if (err == BLST_BAD_ENCODING) return fail("bls12381: coordinate not below the field modulus");
  if (err != BLST_SUCCESS) return fail("bls12381: point not on the curve");
  return p;
}

G2Bytes G2Point::encode() const {
  G2Bytes out{};
  // blst marks infinity with a flag bit in its serial form, whereas this encoding wants plain
  // zeros, so infinity never reaches the serializer.
  if (isInfinity()) return out;
  uint8_t serial[kG2Size];
  blst_p2_affine_serialize(serial, affine(raw_));
  swapComponents(serial, out.data());
  return out;
}

bool G2Point::isInfinity() const { return blst_p2_affine_is_inf(affine(raw_)); }

bool G2Point::inSubgroup() const { return blst_p2_affine_in_g2(affine(raw_)); }

G2Point G2Point::operator+(const G2Point& other) const {
  blst_p2 a = projective(raw_), b = projective(other.raw_), sum;
  // The plain addition formula breaks down for equal inputs; this variant also handles P + P.
  blst_p2_add_or_double(&sum, &a, &b);
  G2Point r;
  store(r.raw_, sum);
  return r;
}

G2Point G2Point::operator-() const {
  blst_p2 a = projective(raw_);
  blst_p2_cneg(&a, true);
  G2Point r;
  store(r.raw_, a);
  return r;
}

G2Point G2Point::operator*(const Scalar& k) const {
  blst_p2 p = projective(raw_), out;
  blst_scalar le = toBlstScalar(k);  // little-endian bytes
  if (blst_p2_affine_in_g2(affine(raw_))) {
    blst_p2_mult(&out, &p, le.b, 256);
  } else {
    // The library's full-length multiplication uses an endomorphism that is only valid on the subgroup.
    // Its fixed-window method is valid on the whole curve but takes at most 143 bits, so k is split:
    // k*P = k_lo*P + k_hi*(2^128 P).
    blst_p2 shifted = p, lo, hi;
    // After 128 doublings shifted holds 2^128 P. For k = 2^128 + 5, lo becomes 5P and hi becomes 1
    // * shifted.
    for (int i = 0; i < 128; ++i) blst_p2_double(&shifted, &shifted);
    blst_p2_mult(&lo, &p, le.b, 128);
    // The scalar bytes are little-endian, so the upper 128 bits start at byte 16.
    blst_p2_mult(&hi, &shifted, le.b + 16, 128);
    blst_p2_add_or_double(&out, &lo, &hi);
  }
  G2Point r;
  store(r.raw_, out);
  return r;
}

Result<G2Point> G2Point::mulInSubgroup(const Scalar& k) const {
  if (!blst_p2_affine_in_g2(affine(raw_))) return fail("bls12381: point not in the subgroup");
  blst_p2 p = projective(raw_), out;
  blst_scalar le = toBlstScalar(k);
  // The full-length method is valid here because the membership test above has already passed.
  blst_p2_mult(&out, &p, le.b, 256);
  G2Point r;
  store(r.raw_, out);
  return r;
}

#else  // built without blst

namespace {
constexpr const char* kUnavailable = "bls12381: built without blst (run scripts/setup)";
}

// This signature cannot report an error, so every input gives zero; callers need available() to
// tell that apart from a real zero.
Scalar scalarFromBigEndian(BytesView) { return Scalar{}; }
Result<Scalar> scalarInverse(const Scalar&) { return fail(kUnavailable); }
G2Point::G2Point() = default;
const G2Point& G2Point::generator() {
  static const G2Point g;
  return g;
}
Result<G2Point> G2Point::decode(BytesView) { return fail(kUnavailable); }
G2Bytes G2Point::encode() const { return G2Bytes{}; }
bool G2Point::isInfinity() const { return true; }
bool G2Point::inSubgroup() const { return false; }
G2Point G2Point::operator+(const G2Point&) const { return {}; }
G2Point G2Point::operator-() const { return {}; }
G2Point G2Point::operator*(const Scalar&) const { return {}; }
Result<G2Point> G2Point::mulInSubgroup(const Scalar&) const { return fail(kUnavailable); }

#endif

}  // namespace eth::bls12381
