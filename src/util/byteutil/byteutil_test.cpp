/*
 * Checks varint lengths on both sides of the 7-bit and 14-bit steps, and the range of values drawn
 * from the shared generator.
 */
#include "src/util/byteutil/byteutil.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vyn::util::byteutil {
namespace {

TEST(ByteutilTest, LenUvarInt) {
  struct Case {
    std::uint64_t x;
    std::size_t n;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {std::numeric_limits<std::uint64_t>::max(), 10}};
  for (const auto& c : cases) EXPECT_EQ(LenUvarInt(c.x), c.n) << c.x;
}

TEST(ByteutilTest, SharedGeneratorIsSeededFromTheClock) {
  EXPECT_GT(Seed(), 1'600'000'000'000'000'000ULL);  // nanoseconds since 1970, after 2020
  // The seed changes with the clock, so draws are held to bounds rather than to fixed values.
  for (int i = 0; i < 100; ++i) {
    auto v = RandInt63n(10);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 10);
    double f = RandFloat64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

}  // namespace
}  // namespace vyn::util::byteutil
