/*
 * Checks that hex text and bytes convert both ways, and that bad text gives its exact error
 * message.
 */
#include "eth/common/hex.hpp"

#include <gtest/gtest.h>

namespace eth {

TEST(Hex, RoundTripAndErrors) {
  Bytes b{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(toHex(b), "0001abff");
  EXPECT_EQ(toHex0x(b), "0x0001abff");
  EXPECT_EQ(*fromHex("0001ABff"), b);
  EXPECT_EQ(*fromHex0x("0X0001abff"), b);
  EXPECT_TRUE(fromHex("")->empty());
  struct Bad { const char* in; const char* err; };
  // "0x00" has even length but fails on its x, since fromHex takes no prefix.
  for (auto [in, err] : {Bad{"abc", "odd length hex string"}, Bad{"0g", "invalid hex character"},
                         Bad{"0x00", "invalid hex character"}, Bad{" 0", "invalid hex character"}}) {
    auto r = fromHex(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), err) << in;
  }
}

}  // namespace eth
