/*
 * Checks the G2 and scalar functions against a vector file and against hand-built edge cases. The
 * helpers turn hex text into scalars and points, recording a failure and carrying on with a
 * default value when the text is bad. The fixture skips every test when blst is absent, since the
 * fallback results would fail them. Points are mostly compared through their encodings, which also
 * exercises encode.
 */
#include "eth/crypto/bls12381.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/crypto/bn256_vectors.hpp"

namespace eth::bls12381 {

namespace {

Bytes hexBytes(const std::string& s) {
  auto b = fromHex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}

// The value is reduced modulo r, so hex of any byte length is accepted.
Scalar scalarOf(const std::string& hex) { return scalarFromBigEndian(hexBytes(hex)); }

G2Point pointOf(const std::string& hex) {
  auto p = G2Point::decode(hexBytes(hex));
  EXPECT_TRUE(p.has_value()) << hex << ": " << (p ? "" : p.error().message);
  return p ? *p : G2Point{};
}

}  // namespace

class Bls12381 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running.
    if (!available()) GTEST_SKIP() << "built without blst: run scripts/setup";
  }
};

// The committed vectors of an independent implementation: generator multiples, sums, subgroup membership,
// refused encodings and s * (s^-1 * T) = T.
TEST_F(Bls12381, Vectors) {
  auto cases = testing::readCurveVectors("bls12381.txt");
  // Without this stop, a missing file would give zero iterations and a passing test.
  ASSERT_FALSE(cases.empty()) << "tests/vectors/bls12381.txt missing";
  for (const auto& c : cases) {
    const auto& f = c.fields;
    SCOPED_TRACE("line " + std::to_string(c.line) + ": " + f[0]);
    if (f[0] == "g2mul") {
      ASSERT_EQ(f.size(), 3u);
      G2Point got = G2Point::generator() * scalarOf(f[1]);
      EXPECT_EQ(toHex(got.encode()), f[2]);
      G2Point decoded = pointOf(f[2]);
      EXPECT_TRUE(decoded.inSubgroup());
      EXPECT_EQ(toHex(decoded.encode()), f[2]);  // decode and encode are inverse
    } else if (f[0] == "g2add") {
      ASSERT_EQ(f.size(), 4u);
      EXPECT_EQ(toHex((pointOf(f[1]) + pointOf(f[2])).encode()), f[3]);
    } else if (f[0] == "subgroup") {
      ASSERT_EQ(f.size(), 3u);
      EXPECT_EQ(pointOf(f[1]).inSubgroup(), f[2] == "1");
    } else if (f[0] == "offcurve") {
      ASSERT_EQ(f.size(), 2u);
      // Calls decode directly, because pointOf would record the expected refusal as a failure.
      EXPECT_FALSE(G2Point::decode(hexBytes(f[1])).has_value());
    } else if (f[0] == "reenc") {
      ASSERT_EQ(f.size(), 4u);
      Scalar s = scalarOf(f[1]);
      G2Point t = pointOf(f[2]);
      auto inv = scalarInverse(s);
      ASSERT_TRUE(inv.has_value());
      // t may lie outside the subgroup, so this line can exercise either multiplication method.
      G2Point rk = t * *inv;
      EXPECT_EQ(toHex(rk.encode()), f[3]);
      auto viaSubgroup = t.mulInSubgroup(*inv);
      EXPECT_EQ(viaSubgroup.has_value(), t.inSubgroup());
      // s * s^-1 is 1 only modulo r, so multiplying back returns t only when r * t is infinity.
      // Outside the subgroup viaSubgroup also holds no value to dereference.
      if (t.inSubgroup()) {
        EXPECT_EQ(rk * s, t);
        EXPECT_EQ(*viaSubgroup, rk);
      }
    } else {
      ADD_FAILURE() << "unknown case";
    }
  }
}

TEST_F(Bls12381, ScalarsModuloR) {
  const Scalar& r = groupOrder();
  EXPECT_EQ(toHex(r), "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
  // r reduces to 0, which has no inverse; r + 1 to 1; a 48-byte number is reduced whole.
  EXPECT_FALSE(scalarInverse(scalarFromBigEndian(r)).has_value());
  EXPECT_FALSE(scalarInverse(Scalar{}).has_value());
  Bytes rPlus1(r.begin(), r.end());
  // r ends in byte 01, so writing 2 there adds one without a carry.
  rPlus1.back() = 2;
  Scalar one{};
  one.back() = 1;
  EXPECT_EQ(scalarFromBigEndian(rPlus1), one);
  auto inv = scalarInverse(one);
  ASSERT_TRUE(inv);
  EXPECT_EQ(*inv, one);
  Bytes wide(48, 0);
  // Offset 16 is 48 - 32, which puts r in the low-order bytes.
  std::copy(r.begin(), r.end(), wide.begin() + 16);  // r * 1, shifted into 48 bytes: still r
  EXPECT_EQ(scalarFromBigEndian(wide), Scalar{});
  wide[0] = 1;  // + 2^376
  // The number is now r + 2^376, and the odd prime r cannot divide a power of two.
  EXPECT_NE(scalarFromBigEndian(wide), Scalar{});
}

TEST_F(Bls12381, EncodingEdges) {
  const G2Point& g = G2Point::generator();
  G2Bytes bytes = g.encode();
  // Wrong length, a flag bit in any coordinate's top byte, and the point at infinity are refused.
  EXPECT_FALSE(G2Point::decode(BytesView(bytes.data(), 191)).has_value());
  for (size_t coord = 0; coord < 4; ++coord) {
    G2Bytes b = bytes;
    // The generator's encoding is otherwise valid, so only the added bit can cause the refusal.
    b[coord * 48] |= 0x80;
    EXPECT_FALSE(G2Point::decode(b).has_value()) << coord;
  }
  EXPECT_TRUE((g + -g).isInfinity());
  EXPECT_EQ((g + -g).encode(), G2Bytes{});
  EXPECT_FALSE(G2Point::decode(G2Bytes{}).has_value());
  EXPECT_TRUE(G2Point().isInfinity());
  EXPECT_EQ(g * Scalar{}, G2Point());
}

}  // namespace eth::bls12381
