#include "eth/crypto/bn256.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/crypto/bn256_curve.hpp"
#include "eth/crypto/bn256_vectors.hpp"

namespace eth {

namespace {

Bytes hexBytes(const std::string& s) {
  auto b = fromHex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}

}  // namespace

// Every operation against the committed vectors: valid results, the right padding of short input, ignored
// trailing bytes, and each kind of invalid input (coordinate >= p, point off the curve, G2 point outside the
// subgroup, pairing input of a bad length) refused.
TEST(Bn256, PrecompileVectors) {
  auto cases = testing::readCurveVectors("bn256.txt");
  ASSERT_FALSE(cases.empty()) << "tests/vectors/bn256.txt missing";
  for (const auto& c : cases) {
    ASSERT_EQ(c.fields.size(), 3u) << "line " << c.line;
    const auto& op = c.fields[0];
    Bytes input = hexBytes(c.fields[1]);
    Result<Bytes> got = op == "add" ? bn256Add(input)
                        : op == "mul" ? bn256ScalarMul(input)
                        : op == "pairing" ? bn256Pairing(input)
                                          : fail("unknown operation " + op);
    if (c.fields[2] == "error") {
      EXPECT_FALSE(got.has_value()) << op << " line " << c.line;
    } else {
      ASSERT_TRUE(got.has_value()) << op << " line " << c.line << ": " << got.error().message;
      EXPECT_EQ(toHex(*got), c.fields[2]) << op << " line " << c.line;
    }
  }
}

// Cases from the EIP texts and the usual fixtures: 2G, the pairing of the generators against its inverse.
TEST(Bn256, KnownValues) {
  auto word = [](uint64_t v) {
    Bytes b(32, 0);
    for (int i = 0; i < 8; ++i) b[31 - i] = uint8_t(v >> (8 * i));
    return b;
  };
  Bytes g = word(1);
  auto two = word(2);
  g.insert(g.end(), two.begin(), two.end());
  Bytes in = g;
  in.insert(in.end(), two.begin(), two.end());
  auto doubled = bn256ScalarMul(in);
  ASSERT_TRUE(doubled);
  EXPECT_EQ(toHex(*doubled),
            "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
            "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4");

  // e(G1, G2) * e(-G1, G2) = 1 and e(G1, G2) * e(G1, G2) != 1.
  const std::string g2 =
      "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
      "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
      "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
      "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
  const std::string g1 = toHex(g);
  const std::string minusG1 =
      "0000000000000000000000000000000000000000000000000000000000000001"
      "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
  auto ok = bn256Pairing(hexBytes(g1 + g2 + minusG1 + g2));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[31], 1);
  auto no = bn256Pairing(hexBytes(g1 + g2 + g1 + g2));
  ASSERT_TRUE(no);
  EXPECT_EQ((*no)[31], 0);
}

// Bilinearity through the internal interface: e(aP, bQ) = e(abP, Q) = e(P, abQ), checked as products equal
// to 1, and the G2 generator is of order n.
TEST(Bn256, Bilinearity) {
  using namespace bn256;
  const G1& p = g1Generator();
  const G2& q = g2Generator();
  EXPECT_TRUE(onCurve(q));
  EXPECT_TRUE(inSubgroup(q));
  Limbs a = {0x1234567890abcdef, 0x0fedcba987654321, 0x1111, 0};
  Limbs b = {0x9999999999999999, 0x42, 0, 0x0123456789abcdef};
  // ab mod n through repeated multiplication of points: (ab)P = a(bP).
  G1 bp = mul(p, b);
  G1 abp = mul(bp, a);
  G2 bq = mul(q, b);
  G2 abq = mul(bq, a);
  std::pair<G1, G2> lhs1[] = {{mul(p, a), bq}, {negate(abp), q}};
  EXPECT_TRUE(pairingCheck(lhs1));
  std::pair<G1, G2> lhs2[] = {{abp, q}, {negate(p), abq}};
  EXPECT_TRUE(pairingCheck(lhs2));
  std::pair<G1, G2> wrong[] = {{abp, q}, {p, abq}};
  EXPECT_FALSE(pairingCheck(wrong));
}

// Tower identities the pairing relies on, on an arbitrary dense element: inverses, Frobenius of order 12,
// and the cheaper squaring of the cyclotomic subgroup agreeing with the general one.
TEST(Bn256, FieldTower) {
  using namespace bn256;
  Fp12 x;
  Fp2* c[] = {&x.c0.c0, &x.c0.c1, &x.c0.c2, &x.c1.c0, &x.c1.c1, &x.c1.c2};
  for (int i = 0; i < 6; ++i) *c[i] = {Fp::fromU64(1000003 * i + 7), Fp::fromU64(7919 * i + 11)};
  EXPECT_TRUE((x * inverse(x)).isOne());
  EXPECT_EQ(x * x, square(x));
  Fp12 y = x;
  for (int i = 0; i < 12; ++i) y = frobenius(y);
  EXPECT_EQ(y, x);
  EXPECT_NE(frobenius(x), x);
  // x^((p^6 - 1)(p^2 + 1)) lies in the cyclotomic subgroup.
  Fp12 g = conjugate(x) * inverse(x);
  g = frobenius(frobenius(g)) * g;
  EXPECT_EQ(cyclotomicSquare(g), square(g));
  EXPECT_TRUE((g * conjugate(g)).isOne());
}

}  // namespace eth
