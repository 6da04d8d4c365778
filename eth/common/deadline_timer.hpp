#pragma once
// The process's one deadline timer. Everything in the process that must end at a time goes through this one
// thread: the units of outside work of the node's endpoints (eth/rpc/runtime.hpp), the light bound of the
// workers that run them, and the budgets of a block being built (eth/miner/miner.hpp). Nothing else keeps a
// clock thread of its own.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <variant>

#include "eth/common/error.hpp"
#include "eth/common/stop_budget.hpp"
#include "eth/common/unit.hpp"

namespace eth {

// The process's one deadline timer. It raises the flag of each watched unit at its deadline (or once the unit's
// cancel flag reads true, its thread's processor time or its waits pass a budget) and runs the calls set for a
// time. Its thread starts on first use and is never stopped: units left running by a stop may still hold their
// watches.
class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static DeadlineTimer& process();

  // What one watch does, one mode each.
  struct RaiseAt {  // watch(): raises guard at the deadline, or once cancel reads true
    std::shared_ptr<CallGuard> guard;
    Clock::time_point deadline;
    std::shared_ptr<const std::atomic<bool>> cancel;
  };
  struct CallAt {  // at(): runs call once at the deadline
    Clock::time_point deadline;
    std::function<void()> call;
    bool called = false;
  };
  // What a unit's work has spent, measured against budgets: the processor time counted on a clock (from its value
  // when the watch was set) and the waits counted on another. One watch holds a run's bounds together.
  struct Spend {
    std::shared_ptr<CallGuard> guard;  // raised once the bound is passed
    int64_t budgetNs = 0;
    bool waits = false;  // a bound of the waits, else of the processor time
  };
  struct RaiseOnSpend {  // watchCpu(), watchWaits(), watchSpend(): raises each bound's guard once its clock has
                         // grown by its budget (looked at every few milliseconds), and all at the deadline
    std::array<Spend, 3> bounds;
    size_t count = 0;
    Clock::time_point deadline = Clock::time_point::max();
    std::shared_ptr<const CpuClock> cpu;
    std::shared_ptr<const WaitClock> waits;
    int64_t fromNs = 0;
  };
  using Entry = std::variant<RaiseAt, CallAt, RaiseOnSpend>;
  // Watches one unit until dropped.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : t_(o.t_), it_(o.it_) { o.t_ = nullptr; }
    Watch& operator=(Watch&& o) noexcept;
    ~Watch() { release(); }
    // After it returns, a call set by at() has either run to its end or never will.
    void release();

   private:
    friend class DeadlineTimer;
    DeadlineTimer* t_ = nullptr;
    std::list<Entry>::iterator it_;
  };
  // Fails when the timer's thread cannot be started.
  Result<Watch> watch(std::shared_ptr<CallGuard> guard, Clock::time_point deadline,
                      std::shared_ptr<const std::atomic<bool>> cancel = nullptr);
  // Raises guard once the calling thread has spent `budget` of its own processor time from now (time it waits
  // or is preempted does not count), as well as at the deadline, until dropped. It is looked at every few
  // milliseconds. Fails when the timer's thread cannot be started or the thread has no processor-time clock.
  Result<Watch> watchCpu(std::shared_ptr<CallGuard> guard, std::chrono::nanoseconds budget,
                         Clock::time_point deadline = Clock::time_point::max());
  // The same for the processor time counted on `cpu` (the threads that run a unit's work while it is set there).
  Result<Watch> watchCpu(std::shared_ptr<CallGuard> guard, std::shared_ptr<const CpuClock> cpu,
                         std::chrono::nanoseconds budget, Clock::time_point deadline = Clock::time_point::max());
  // Raises guard once the waits counted on `waits` add up to `budget` (looked at every few milliseconds), until
  // dropped. Fails when the timer's thread cannot be started.
  Result<Watch> watchWaits(std::shared_ptr<CallGuard> guard, std::shared_ptr<const WaitClock> waits,
                           std::chrono::nanoseconds budget);
  // Up to three such bounds in one watch, on one clock of processor time and one of waits (either may be null
  // when no bound reads it): what a run of a light request is held to, set and dropped as one.
  Result<Watch> watchSpend(std::shared_ptr<const CpuClock> cpu, std::shared_ptr<const WaitClock> waits,
                           std::initializer_list<Spend> bounds);
  // Runs `call` once on the timer's thread at the deadline, unless the watch is released first. The call must
  // be short and must not wait for anything a thread may hold while it sets or releases a watch: it runs under
  // the timer's lock (an exception escaping it is reported and goes no further). Fails when the timer's thread
  // cannot be started.
  Result<Watch> at(Clock::time_point deadline, std::function<void()> call);

  size_t watched() const;  // units watched now

 private:
  DeadlineTimer() = default;
  Result<void> startLocked();
  Result<Watch> add(Entry e, Clock::time_point look);
  Result<Watch> watchSpend(RaiseOnSpend e);
  void loop();
  // A guard due to be raised, by the watch `entry`, for `cause`.
  struct Raise {
    std::shared_ptr<CallGuard> guard;
    const Entry* entry;
    CallGuard::Cause cause;
  };
  // Looks at one watch at `now`: runs its call when due, or adds its guard to `due` to be raised outside the
  // lock; else the time it is looked at next (at most `next`).
  static Clock::time_point lookAt(Entry& e, Clock::time_point now, Clock::time_point next, std::vector<Raise>& due);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> watched_;
  Clock::time_point lastWatch_;
  Clock::time_point nextWake_ = Clock::time_point::max();  // when the timer looks next, while it waits
  bool started_ = false;
  bool idle_ = true;
  bool sooner_ = false;  // a watch was set with a deadline before nextWake_
  std::vector<Raise> raising_;              // the guards being raised now, outside the lock
  std::condition_variable raised_;          // raising_ has been emptied
  std::atomic<std::thread::id> timerThread_{};
};

}  // namespace eth
