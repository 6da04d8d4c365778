/*
 * These tests turn a primary key record and the text of a target key into re-encryption keys and
 * compare the result, or the exact error message, with what is expected. The fixture builds a
 * valid target and record before each test, and a test then changes one input to reach one rule.
 * They go through the same path as a caller: the text is parsed to a KID first, then combined with
 * the record's secret. Expected values come from the identity secret 1 and from vector files.
 */
#include "src/format/reencryption.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/crypto/bls12381.hpp"
#include "eth/crypto/bn256_vectors.hpp"
#include "src/format/target_key.hpp"

namespace vyn::format {
namespace {

namespace bls = eth::bls12381;

std::string msg(const errors::Err& e) { return errors::message(e); }

class ReEncryptionKeysTest : public ::testing::Test {
 protected:
  // The secret is the number 1 in 48 big-endian bytes, so multiplying by it leaves a point as it
  // was. A skip here also keeps the test body from running, so the tests can rely on the curve
  // library being there.
  void SetUp() override {
    if (!bls::available()) GTEST_SKIP() << "built without blst: run scripts/setup";
    target = bls::G2Point::generator() * bls::scalarFromBigEndian(eth::asBytes("reader"));
    targetText = targetKid(target.encode()).String();
    record.ClearBlockSize = 4096;
    record.SymmKey = keys::NewKID(keys::SymmetricKey, eth::Bytes(32, 9));
    eth::Bytes one(48, 0);
    one.back() = 1;
    record.SecretKey = keys::NewKID(keys::PrimSecretKey, one);
  }
  // Puts the form byte before the encoded point: 1 + 192 = 193 bytes after the code. Passing
  // another form gives a KID that differs from a good one in that byte alone.
  static KID targetKid(eth::BytesView point, uint8_t form = 0x04) {
    eth::Bytes b{form};
    b.insert(b.end(), point.begin(), point.end());
    return NewKID(TgtPublicKey, b);
  }
  // Errors of both steps come back through the same result, so a test sees the message but not
  // which step refused the text.
  errors::Result<ReEncryptionKeys> make(const std::string& text) {
    auto kid = ParseTargetPublicKey(text);
    if (!kid) return std::unexpected(kid.error());
    return MakeReEncryptionKeys(record, *kid, text);
  }

  bls::G2Point target;
  std::string targetText;
  client::concrypt::PrimaryKey record;
};

}  // namespace

TEST_F(ReEncryptionKeysTest, SecretOneGivesTheTarget) {
  auto keys = make(targetText);
  ASSERT_TRUE(keys) << msg(keys.error());
  EXPECT_EQ(keys->SymmetricKey, record.SymmKey.String());
  // The re-encryption key is a KID whose payload is JSON text, so it is unpacked twice: the KID
  // first, then the JSON inside it.
  auto kid = KFromString(keys->ReEncryptionKey);
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->Code(), TargetReEncryption);
  TargetReEncryptionKey tre;
  ASSERT_EQ(tre.UnmarshalJSON(eth::asString(kid->Bytes())), nullptr);
  EXPECT_EQ(tre.ClearBlockSize, 4096);
  EXPECT_EQ(tre.ReEncKeyBytes.Code(), RekEncKeyBytes);
  // With s = 1 the "kreb" key bytes are the target key bytes after its code byte.
  const KID t = *KFromString(targetText);
  EXPECT_EQ(eth::toHex(tre.ReEncKeyBytes.Bytes()), eth::toHex(t.Bytes()));
}

TEST_F(ReEncryptionKeysTest, VectorOfAnIndependentImplementation) {
  int n = 0;
  for (const auto& c : eth::testing::readCurveVectors("kms.txt")) {
    if (c.fields[0] != "conk") continue;
    // Counts the rows used. Without the check after the loop, a vector file with no such row would
    // let the test pass without comparing anything.
    ++n;
    const auto& f = c.fields;
    auto kid = keys::KFromString(f[1]);
    ASSERT_TRUE(kid);
    // Replaces the fixture's record with the one from the vector, so the secret and symmetric key
    // belong to the expected texts.
    ASSERT_EQ(record.UnmarshalJSON(eth::asString(kid->Bytes())), nullptr);
    auto keys = make(f[3]);
    ASSERT_TRUE(keys) << msg(keys.error());
    EXPECT_EQ(keys->ReEncryptionKey, f[4]);
    EXPECT_EQ(keys->SymmetricKey, f[5]);
  }
  EXPECT_EQ(n, 1);
}

TEST_F(ReEncryptionKeysTest, TargetErrors) {
  const auto point = target.encode();
  // 192 bytes without the 0x04 byte, and a second byte other than 0x04: the length rule.
  for (const KID& bad : {NewKID(TgtPublicKey, point), targetKid(point, 0x02)}) {
    const std::string text = bad.String();
    auto r = make(text);
    ASSERT_FALSE(r);
    // The KID itself parses, so there is no inner error and the message prints '<nil>' in its
    // place. The unparsable text below fills that place with the parse error.
    EXPECT_EQ(msg(r.error()), "invalid target afgh public key provided: id '" + text + "', err '<nil>'");
  }
  auto unparsable = make("ktpk0OIl");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(msg(unparsable.error()),
            "invalid target afgh public key provided: id 'ktpk0OIl', err 'invalid KID string: ktpk0OIl'");

  // Bytes that are no point of the twist, and a key of another code that is too short for one.
  auto offCurve = point;
  // Flipping one bit keeps the length and the 0x04 byte valid, so the text gets past the length
  // rule and fails when the point is decoded.
  offCurve.back() ^= 1;
  const std::string offText = targetKid(offCurve).String();
  const std::string shortText = NewKID(EthPublicKey, eth::Bytes(100, 4)).String();
  for (const std::string& text : {offText, shortText}) {
    auto r = make(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), "delegate public key did not de-serialize correctly: " + text);
  }
  // A key of another code with a good point after its two first bytes is used.
  eth::Bytes other{0x04};
  other.insert(other.end(), point.begin(), point.end());
  EXPECT_TRUE(make(NewKID(EthPublicKey, other).String()));

  // A point of the twist outside the order-r subgroup is refused.
  int refused = 0;
  for (const auto& c : eth::testing::readCurveVectors("bls12381.txt")) {
    // Takes just the subgroup rows whose third field is "0", which are the ones expected to be
    // refused.
    if (c.fields[0] != "subgroup" || c.fields[2] != "0") continue;
    const std::string text = targetKid(*eth::fromHex(c.fields[1])).String();
    auto r = make(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), "delegate public key is not in the G2 subgroup: " + text);
    ++refused;
  }
  EXPECT_EQ(refused, 1);
}

// Each case swaps in one bad secret while the target stays good, so the error can come only from
// the secret. The group order r and plain zero give the same message because both are 0 modulo r.
// The 47-byte case is a non-zero number, so its length alone is at fault.
TEST_F(ReEncryptionKeysTest, SecretErrors) {
  eth::Bytes r(bls::groupOrder().begin(), bls::groupOrder().end());
  r.insert(r.begin(), 16, 0);  // 48 bytes holding r
  const std::pair<keys::KID, std::string> cases[] = {
      {keys::KID(), "invalid content secret key: the record has none"},
      {keys::NewKID(keys::PrimSecretKey, eth::Bytes(47, 1)), "invalid content secret key: shorter than 48 bytes"},
      {keys::NewKID(keys::PrimSecretKey, r), "invalid content secret key: zero modulo the group order"},
      {keys::NewKID(keys::PrimSecretKey, eth::Bytes(48, 0)), "invalid content secret key: zero modulo the group order"},
  };
  for (const auto& [secret, want] : cases) {
    record.SecretKey = secret;
    auto res = make(targetText);
    ASSERT_FALSE(res);
    EXPECT_EQ(msg(res.error()), want);
  }
}

}  // namespace vyn::format
