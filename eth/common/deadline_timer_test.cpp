#include "eth/common/deadline_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/boundary.hpp"
#include "eth/common/steady_ns.hpp"
#include "eth/common/testing.hpp"

namespace eth {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineTimer::Clock;

// One call set for a time: when it ran (if it did) and on which thread.
struct Fired {
  Clock::time_point deadline;
  std::atomic<bool> ran{false};
  Clock::time_point at;
  std::thread::id on;
};

Result<DeadlineTimer::Watch> setFor(Fired& f, Clock::duration in) {
  f.deadline = Clock::now() + in;
  return DeadlineTimer::process().at(f.deadline, [&f] {
    f.at = Clock::now();
    f.on = std::this_thread::get_id();
    f.ran.store(true, std::memory_order_release);
  });
}

// Calls set for a time run once each, not before their deadline, all on the timer's one thread (not the caller's),
// whatever order they were set in; a call released before its deadline never runs (a later one that ran shows the
// timer went past it).
TEST(DeadlineTimer, CallsRunAtTheirDeadlineOnOneThreadUnlessReleased) {
  const size_t before = DeadlineTimer::process().watched();
  constexpr int kCalls = 200;
  std::vector<Fired> calls(kCalls);
  std::vector<DeadlineTimer::Watch> watches;
  // Deadlines out of order, spread over 0..99 ms.
  for (int i = 0; i < kCalls; ++i) {
    auto w = setFor(calls[i], std::chrono::milliseconds((i * 37) % 100));
    ASSERT_TRUE(w) << w.error().message;
    watches.push_back(std::move(*w));
  }
  Fired released, sentinel;
  {
    auto w = setFor(released, 50ms);
    ASSERT_TRUE(w);
    w->release();
  }
  auto sentinelWatch = setFor(sentinel, 150ms);
  ASSERT_TRUE(sentinelWatch);
  EXPECT_EQ(DeadlineTimer::process().watched(), before + kCalls + 1);

  ASSERT_TRUE(testing::eventually([&] {
    for (auto& c : calls)
      if (!c.ran.load(std::memory_order_acquire)) return false;
    return sentinel.ran.load(std::memory_order_acquire);
  }, 30s, 2ms));
  std::set<std::thread::id> threads;
  for (auto& c : calls) {
    EXPECT_GE(c.at, c.deadline);
    threads.insert(c.on);
  }
  threads.insert(sentinel.on);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(released.ran.load());

  // A call that ran keeps its watch until released; releasing it then is harmless.
  EXPECT_EQ(DeadlineTimer::process().watched(), before + kCalls + 1);
  watches.clear();
  sentinelWatch->release();
  EXPECT_EQ(DeadlineTimer::process().watched(), before);
}

// A watch set with a deadline sooner than the timer's next look is not held up by the watches it had (the timer
// waits for the nearest deadline, not a fixed tick).
TEST(DeadlineTimer, ASoonerDeadlineIsMetWhileLaterOnesWait) {
  Fired later, sooner;
  auto lw = setFor(later, 1h);
  ASSERT_TRUE(lw);
  auto sw = setFor(sooner, 5ms);
  ASSERT_TRUE(sw);
  ASSERT_TRUE(testing::eventually([&] { return sooner.ran.load(std::memory_order_acquire); }, 30s, 1ms));
  EXPECT_GE(sooner.at, sooner.deadline);
  EXPECT_FALSE(later.ran.load());
}

std::mutex gMu;
std::vector<std::string> gReports;
void record(std::string_view where, std::string_view what) {
  std::lock_guard lk(gMu);
  gReports.push_back(std::string(where) + "|" + std::string(what));
}

// A call that throws is reported once and the timer goes on: the calls after it run, and guarded units still
// have their flags raised.
TEST(DeadlineTimer, ACallThatThrowsIsReportedOnceAndTheTimerGoesOn) {
  {
    std::lock_guard lk(gMu);
    gReports.clear();
  }
  setEscapeSink(record);
  std::atomic<int> threw{0};
  auto bad = DeadlineTimer::process().at(Clock::now() + 1ms, [&] {
    ++threw;
    throw std::runtime_error("broken call");
  });
  ASSERT_TRUE(bad);
  Fired after;
  auto aw = setFor(after, 20ms);
  ASSERT_TRUE(aw);
  auto guard = std::make_shared<CallGuard>();
  auto gw = DeadlineTimer::process().watch(guard, Clock::now() + 20ms);
  ASSERT_TRUE(gw);
  ASSERT_TRUE(testing::eventually([&] { return after.ran.load(std::memory_order_acquire) && guard->aborted(); }, 30s, 2ms));
  bad->release();
  setEscapeSink(nullptr);
  EXPECT_EQ(threw.load(), 1);
  std::lock_guard lk(gMu);
  EXPECT_EQ(gReports, std::vector<std::string>{"deadline timer call|broken call"});
}

// Each way a watch raises its guard: at its deadline (the cause is the deadline), once its cancel flag reads
// true, once the watching thread has spent its budget of processor time (the thread spins), or once the waits
// counted on a clock add up to their budget (a wait that goes on). Before that the guard is down, and a watch
// released before its time raises nothing.
TEST(DeadlineTimer, EachModeRaisesItsGuardWhenItsTimeHasCome) {
  struct Case {
    const char* name;
    // Sets the watch on the calling thread, then does what raises it (until `raised` reads true).
    std::function<void(const std::shared_ptr<CallGuard>&, const std::function<bool()>& raised)> run;
    CallGuard::Cause cause;
  };
  auto& timer = DeadlineTimer::process();
  const Case cases[] = {
      {"at its deadline",
       [&](auto& g, auto& raised) {
         auto w = timer.watch(g, Clock::now() + 30ms);
         ASSERT_TRUE(w);
         EXPECT_TRUE(g->deadline() <= Clock::now() + 30ms);
         ASSERT_TRUE(testing::eventually(raised, 30s, 1ms));
       },
       CallGuard::Cause::Deadline},
      {"on its cancel flag",
       [&](auto& g, auto& raised) {
         auto cancel = std::make_shared<std::atomic<bool>>(false);
         auto w = timer.watch(g, Clock::now() + 1h, cancel);
         ASSERT_TRUE(w);
         EXPECT_FALSE(raised());
         *cancel = true;
         ASSERT_TRUE(testing::eventually(raised, 30s, 1ms));
       },
       CallGuard::Cause::Other},
      {"on the thread's processor time",
       [&](auto& g, auto& raised) {
         auto w = timer.watchCpu(g, 5ms);
         ASSERT_TRUE(w);
         for (const auto end = Clock::now() + 30s; !raised() && Clock::now() < end;) {
         }
         ASSERT_TRUE(raised());
       },
       CallGuard::Cause::Other},
      {"at the deadline of a processor-time bound",
       [&](auto& g, auto& raised) {
         auto w = timer.watchCpu(g, 1h, Clock::now() + 30ms);
         ASSERT_TRUE(w);
         ASSERT_TRUE(testing::eventually(raised, 30s, 1ms));  // waiting here spends no processor time
       },
       CallGuard::Cause::Deadline},
      {"on the waits of a clock",
       [&](auto& g, auto& raised) {
         auto waits = std::make_shared<WaitClock>();
         auto w = timer.watchWaits(g, waits, 5ms);
         ASSERT_TRUE(w);
         EXPECT_FALSE(raised());
         waits->begin(steadyNs());
         ASSERT_TRUE(testing::eventually(raised, 30s, 1ms));
         waits->end(steadyNs());
       },
       CallGuard::Cause::Other},
      {"by the one bound passed, of several in one watch",
       [&](auto& g, auto& raised) {
         auto cpu = std::make_shared<CpuClock>();
         auto waits = std::make_shared<WaitClock>();
         auto cpuBound = std::make_shared<CallGuard>(), longWaits = std::make_shared<CallGuard>();
         auto w = timer.watchSpend(cpu, waits,
                                   {{cpuBound, std::chrono::nanoseconds(1h).count(), false},
                                    {g, std::chrono::nanoseconds(5ms).count(), true},
                                    {longWaits, std::chrono::nanoseconds(1h).count(), true}});
         ASSERT_TRUE(w);
         EXPECT_FALSE(raised());
         waits->begin(steadyNs());
         ASSERT_TRUE(testing::eventually(raised, 30s, 1ms));
         waits->end(steadyNs());
         EXPECT_FALSE(cpuBound->aborted());
         EXPECT_FALSE(longWaits->aborted());
         // A bound on a clock the watch has not got is refused, as is a watch of nothing.
         EXPECT_FALSE(timer.watchSpend(nullptr, waits, {{cpuBound, 1, false}}));
         EXPECT_FALSE(timer.watchSpend(cpu, waits, {}));
       },
       CallGuard::Cause::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = std::make_shared<CallGuard>();
    c.run(guard, [&] { return guard->aborted(); });
    EXPECT_EQ(guard->cause(), c.cause);
  }
  // Released before its time, no mode raises its guard: a later watch that did raise shows the timer went past.
  auto kept = std::make_shared<CallGuard>();
  auto waits = std::make_shared<WaitClock>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  waits->begin(steadyNs());
  std::vector<DeadlineTimer::Watch> released;
  auto keep = [&](Result<DeadlineTimer::Watch> w) {
    ASSERT_TRUE(w);
    released.push_back(std::move(*w));
  };
  keep(timer.watch(kept, Clock::now() + 300ms));
  keep(timer.watch(kept, Clock::now() + 1h, cancel));
  keep(timer.watchCpu(kept, 300ms, Clock::now() + 300ms));
  keep(timer.watchWaits(kept, waits, 300ms));
  released.clear();
  *cancel = true;
  auto later = std::make_shared<CallGuard>();
  auto lw = timer.watch(later, Clock::now() + 600ms);
  ASSERT_TRUE(lw);
  ASSERT_TRUE(testing::eventually([&] { return later->aborted(); }, 30s, 1ms));
  waits->end(steadyNs());
  EXPECT_FALSE(kept->aborted());
}

}  // namespace
}  // namespace eth
