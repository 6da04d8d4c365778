#include "src/util/syncutil/attempt_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vyn::util::syncutil {
namespace {

using namespace std::chrono_literals;
using Config = AttemptLimiter::Config;

struct Clock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  AttemptLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(AttemptLimiter, FailuresPerClientAndPerScopeWithinTheWindow) {
  Clock c;
  AttemptLimiter l(Config{.perClient = 3, .perScope = 5, .window = 60s}, c.fn());
  for (int i = 0; i < 3; ++i) {
    auto a = l.Begin("a", "code1");
    ASSERT_TRUE(a.Allowed()) << i;
    a.Failed();
  }
  auto refused = l.Begin("a", "code1");
  EXPECT_FALSE(refused.Allowed());
  EXPECT_TRUE(refused.FirstRefusal());
  EXPECT_FALSE(l.Begin("a", "code2").FirstRefusal());  // refused again, not the first time
  // Attempts that end without a failure leave nothing behind.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Begin("b", "code1").Allowed());
  // The scope counts the failures of every client: two more reach its five.
  for (const char* who : {"b", "c"}) l.Begin(who, "code1").Failed();
  EXPECT_FALSE(l.Begin("d", "code1").Allowed());
  EXPECT_TRUE(l.Begin("d", "code2").Allowed());
  // After the window all is forgotten.
  c.now += 61s;
  EXPECT_TRUE(l.Begin("a", "code1").Allowed());
  EXPECT_TRUE(l.Begin("d", "code1").Allowed());
}

TEST(AttemptLimiter, RunningAttemptsCountUntilTheyEnd) {
  Clock c;
  AttemptLimiter l(Config{.perClient = 2, .perScope = 100, .window = 60s}, c.fn());
  auto first = l.Begin("a", "");
  auto second = l.Begin("a", "");
  ASSERT_TRUE(first.Allowed() && second.Allowed());
  EXPECT_FALSE(l.Begin("a", "").Allowed());
  second.Done();
  auto third = l.Begin("a", "");
  EXPECT_TRUE(third.Allowed());
  // A claim moved keeps counting once; a destroyed claim ends without a failure.
  AttemptLimiter::Attempt moved = std::move(third);
  EXPECT_FALSE(l.Begin("a", "").Allowed());
  { AttemptLimiter::Attempt gone = std::move(moved); }
  first.Failed();
  auto fourth = l.Begin("a", "");
  EXPECT_TRUE(fourth.Allowed());
  EXPECT_FALSE(l.Begin("a", "").Allowed());
}

// 64 attempts at once, each held until every one has either been claimed or refused: as 64 in sequence,
// ten are let through and fail, the others are refused.
TEST(AttemptLimiter, AConcurrentBurstIsLimitedLikeASequence) {
  AttemptLimiter l(Config{.perClient = 10, .perScope = 1000, .window = 60s});
  constexpr int kBurst = 64;
  std::atomic<int> allowed{0}, settled{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kBurst; ++i)
      ts.emplace_back([&] {
        auto a = l.Begin("10.0.0.1", "x");
        if (a.Allowed()) ++allowed;
        ++settled;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (settled.load() < kBurst && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (a.Allowed()) a.Failed();
      });
  }
  EXPECT_EQ(allowed.load(), 10);
  EXPECT_FALSE(l.Begin("10.0.0.1", "x").Allowed());
}

TEST(AttemptLimiter, TrackedKeysAreBounded) {
  Clock c;
  AttemptLimiter l(Config{.perClient = 1, .perScope = 1000, .window = 60s, .maxTracked = 3}, c.fn());
  auto held = l.Begin("running", "s");
  for (const char* who : {"x", "y"}) l.Begin(who, "s").Failed();
  // Full: the oldest key without a running attempt makes room; the running one stays.
  c.now += 1s;
  l.Begin("z", "s").Failed();
  EXPECT_FALSE(l.Begin("running", "s").Allowed());
  EXPECT_TRUE(l.Begin("x", "s").Allowed());  // x was dropped
}

TEST(AttemptLimiter, HostOf) {
  EXPECT_EQ(AttemptLimiter::HostOf("1.2.3.4:5678"), "1.2.3.4");
  EXPECT_EQ(AttemptLimiter::HostOf("[::1]:80"), "::1");
  EXPECT_EQ(AttemptLimiter::HostOf("::1"), "::1");
  EXPECT_EQ(AttemptLimiter::HostOf("localhost"), "localhost");
  EXPECT_EQ(AttemptLimiter::HostOf(""), "");
}

}  // namespace
}  // namespace vyn::util::syncutil
