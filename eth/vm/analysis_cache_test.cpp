#include "eth/vm/analysis_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace eth::vm {
namespace {

Hash hashOf(int i) {
  Hash h{};
  h[0] = uint8_t(i);
  h[1] = uint8_t(i >> 8);
  return h;
}

Bytes codeOf(size_t n) { return Bytes(n, 0x5b); }  // JUMPDESTs

TEST(AnalysisCache, BoundedByBytesLeastRecentlyUsedLeaveFirst) {
  const Bytes code = codeOf(1000);
  const size_t one = AnalysisCache::cost(*analyze(code));
  AnalysisCache c(3 * one, 1);  // room for three analyses
  auto a = c.get(hashOf(1), code), b = c.get(hashOf(2), code), d = c.get(hashOf(3), code);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.bytes(), 3 * one);
  EXPECT_EQ(c.get(hashOf(1), code), a);  // a hit: the same analysis, now the most recently used
  c.get(hashOf(4), code);                // makes room by dropping the least recently used: 2
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.get(hashOf(1), code), a);
  EXPECT_EQ(c.get(hashOf(3), code), d);
  EXPECT_NE(c.get(hashOf(2), code), b);  // made again
  EXPECT_LE(c.bytes(), 3 * one);

  // A large analysis pushes out as many small ones as it needs; one beyond the bound is not kept at all.
  const Bytes big = codeOf(2000);
  const size_t bigCost = AnalysisCache::cost(*analyze(big));
  ASSERT_LE(bigCost, 3 * one);
  auto kept = c.get(hashOf(10), big);
  EXPECT_LE(c.bytes(), 3 * one);
  EXPECT_EQ(c.get(hashOf(10), big), kept);
  const Bytes huge = codeOf(10000);
  auto once = c.get(hashOf(11), huge);
  EXPECT_TRUE(once->isJumpdest(9999));
  EXPECT_NE(c.get(hashOf(11), huge), once);
  EXPECT_EQ(c.get(hashOf(10), big), kept);  // untouched by the refused one
}

TEST(AnalysisCache, ConcurrentCallersStayWithinTheBound) {
  const Bytes code = codeOf(300);
  const size_t one = AnalysisCache::cost(*analyze(code));
  AnalysisCache c(40 * one, 4);
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto a = c.get(hashOf((i * 7 + t) % 97), code);
        ASSERT_EQ(a->codeSize, code.size());
      }
    });
  ts.clear();
  EXPECT_LE(c.bytes(), 40 * one);
  EXPECT_GT(c.size(), 0u);
}

}  // namespace
}  // namespace eth::vm
