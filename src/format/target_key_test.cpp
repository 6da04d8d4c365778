/*
 * Takes a target re-encryption key through JSON and back, with and without a block size, then
 * feeds it bad input and checks that the record stays the same.
 */
#include "src/format/target_key.hpp"

#include <gtest/gtest.h>

namespace vyn::format {
namespace {

std::string msg(const errors::Err& e) { return errors::message(e); }

}  // namespace

TEST(TargetReEncryptionKey, Json) {
  TargetReEncryptionKey k;
  k.ReEncKeyBytes = NewKID(RekEncKeyBytes, eth::Bytes{4, 1, 2});
  const std::string keyText = k.ReEncKeyBytes.String();
  EXPECT_EQ(*k.MarshalJSON(), "{\"key_bytes\":\"" + keyText + "\"}");  // block size 0 is left out
  TargetReEncryptionKey back;
  ASSERT_EQ(back.UnmarshalJSON(*k.MarshalJSON()), nullptr);
  EXPECT_EQ(back.ClearBlockSize, DefaultClearBlockSize);
  EXPECT_EQ(back.ReEncKeyBytes, k.ReEncKeyBytes);
  k.ClearBlockSize = 77;
  EXPECT_EQ(*k.MarshalJSON(), "{\"block_size\":77,\"key_bytes\":\"" + keyText + "\"}");
  EXPECT_EQ(k.String().substr(0, 4), "ktre");
  // The bytes of the parsed text are as many as those of the JSON, so the kind code is not counted
  // among them.
  EXPECT_EQ(KFromString(k.String())->Bytes().size(), k.MarshalJSON()->size());

  // Errors leave the record as it was.
  const TargetReEncryptionKey before = back;
  // The block size 5 is valid here and the key fails after it, so this shows that nothing is
  // stored halfway.
  EXPECT_EQ(msg(back.UnmarshalJSON(R"({"block_size":5,"key_bytes":""})")), "invalid KID string: ");
  EXPECT_EQ(msg(back.UnmarshalJSON(R"({"block_size":5})")), "invalid KID string: ");
  EXPECT_EQ(msg(back.UnmarshalJSON(R"({"key_bytes":"kreb!"})")), "invalid KID string: kreb!");
  // A number in quotes is refused, not converted.
  EXPECT_NE(back.UnmarshalJSON(R"({"block_size":"5","key_bytes":")" + keyText + "\"}"), nullptr);
  EXPECT_NE(back.UnmarshalJSON("[]"), nullptr);
  EXPECT_NE(back.UnmarshalJSON("{"), nullptr);
  EXPECT_EQ(back, before);
}

}  // namespace vyn::format
