/*
 * Decodes byte input into curve points, runs the addition, scalar multiplication or pairing check,
 * and encodes the answer. Every point passes through readG1 or readG2, so the curve arithmetic
 * sees only validated points. Errors are handed up unchanged, and the first bad value ends the
 * call.
 */
#include "eth/crypto/bn256.hpp"
#include "eth/common/unit.hpp"

#include <algorithm>
#include <vector>

#include "eth/crypto/bn256_curve.hpp"

namespace eth {

namespace {

using namespace bn256;

// The input padded on the right with zero bytes to at least n bytes.
Bytes padded(BytesView input, size_t n) {
  // The result is exactly n bytes: with n = 128, a 200-byte input loses its last 72 and a 100-byte
  // input gains 28 zeros.
  Bytes b(input.begin(), input.begin() + std::min(input.size(), n));
  b.resize(n, 0);
  return b;
}

Result<Fp> readFp(const uint8_t* in) {
  Fp r;
  if (!Fp::fromLimbs(limbsFromBytes(in), r)) return fail("bn256: coordinate exceeds modulus");
  return r;
}

// x y, 64 bytes; (0, 0) is the point at infinity.
Result<G1> readG1(const uint8_t* in) {
  auto x = readFp(in);
  if (!x) return std::unexpected(x.error());
  auto y = readFp(in + 32);
  if (!y) return std::unexpected(y.error());
  // Must precede the curve test, because (0, 0) does not satisfy y^2 = x^3 + 3.
  if (x->isZero() && y->isZero()) return G1{};
  G1 p{*x, *y, false};
  if (!onCurve(p)) return fail("bn256: malformed point");
  return p;
}

// x.imag x.real y.imag y.real, 128 bytes; all zero is the point at infinity.
Result<G2> readG2(const uint8_t* in) {
  Fp c[4];
  for (int i = 0; i < 4; ++i) {
    auto v = readFp(in + 32 * i);
    if (!v) return std::unexpected(v.error());
    c[i] = *v;
  }
  // The input puts the imaginary part first while Fp2 takes the real part first, hence c[1] before
  // c[0].
  G2 q{Fp2{c[1], c[0]}, Fp2{c[3], c[2]}, false};
  if (q.x.isZero() && q.y.isZero()) return G2{};
  if (!onCurve(q)) return fail("bn256: malformed point");
  if (!inSubgroup(q)) return fail("bn256: point not in the group");
  return q;
}

Bytes writeG1(const G1& p) {
  Bytes out(64, 0);
  // For infinity the buffer simply stays zero, matching what readG1 accepts.
  if (!p.infinity) {
    limbsToBytes(p.x.toLimbs(), out.data());
    limbsToBytes(p.y.toLimbs(), out.data() + 32);
  }
  return out;
}

}  // namespace

Result<Bytes> bn256Add(BytesView input) {
  Bytes in = padded(input, 128);
  auto a = readG1(in.data());
  if (!a) return std::unexpected(a.error());
  auto b = readG1(in.data() + 64);
  if (!b) return std::unexpected(b.error());
  return writeG1(add(*a, *b));
}

Result<Bytes> bn256ScalarMul(BytesView input) {
  Bytes in = padded(input, 96);
  auto p = readG1(in.data());
  if (!p) return std::unexpected(p.error());
  // The scalar gets no range check, unlike the coordinates.
  return writeG1(mul(*p, limbsFromBytes(in.data() + 64)));
}

Result<Bytes> bn256Pairing(BytesView input) { return bn256Pairing(input, nullptr); }

Result<Bytes> bn256Pairing(BytesView input, const std::atomic<bool>* abort) {
  // Pairing input is never padded. This check guarantees 192 readable bytes per round; empty input
  // passes and yields no pairs.
  if (input.size() % 192 != 0) return fail("bn256: bad elliptic curve pairing size");
  auto stopped = [] { return fail(ErrorKind::Stopped, "aborted"); };
  std::vector<std::pair<G1, G2>> pairs;
  pairs.reserve(input.size() / 192);
  for (size_t off = 0; off < input.size(); off += 192) {
    // Each G2 point's subgroup check is a scalar multiplication.
    if (eth::pollAbort(abort)) return stopped();
    auto p = readG1(input.data() + off);
    if (!p) return std::unexpected(p.error());
    auto q = readG2(input.data() + off + 64);
    if (!q) return std::unexpected(q.error());
    pairs.emplace_back(*p, *q);
  }
  auto one = pairingCheck(pairs, abort);
  // An empty result means the check was aborted, which differs from a finished check that gave
  // false.
  if (!one) return stopped();
  Bytes out(32, 0);
  out[31] = *one ? 1 : 0;
  return out;
}

}  // namespace eth
