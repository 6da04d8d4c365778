/*
 * Pins down which texts become numbers, which become names and which are refused, almost always in
 * base 10. Accepted names are compared with a word packed by the test itself, and one refusal is
 * also checked for its error kind and the text it carries.
 */
#include "src/format/token_id.hpp"

#include <gtest/gtest.h>

namespace vyn::format {
namespace {

// Packs the name without the function under test, so that a wrong alignment or fill there would
// show.
eth::BigInt nameId(std::string_view name) {
  eth::Bytes w(32, 0);
  std::copy(name.begin(), name.end(), w.begin());
  return eth::BigInt::fromBigEndian(w);
}

TEST(TokenId, NumbersAndNames) {
  EXPECT_EQ(*ProcessTokenIdStringWithBase("42", 10), eth::BigInt(42));
  EXPECT_EQ(*ProcessTokenIdStringWithBase("0042", 10), eth::BigInt(42));
  EXPECT_EQ(*ProcessTokenIdStringWithBase("0", 10), eth::BigInt(0));
  // This is 2^256 - 1, the largest id, hence 64 hex digits f; the next test refuses the number one
  // higher.
  const std::string max = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  EXPECT_EQ(ProcessTokenIdStringWithBase(max, 10)->toHex(), std::string(64, 'f'));
  EXPECT_EQ(*ProcessTokenIdStringWithBase("abc", 10), nameId("abc"));
  EXPECT_EQ(ProcessTokenIdStringWithBase("abc", 10)->toHex(), "616263" + std::string(58, '0'));
  EXPECT_EQ(*ProcessTokenIdStringWithBase("gold card", 10), nameId("gold card"));
  EXPECT_EQ(*ProcessTokenIdStringWithBase(std::string(32, 'n'), 10), nameId(std::string(32, 'n')));
  EXPECT_EQ(*ProcessTokenIdStringWithBase("ff", 16), eth::BigInt(255));
}

// A text that reads as a number of another form must not silently become the id of another token.
TEST(TokenId, RefusesTextsThatWouldNameAnotherToken) {
  const std::string over = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
  for (const std::string& text : std::vector<std::string>{"1e3", "0x10", "-1", "+7", "1.5", ".5", "1_000", "12x",
                                                          " 42", "42 ", "name ", "", over}) {
    auto r = ProcessTokenIdStringWithBase(text, 10);
    // The message is evaluated only when the expectation fails, which is just when r holds a value
    // to print.
    EXPECT_FALSE(r) << "'" << text << "' gave " << r->toDecimal();
  }
  EXPECT_FALSE(ProcessTokenIdStringWithBase(std::string(33, 'n'), 10));
  auto e = ProcessTokenIdStringWithBase("1e3", 10);
  ASSERT_FALSE(e);
  auto rec = errors::asError(e.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Kind(), errors::K::Invalid);
  EXPECT_EQ(rec->GetField("token_id").first, "1e3");
}

}  // namespace
}  // namespace vyn::format
