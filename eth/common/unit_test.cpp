#include "eth/common/unit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "eth/common/deadline_timer.hpp"
#include "eth/common/stack.hpp"
#include "eth/common/steady_ns.hpp"

namespace eth {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineTimer::Clock;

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

// The carrier: scopes nest and restore; outside any unit nothing is aborted.
TEST(Unit, ScopesNestAndRestore) {
  EXPECT_EQ(unitAbortFlag(), nullptr);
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
  }
  EXPECT_EQ(currentUnit(), nullptr);
}

// Work continued on a larger stack is the caller's: the thread it runs on sees the caller's unit whole (abort,
// side, chain-work mark, answer room), and the caller's own is as before once it returns.
TEST(Unit, WorkContinuedOnALargerStackRunsAsItsCaller) {
  struct Seen {
    const std::atomic<bool>* flag;
    Side side;
    size_t room;
    std::thread::id thread;
  };
  auto look = [] { return Seen{unitAbortFlag(), unitSide(), unitAnswerRoom(), std::this_thread::get_id()}; };
  auto unit = std::make_shared<CallGuard>();
  unit->setSide(Side::Heavy);
  struct Row {
    const char* name;
    std::function<Seen(const std::function<Seen()>&)> in;  // runs the look inside the caller's state
    Seen want;
  };
  const Row rows[] = {
      {"outside a unit", [](auto& f) { return f(); }, {nullptr, Side::Light, SIZE_MAX, {}}},
      {"in a unit", [&](auto& f) { UnitScope s(unit); return f(); }, {&unit->flag(), Side::Heavy, SIZE_MAX, {}}},
      {"as the chain's work with an answer room", [&](auto& f) {
         UnitScope s(unit);
         ChainWork mark;
         UnitRoom room(1000);
         return f();
       }, {&unit->flag(), Side::Chain, 1000, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Seen there{}, after{};
    row.in([&] {
      there = onLargeStack(look);
      after = look();
      return there;
    });
    EXPECT_NE(there.thread, std::this_thread::get_id());
    for (const Seen& s : {there, after}) {
      EXPECT_EQ(s.flag, row.want.flag);
      EXPECT_EQ(s.side, row.want.side);
      EXPECT_EQ(s.room, row.want.room);
    }
  }
  EXPECT_EQ(unitAbortFlag(), nullptr);
}

// A test's turn: counts the waits for it, and lets the work go on at once.
struct CountingTurn final : Turn {
  std::atomic<int> waited{0};
  std::atomic<int> waitedOnOtherThreads{0};
  std::thread::id home = std::this_thread::get_id();
  void await() noexcept override {
    ++waited;
    if (std::this_thread::get_id() != home) ++waitedOnOtherThreads;
    asked().store(false);
  }
};

// The one poll of a unit's abort is its turn point: where the turn was asked, unitAborted (and pollAbort, the same
// poll on a flag handed over) waits for it first, on the unit's thread or on a larger stack its work goes on on;
// the check named for places that hold a lock never waits; a poll that was not asked waits for nothing.
TEST(Unit, TheOnePollWaitsForTheTurnWhereverTheWorkGoesOn) {
  auto unit = std::make_shared<CallGuard>();
  auto turn = std::make_shared<CountingTurn>();
  UnitScope scope(unit);
  TurnScope turnScope(turn);
  struct Row {
    const char* name;
    std::function<bool()> poll;
    int waits;         // the turn's waits it made, when asked
    bool onOtherThread;
  };
  const Row rows[] = {
      {"unitAborted", [] { return unitAborted(); }, 1, false},
      {"pollAbort on the unit's flag", [] { return pollAbort(unitAbortFlag()); }, 1, false},
      {"unitAbortedNoWait", [] { return unitAbortedNoWait(); }, 0, false},
      {"unitAborted on a larger stack", [] { return onLargeStack([] { return unitAborted(); }); }, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    turn->waited = 0;
    turn->waitedOnOtherThreads = 0;
    EXPECT_FALSE(row.poll());
    EXPECT_EQ(turn->waited.load(), 0);  // not asked
    turn->asked().store(true);
    EXPECT_FALSE(row.poll());
    EXPECT_EQ(turn->waited.load(), row.waits);
    EXPECT_EQ(turn->waitedOnOtherThreads.load(), row.onOtherThread ? 1 : 0);
    turn->asked().store(false);
  }
  unit->abort();
  EXPECT_TRUE(unitAborted());
  EXPECT_TRUE(unitAbortedNoWait());
  EXPECT_EQ(&turnAsked(), &turn->asked());
}

// Work continued on a larger stack spends the unit's processor time, not a wait: with a processor clock set,
// its time counts there and the wait clock stays still; without one, the join counts as the unit's wait.
TEST(Unit, WorkOnALargerStackCountsAsProcessorTimeNotAWait) {
  auto spin = [] {
    timespec ts{};
    auto cpuNs = [&] {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    };
    for (const auto end = cpuNs() + 30'000'000; cpuNs() < end;) {
    }
  };
  for (bool withCpu : {true, false}) {
    SCOPED_TRACE(withCpu ? "with a processor clock" : "without one");
    auto waits = std::make_shared<WaitClock>();
    auto cpu = std::make_shared<CpuClock>();
    {
      WaitClockScope counting(waits);
      std::optional<CpuClockScope> cpuCounting;
      if (withCpu) cpuCounting.emplace(cpu);
      runOnLargeStack(spin);
    }
    if (withCpu) {
      EXPECT_GE(cpu->spentNs(), 30'000'000);
      EXPECT_LT(waits->waitedNs(steadyNs()), 20'000'000);  // the thread's start, at most
    } else {
      EXPECT_EQ(cpu->spentNs(), 0);
      EXPECT_GE(waits->waitedNs(steadyNs()), 30'000'000);
    }
  }
}

// The wait clock counts the time in which some wait of the unit went on: waits one after another add up, waits
// that overlap (the unit's thread waiting for work nested in it, which waits too) count once, and a wait still
// going on counts up to the time asked. An end without a begin counts nothing.
TEST(Unit, TheWaitClockCountsOverlappingWaitsOnce) {
  struct Step {
    char what;  // 'b': begin, 'e': end
    int64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t askedAt, want;
  };
  const Case cases[] = {
      {"none", {}, 1000, 0},
      {"one that ended", {{'b', 100}, {'e', 250}}, 1000, 150},
      {"one going on", {{'b', 100}}, 400, 300},
      {"two one after another", {{'b', 100}, {'e', 200}, {'b', 500}, {'e', 550}}, 1000, 150},
      {"two that overlap", {{'b', 100}, {'b', 150}, {'e', 200}, {'e', 300}}, 1000, 200},
      {"one inside another, the outer going on", {{'b', 100}, {'b', 150}, {'e', 200}}, 400, 300},
      {"an end without a begin", {{'e', 100}, {'b', 200}, {'e', 300}}, 1000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitClock clock;
    for (const auto& s : c.steps) s.what == 'b' ? clock.begin(s.at) : clock.end(s.at);
    EXPECT_EQ(clock.waitedNs(c.askedAt), c.want);
  }
}

// A wait counts on the clock set for its thread (WaitClockScope), once when waits nest on the thread, and on
// none outside the scope.
TEST(Unit, WaitsCountOnTheThreadsWaitClock) {
  auto clock = std::make_shared<WaitClock>();
  std::mutex m;
  std::condition_variable_any cv;
  auto wait = [&](Clock::duration d) {
    std::unique_lock lk(m);
    return waitInUnit(cv, lk, Clock::now() + d, [] { return false; });
  };
  EXPECT_FALSE(wait(5ms));
  EXPECT_EQ(clock->waitedNs(steadyNs()), 0);
  {
    WaitClockScope counting(clock);
    const int64_t from = steadyNs();
    {
      CountedWait outer;
      EXPECT_FALSE(wait(20ms));  // inside another wait: counted by the outer one alone
    }
    const int64_t took = steadyNs() - from;
    EXPECT_GE(clock->waitedNs(steadyNs()), std::chrono::nanoseconds(20ms).count());
    EXPECT_LE(clock->waitedNs(steadyNs()), took);
  }
  const int64_t before = clock->waitedNs(steadyNs());
  EXPECT_FALSE(wait(5ms));
  EXPECT_EQ(clock->waitedNs(steadyNs()), before);
}

// A call's answer room nests (an inner room has no more than the outer), and a call whose answer did not fit
// uses up the innermost room alone, until it ends: the outer room is as it was, and outside any room nothing is
// used up (the thread's next call has its whole room).
TEST(Unit, AnAnswerRoomIsUsedUpUntilItsScopeEnds) {
  useUpAnswerRoom();
  EXPECT_EQ(unitAnswerRoom(), SIZE_MAX);
  {
    UnitRoom batch(1000);
    {
      UnitRoom item(5000);
      EXPECT_EQ(unitAnswerRoom(), 1000u);
      useUpAnswerRoom();
      EXPECT_EQ(unitAnswerRoom(), 0u);
    }
    EXPECT_EQ(unitAnswerRoom(), 1000u);
  }
  EXPECT_EQ(unitAnswerRoom(), SIZE_MAX);
}

}  // namespace
}  // namespace eth
