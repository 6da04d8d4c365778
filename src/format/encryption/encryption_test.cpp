/*
 * Checks the scheme table by name and by number, including a name in the wrong case and an
 * undefined value.
 */
#include "src/format/encryption/encryption.hpp"

#include <gtest/gtest.h>

namespace vyn::format::encryption {
namespace {

TEST(Scheme, NamesAndFormats) {
  EXPECT_EQ(*FromString(""), UNKNOWN);
  EXPECT_EQ(*FromString("none"), None);
  EXPECT_EQ(*FromString("cgck"), ClientGen);
  auto caps = FromString("CGCK");
  ASSERT_FALSE(caps);
  EXPECT_EQ(errors::asError(caps.error())->Op(), "parse scheme");
  // The error must keep the text exactly as it was given.
  EXPECT_EQ(errors::asError(caps.error())->Fields().Get("scheme").first.text(), "CGCK");
  EXPECT_EQ(ClientGen.HashFormat(), 1);
  EXPECT_EQ(Scheme(7).HashFormat(), 0);
  EXPECT_EQ(Scheme(7).String(), "");
}

}  // namespace
}  // namespace vyn::format::encryption
