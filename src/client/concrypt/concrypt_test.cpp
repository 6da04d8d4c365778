/*
 * Checks the JSON and text forms of the key records, the defaults used in reading, the order of
 * validation, and that a failed read changes nothing. Most PrimaryKey cases start from one
 * complete valid record and alter a single thing. UnmarshalJSON and Validate return null on
 * success.
 */
#include "src/client/concrypt/concrypt.hpp"

#include <gtest/gtest.h>

namespace vyn::client::concrypt {
namespace {

// Each key and identifier is filled with its own byte value, so two swapped fields cannot compare
// equal. The block size differs from the default of 1000000, so losing it in a round trip would
// show.
PrimaryKey fullRecord() {
  PrimaryKey k;
  k.ClearBlockSize = 2097152;
  k.SymmKey = format::keys::NewKID(format::keys::SymmetricKey, eth::Bytes(32, 1));
  k.SecretKey = format::keys::NewKID(format::keys::PrimSecretKey, eth::Bytes(48, 2));
  k.PublicKey = format::keys::NewKID(format::keys::PrimPublicKey, eth::Bytes(193, 3));
  k.SpaceId = format::id::NewID(format::id::QSpace, eth::Bytes(20, 4));
  k.Qid = format::id::NewID(format::id::Q, eth::Bytes(20, 5));
  return k;
}

}  // namespace

TEST(PrimaryKey, JsonRoundTripAndText) {
  const PrimaryKey k = fullRecord();
  const std::string json = *k.MarshalJSON();
  // Compares the exact text, which fixes the order of the members as well as their values.
  EXPECT_EQ(json, "{\"block_size\":2097152,\"symm_key\":\"" + k.SymmKey.String() + "\",\"secret_key\":\"" +
                      k.SecretKey.String() + "\",\"public_key\":\"" + k.PublicKey.String() + "\",\"sid\":\"" +
                      k.SpaceId.String() + "\",\"qid\":\"" + k.Qid.String() + "\"}");
  PrimaryKey back;
  ASSERT_EQ(back.UnmarshalJSON(json), nullptr);
  EXPECT_EQ(back, k);
  EXPECT_EQ(back.Validate(), nullptr);

  // The text is the kind code 1 followed by the JSON.
  const std::string text = k.String();
  EXPECT_EQ(text.substr(0, 4), "kp__");
  // Reading the text as a key identifier gives back the JSON unchanged as its bytes, so nothing is
  // lost in the wrapping.
  auto kid = format::keys::KFromString(text);
  ASSERT_TRUE(kid);
  EXPECT_EQ(std::string(eth::asString(kid->Bytes())), json);

  // What a writer receives: no secret, space or content, and another text.
  const PrimaryKey enc = k.ToEncryptionKey();
  // The empty secret key is still written, while the absent space and content identifiers are left
  // out.
  EXPECT_EQ(*enc.MarshalJSON(), "{\"block_size\":2097152,\"symm_key\":\"" + k.SymmKey.String() +
                                    "\",\"secret_key\":\"\",\"public_key\":\"" + k.PublicKey.String() + "\"}");
  EXPECT_NE(enc.String(), text);
}

TEST(PrimaryKey, ReadingDefaultsAndValidation) {
  PrimaryKey k;
  // The block size and the secret key are missing and the other two keys are empty texts; all of
  // this reads without error, and only Validate objects.
  ASSERT_EQ(k.UnmarshalJSON(R"({"symm_key":"", "public_key":""})"), nullptr);
  EXPECT_EQ(k.ClearBlockSize, DefaultClearBlockSize);
  EXPECT_TRUE(k.SymmKey.IsNil() && k.PublicKey.IsNil() && k.SecretKey.IsNil());
  EXPECT_TRUE(k.SpaceId.IsNil() && k.Qid.IsNil());
  EXPECT_EQ(*k.MarshalJSON(), R"({"block_size":1000000,"symm_key":"","secret_key":"","public_key":""})");
  const auto err = errors::asError(k.Validate());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Op(), "validate");
  EXPECT_EQ(err->Kind(), errors::K::Invalid);
  EXPECT_EQ(errors::asError(err->Cause())->Op(), "ID Code check");  // the symmetric key's check first

  // Each check in its order.
  PrimaryKey v = fullRecord();
  v.ClearBlockSize = 0;
  EXPECT_EQ(errors::asError(v.Validate())->Field("reason").text(), "clear block size is zero");
  v = fullRecord();
  // A valid key of the wrong kind. The expected prefix "kpsk" in the cause shows that the
  // symmetric key passed and the secret key's check failed.
  v.SecretKey = v.SymmKey;
  auto codeErr = errors::asError(errors::asError(v.Validate())->Cause());
  EXPECT_EQ(codeErr->GetField("expected").first, "kpsk");
  // The record is restored first; otherwise the wrong secret key would be reported before the
  // public key is looked at.
  v = fullRecord();
  v.PublicKey = format::keys::KID();
  EXPECT_EQ(errors::asError(errors::asError(v.Validate())->Cause())->GetField("expected").first, "kppk");
  EXPECT_EQ(errors::asError(Validate(nullptr))->Field("reason").text(), "nil primary key");
}

TEST(PrimaryKey, ReadingErrorsLeaveTheRecord) {
  const PrimaryKey k = fullRecord();
  // Covers broken JSON, a list instead of an object, wrong member types, and key or identifier
  // texts that do not parse.
  for (const char* bad : {"{", "[]", R"({"block_size":"1"})", R"({"block_size":1.5})", R"({"symm_key":7})",
                          R"({"symm_key":"kpsy0"})", R"({"secret_key":"zzzz2"})", R"({"sid":"ispc!"})",
                          R"({"qid":"nope"})"}) {
    SCOPED_TRACE(bad);
    // Starts from a full record, so a field that was cleared or overwritten before the error would
    // break the comparison below.
    PrimaryKey r = k;
    EXPECT_NE(r.UnmarshalJSON(bad), nullptr);
    EXPECT_EQ(r, k);
  }
}

TEST(DecryptionKey, Json) {
  DecryptionKey d;
  // Two bytes are enough, as neither writing nor reading this record checks the length of a key.
  d.SymmKey = format::keys::NewKID(format::keys::SymmetricKey, eth::Bytes{1, 2});
  EXPECT_EQ(*d.MarshalJSON(), "{\"symm_key\":\"" + d.SymmKey.String() + "\",\"secret_key\":\"\"}");
  EXPECT_EQ(d.String().substr(0, 4), "kdec");
  DecryptionKey back;
  ASSERT_EQ(back.UnmarshalJSON(*d.MarshalJSON()), nullptr);
  EXPECT_EQ(back, d);
  const DecryptionKey before = back;
  // The fault is in the second member, so a symmetric key assigned as soon as it was read would be
  // caught by the comparison.
  EXPECT_NE(back.UnmarshalJSON(R"({"symm_key":"kpsy2","secret_key":"bad!"})"), nullptr);
  EXPECT_EQ(back, before);
}

}  // namespace vyn::client::concrypt
