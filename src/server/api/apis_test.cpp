#include "src/server/api/apis.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vyn::server::api {
namespace {

TEST(VynApiMethods, FortyTwoDistinctNamesInSixApis) {
  std::set<std::string> names;
  size_t n = 0;
  for (const auto& a : VynApiMethods()) {
    n += a.methods.size();
    names.insert(a.methods.begin(), a.methods.end());
  }
  EXPECT_EQ(VynApiMethods().size(), 6u);
  EXPECT_EQ(n, 42u);
  EXPECT_EQ(names.size(), 42u);
}

TEST(FirstBlockAtOrAfter, LowerBoundOverBlockTimes) {
  // Block times of blocks 0..9; blocks 6 and 7 share a time; block 9 is the latest.
  const std::vector<uint64_t> times = {100, 110, 120, 130, 140, 150, 170, 170, 180, 190};
  int reads = 0;
  auto timeOf = [&](uint64_t n) -> errors::Result<uint64_t> {
    ++reads;
    return times.at(n);
  };
  struct Case {
    uint64_t seconds, block;
  } cases[] = {{0, 0}, {100, 0}, {101, 1}, {170, 6}, {160, 6}, {171, 8}, {190, 9}, {5000, 9},
               {uint64_t(int64_t(-1)), 9}};  // a negative time reads as a huge unsigned one
  for (const auto& c : cases) EXPECT_EQ(*FirstBlockAtOrAfter(9, c.seconds, timeOf), c.block) << c.seconds;
  EXPECT_EQ(*FirstBlockAtOrAfter(0, 50, timeOf), 0u);

  // A failed read fails the search.
  auto broken = [](uint64_t) -> errors::Result<uint64_t> { return std::unexpected(errors::Str("header not found")); };
  EXPECT_EQ(errors::message(FirstBlockAtOrAfter(9, 150, broken).error()), "header not found");
  reads = 0;
  ASSERT_TRUE(FirstBlockAtOrAfter(9, 150, timeOf));
  EXPECT_LE(reads, 4);  // one read per probe
}

}  // namespace
}  // namespace vyn::server::api
