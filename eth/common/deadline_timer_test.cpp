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

// A wait below a unit wakes when the unit is aborted, whoever aborts it (another thread, the timer at the
// unit's deadline), though its own deadline is an hour away: the unit's stop token wakes it, nothing polls. Each
// kind of wait: a condition, the unit mutex, a wait that also ends with a stop source of its owner.
TEST(Unit, WaitsBelowAUnitWakeWhenItIsAborted) {
  struct Case {
    const char* name;
    std::function<void(CallGuard&)> abortBy;  // started on another thread once the wait has begun
  };
  UnitMutex held;
  held.lock();
  std::stop_source owner;
  struct Wait {
    const char* name;
    std::function<bool()> run;  // true when it got what it waited for
  };
  const std::vector<Wait> waits = {
      {"condition",
       [] {
         std::mutex m;
         std::condition_variable_any cv;
         std::unique_lock lk(m);
         return waitInUnit(cv, lk, Clock::now() + 1h, [] { return false; });
       }},
      {"unit mutex", [&] { return held.lockUntil(Clock::now() + 1h) == UnitMutex::Wait::Locked; }},
      {"condition with its owner's stop",
       [&] {
         std::mutex m;
         std::condition_variable_any cv;
         std::unique_lock lk(m);
         return waitInUnit(cv, lk, Clock::now() + 1h, [] { return false; }, owner.get_token());
       }},
  };
  const std::vector<Case> cases = {
      {"another thread", [](CallGuard& g) { g.abort(); }},
      {"the timer at the unit's deadline", nullptr},
  };
  for (const auto& w : waits)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " / " + c.name);
      auto unit = std::make_shared<CallGuard>();
      std::optional<DeadlineTimer::Watch> watch;
      std::thread aborter;
      if (c.abortBy) {
        aborter = std::thread([&, unit] {
          std::this_thread::yield();
          c.abortBy(*unit);
        });
      } else {
        auto wt = DeadlineTimer::process().watch(unit, Clock::now() + 50ms);
        ASSERT_TRUE(wt);
        watch.emplace(std::move(*wt));
      }
      bool got = true;
      {
        UnitScope scope(unit);
        got = w.run();
        EXPECT_TRUE(unitAborted());
      }
      if (aborter.joinable()) aborter.join();
      EXPECT_FALSE(got);
      EXPECT_FALSE(unitAborted());  // the scope has closed
    }
  // The owner's stop alone ends the wait too, outside any unit.
  std::thread stopper([&] { owner.request_stop(); });
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  EXPECT_FALSE(waitInUnit(cv, lk, Clock::now() + 1h, [] { return false; }, owner.get_token()));
  stopper.join();
  held.unlock();
}

// The carrier: scopes nest and restore; a quick attempt's scope has the attempt's flag, no unit to hand on and
// no wait (asking raises its flag); outside any unit nothing is aborted and waits may begin.
TEST(Unit, ScopesNestAndAQuickAttemptNeverWaits) {
  EXPECT_EQ(unitAbortFlag(), nullptr);
  EXPECT_TRUE(mayWaitOnOutside());
  EXPECT_FALSE(inQuickAttempt());
  EXPECT_FALSE(giveUpQuickAttempt());
  auto outer = std::make_shared<CallGuard>(), inner = std::make_shared<CallGuard>();
  {
    UnitScope a(outer);
    EXPECT_EQ(currentUnit(), outer);
    {
      UnitScope b(inner);
      EXPECT_EQ(currentUnit(), inner);
      inner->abort();
      EXPECT_TRUE(unitAborted());
      EXPECT_TRUE(unitStopToken().stop_requested());
    }
    EXPECT_EQ(currentUnit(), outer);
    EXPECT_FALSE(unitAborted());
    std::atomic<bool> quick{false};
    {
      UnitScope q(quick);
      EXPECT_TRUE(inQuickAttempt());
      EXPECT_EQ(currentUnit(), nullptr);
      EXPECT_EQ(unitAbortFlag(), &quick);
      EXPECT_TRUE(giveUpQuickAttempt());
      EXPECT_TRUE(quick.load());
      quick = false;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      EXPECT_FALSE(waitInUnit(cv, lk, Clock::now() + 1h, [] { return false; }));
      EXPECT_TRUE(quick.load());  // the attempt is given up
      EXPECT_FALSE(mayWaitOnOutside());
    }
    EXPECT_EQ(currentUnit(), outer);
    EXPECT_FALSE(inQuickAttempt());
    EXPECT_TRUE(mayWaitOnOutside());
  }
  EXPECT_EQ(currentUnit(), nullptr);
}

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
