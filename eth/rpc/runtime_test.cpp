#include "eth/rpc/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "eth/rpc/workers.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// What raises a unit's abort flag: its time limit, its connection's end, the stop of the workers it was begun
// on; units of different workers share the one timer, and a unit dropped leaves it.
TEST(Runtime, UnitsEndAtTheirLimitTheirConnectionOrTheStop) {
  WorkerLimits quickLimit;
  quickLimit.callTimeout = 50ms;
  WorkerLimits noLimit;
  noLimit.callTimeout = 0ms;
  Workers timed(quickLimit), untimed(noLimit);
  const size_t before = DeadlineTimer::process().watched();

  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto atLimit = timed.begin();
  auto byConnection = untimed.begin(gone);
  auto byStop = untimed.begin();
  ASSERT_TRUE(atLimit && byConnection && byStop);
  EXPECT_EQ(DeadlineTimer::process().watched(), before + 3);
  EXPECT_FALSE(atLimit->aborted() || byConnection->aborted() || byStop->aborted());

  EXPECT_TRUE(eventually([&] { return atLimit->aborted(); }));
  EXPECT_FALSE(byConnection->aborted());
  *gone = true;
  EXPECT_TRUE(eventually([&] { return byConnection->aborted(); }));
  EXPECT_FALSE(byStop->aborted());
  untimed.stop();
  EXPECT_TRUE(byStop->aborted());
  // Begun after the stop: aborted from the start.
  auto late = untimed.begin();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->aborted());

  atLimit->timer.release();
  byConnection->timer.release();
  byStop->timer.release();
  late->timer.release();
  EXPECT_EQ(DeadlineTimer::process().watched(), before);
}

}  // namespace
}  // namespace eth::rpc
