/*
 * Runs the wei conversions against tables of exact text, since results such as 10^27 fit no 64-bit
 * integer. ToWei scales up and drops what is left of a fraction, FromWei scales down and rounds,
 * ToAmtAndUnit cuts one text into the two arguments that ToWei takes, and UnitToFloat gives the
 * factor. Errors are compared by their message, so rewording a message breaks these tests. The
 * tests share no state and can run in any order.
 */
#include "src/ethutils/units.hpp"

#include <gtest/gtest.h>

namespace vyn::ethutils {
namespace {

// Large factors are doubles, so the wanted texts for MEGA and above carry the double's error digit
// for digit. A prefix selects the base and p counts powers of two: 0X1.8p4 is 1.5 * 2^4 = 24, and
// 0b101.1 babbage is 5.5 * 10^6 = 5500000.
TEST(ToWei, Table) {
  struct Case {
    std::string_view number, unit, want;
  } cases[] = {
      {"1.5", "ether", "1500000000000000000"},
      {"1", "MEGA", "999999999999999983222784"},  // the double nearest 10^24 lies below it
      {"1", "giga", "1000000000000000013287555072"},
      {"1", "tera", "1000000000000000019884624838656"},
      {"1", "kilo", "1000000000000000000000"},  // exact up to 10^21
      {"2", "szabo", "2000000000000"},
      {"1000", "Gwei", "1000000000000"},
      {"3", "", "3"},
      {"3", "WEI", "3"},
      {"0.1", "wei", "0"},  // fractions of a wei are cut off
      {"1.9", "wei", "1"},
      {"-1.5", "gwei", "-1500000000"},
      {"+2", "finney", "2000000000000000"},
      {"1e3", "ether", "1000000000000000000000"},
      {"2.5E-3", "ether", "2500000000000000"},
      {".5", "kwei", "500"},
      {"0x10", "wei", "16"},
      {"0X1.8p4", "wei", "24"},
      {"0o17", "wei", "15"},
      {"0b101.1", "babbage", "5500000"},
      {"1.1", "ether", "1100000000000000000"},
      // 64-bit mantissa: the number is rounded to 64 bits, not to a double's 53.
      {"123456789012345678901234567890", "wei", "123456789012345678899921813504"},
  };
  for (auto& c : cases) {
    auto got = ToWei(c.number, c.unit);
    // This check is fatal because *got on a failed result is undefined. The message is built only
    // on failure, so a good result never has error() called on it.
    ASSERT_TRUE(got) << c.number << " " << c.unit << ": " << got.error()->Message();
    EXPECT_EQ(*got, c.want) << c.number << " " << c.unit;
  }
}

TEST(ToWei, Errors) {
  auto unit = ToWei("1", "bogus");
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error()->Message(), "invalid unit : bogus");
  EXPECT_EQ(ToWei("1", "Bogus").error()->Message(), "invalid unit : Bogus");  // named as given
  // In 0x1e2p the e is a hex digit and the p lacks its exponent. The inner blank of "1 000" is
  // refused here, while ToAmtAndUnit would remove it.
  for (std::string_view n : {"abc", "", "1.2.3", "1e", "0x", "0xg", "1e5p", "--1", "1 000", "inf", "0x1e2p"}) {
    auto r = ToWei(n, "ether");
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error()->Message().starts_with("web3:failed to parse the given number ")) << r.error()->Message();
  }
}

// Ten decimals is the finest result: 100000000 / 10^18 is 10^-10 and survives, while 1 / 10^18
// becomes 0. Trailing zeros are dropped.
TEST(FromWei, Table) {
  struct Case {
    std::string_view number, unit, want;
  } cases[] = {
      {"1000000000000000000", "ether", "1"},
      {"0xde0b6b3a7640000", "ether", "1"},
      {"1500000000000000000", "ether", "1.5"},
      {"1500000000000000000", "ETHER", "1.5"},
      {"1", "ether", "0"},  // below ten decimals
      {"0", "ether", "0"},
      {"100000000", "ether", "0.0000000001"},
      {"12345", "kwei", "12.345"},
      {"1000", "", "1000"},
      {"1000", "wei", "1000"},
      {"0b1010", "wei", "10"},
      {"2000000000", "gwei", "2"},
      {"-2500000000000000000", "ether", "-2.5"},
      {"1", "wei", "1"},
      {"666666666666666666", "ether", "0.6666666667"},  // rounded at the tenth decimal
      {"1", "kwei", "0.001"},
      {"2", "babbage", "0.000002"},
      {"5000000", "szabo", "0.000005"},
  };
  for (auto& c : cases) {
    auto got = FromWei(c.number, c.unit);
    ASSERT_TRUE(got) << c.number << " " << c.unit << ": " << got.error()->Message();
    EXPECT_EQ(*got, c.want) << c.number << " " << c.unit;
  }
  auto bad = FromWei("1", "foo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Message(), "invalid unit : foo");
  bad = FromWei("12ab", "ether");
  ASSERT_FALSE(bad);
  // With start position 0, rfind can match only at the front, so this is a prefix test.
  EXPECT_EQ(bad.error()->Message().rfind("web3:failed to parse the given number ", 0), 0u) << bad.error()->Message();
}

// Whitespace goes wherever it stands, and an exponent never stays with the amount, because its e
// is the first letter. A text without letters falls wholly into the unit.
TEST(ToAmtAndUnit, SplitsAtTheFirstLetter) {
  struct Case {
    std::string_view text, amount, unit;
  } cases[] = {
      {" 1 000 Gwei ", "1000", "Gwei"},
      {"100ether", "100", "ether"},
      {"1e3ether", "1", "e3ether"},
      {"1.5\tmilli ether", "1.5", "milliether"},
      {"100", "", "100"},
      {"", "", ""},
  };
  for (auto& c : cases) {
    auto [amount, unit] = ToAmtAndUnit(c.text);
    EXPECT_EQ(amount, c.amount) << c.text;
    EXPECT_EQ(unit, c.unit) << c.text;
  }
  auto [amount, unit] = ToAmtAndUnit(" 1 000 Gwei ");
  EXPECT_EQ(*ToWei(amount, unit), "1000000000000");
  // A configured amount needs a unit: a bare number becomes an unknown unit.
  auto [a2, u2] = ToAmtAndUnit("100");
  // The amount is empty here too, yet the unit is reported: ToWei looks up the unit before it
  // parses the number.
  EXPECT_EQ(ToWei(a2, u2).error()->Message(), "invalid unit : 100");
  EXPECT_FALSE(ToWei(ToAmtAndUnit("1e3ether").first, ToAmtAndUnit("1e3ether").second));
}

TEST(UnitToFloat, Factors) {
  // The second member tells whether the unit is known; the factor is compared exactly, not within
  // a tolerance.
  EXPECT_EQ(UnitToFloat("Ether"), std::make_pair(1e18, true));
  EXPECT_EQ(UnitToFloat("einstein"), std::make_pair(1e21, true));
  EXPECT_EQ(UnitToFloat("").first, 1.0);
  EXPECT_FALSE(UnitToFloat("eth").second);
}

}  // namespace
}  // namespace vyn::ethutils
