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

// A quick attempt that runs over keeps its thread from attempts for a second; one that runs on long past its
// budget (work that looks at its flag late) keeps it away twenty times as long as it took, so that such work
// costs the thread's connections a bounded share of its time.
TEST(DeadlineTimer, AQuickAttemptThatRunsOnLongKeepsItsThreadFromAttemptsLonger) {
  struct Case {
    const char* name;
    Clock::duration runsOn;  // how long the attempt goes on after its flag has risen
    Clock::duration atLeast;  // how long the thread then makes no attempt
  };
  for (const Case& c : {Case{"stops at its flag", 0ms, 900ms}, Case{"runs on 150 ms", 150ms, 3s}}) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      auto* q = DeadlineTimer::process().quick();
      ASSERT_TRUE(q);
      q->start(std::chrono::nanoseconds(1ms).count());
      // Spins on the processor until the timer raises the flag, then as long again as the case says.
      for (auto end = Clock::now() + 30s; !q->flag().load() && Clock::now() < end;) {
      }
      for (auto end = Clock::now() + c.runsOn; Clock::now() < end;) {
      }
      EXPECT_FALSE(q->finish());
      const auto ran = Clock::now();
      EXPECT_EQ(DeadlineTimer::process().quick(), nullptr);
      ASSERT_TRUE(testing::eventually([] { return DeadlineTimer::process().quick() != nullptr; }, 120s, 10ms));
      EXPECT_GE(Clock::now() - ran, c.atLeast);
    }).join();
  }
}

}  // namespace
}  // namespace eth
