#include "src/crypto/reencryption.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "eth/common/hex.hpp"
#include "eth/crypto/bls12381.hpp"
#include "eth/crypto/bn256_vectors.hpp"

namespace vyn::crypto {
namespace {

namespace bls = eth::bls12381;

std::string msg(const errors::Err& e) { return errors::message(e); }

eth::Bytes hexBytes(const std::string& s) { return *eth::fromHex(s); }

}  // namespace

class ReEncryption : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bls::available()) GTEST_SKIP() << "built without blst: run scripts/setup";
  }
};

TEST_F(ReEncryption, KeyIsTheInverseMultiple) {
  EXPECT_EQ(eth::toHex(CurveOrderBig()), "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
  const bls::G2Point t = bls::G2Point::generator() * bls::scalarFromBigEndian(eth::asBytes("target secret"));

  // s = 1 gives rk = T; s = r + 1 reduces to 1.
  eth::Bytes one(48, 0);
  one.back() = 1;
  auto rk1 = GenerateReEncryptionKeyBytes(one, t);
  ASSERT_TRUE(rk1) << msg(rk1.error());
  EXPECT_EQ((*rk1)[0], 0x04);
  const auto tEnc = t.encode();
  EXPECT_TRUE(std::equal(tEnc.begin(), tEnc.end(), rk1->begin() + 1));

  // s * rk = T for a 48-byte secret above r.
  eth::Bytes s(48);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xA0 + i);
  auto rk = GenerateReEncryptionKeyBytes(s, t);
  ASSERT_TRUE(rk);
  auto point = bls::G2Point::decode(eth::BytesView(*rk).subspan(1));
  ASSERT_TRUE(point);
  EXPECT_EQ(*point * bls::scalarFromBigEndian(s), t);

  // A secret of 0 modulo r has no inverse.
  eth::Bytes r(CurveOrderBig().begin(), CurveOrderBig().end());
  for (const eth::Bytes& zero : {eth::Bytes(48, 0), r}) {
    auto z = GenerateReEncryptionKeyBytes(zero, t);
    ASSERT_FALSE(z);
    EXPECT_EQ(msg(z.error()), "re-encryption secret is zero modulo the group order");
  }
}

TEST_F(ReEncryption, VectorsAndPointsOutsideTheSubgroup) {
  // The re-encryption lines of the curve vectors (an independent implementation): every target of the
  // subgroup gives the vector's key, the target outside it is refused.
  int inside = 0, outside = 0;
  for (const auto& c : eth::testing::readCurveVectors("bls12381.txt")) {
    const auto& f = c.fields;
    if (f[0] != "reenc") continue;
    SCOPED_TRACE("bls12381.txt line " + std::to_string(c.line));
    auto t = bls::G2Point::decode(hexBytes(f[2]));
    ASSERT_TRUE(t);
    auto rk = GenerateReEncryptionKeyBytes(hexBytes(f[1]), *t);
    if (t->inSubgroup()) {
      ++inside;
      ASSERT_TRUE(rk) << msg(rk.error());
      EXPECT_EQ(eth::toHex(eth::BytesView(*rk).subspan(1)), f[3]);
    } else {
      ++outside;
      ASSERT_FALSE(rk);
      EXPECT_EQ(msg(rk.error()), "re-encryption target is not in the G2 subgroup");
    }
  }
  EXPECT_GE(inside, 3);
  EXPECT_EQ(outside, 1);
}

}  // namespace vyn::crypto
