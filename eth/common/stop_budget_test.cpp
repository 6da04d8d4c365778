#include "eth/common/stop_budget.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace eth {
namespace {

using namespace std::chrono_literals;
using Clock = StopBudget::Clock;

// One stop deadline: each part's share is a fraction of what is left, so the parts after it keep theirs; a
// thread's scope wins over the process's stop, which wins over a fresh bound.
TEST(StopBudget, PartsTakeTheirShareOfOneDeadline) {
  const auto t0 = Clock::now();
  StopBudget b(t0 + 9s);
  EXPECT_LE(b.share(1.0 / 3), t0 + 3s + 100ms);
  EXPECT_GE(b.share(1.0 / 3), t0 + 3s - 100ms);
  EXPECT_LE(b.share(1.0), b.deadline());
  EXPECT_EQ(StopBudget(t0 - 1s).left(), Clock::duration::zero());
  EXPECT_GE(StopBudget::current().deadline(), t0 + StopBudget::kStopBound);
  {
    StopBudget::Scope s(b);
    EXPECT_EQ(StopBudget::current().deadline(), b.deadline());
    std::thread([&] { EXPECT_NE(StopBudget::current().deadline(), b.deadline()); }).join();
  }
}

}  // namespace
}  // namespace eth
