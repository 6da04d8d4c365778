#pragma once
// The process's one deadline timer. Everything in the process that must end at a time goes through this one
// thread: the units of outside work of the node's endpoints (eth/rpc/runtime.hpp), the quick attempts of the
// threads that serve connections, and the budgets of a block being built (eth/miner/miner.hpp). Nothing else
// keeps a clock thread of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "eth/common/error.hpp"
#include "eth/common/stop_budget.hpp"
#include "eth/common/unit.hpp"

namespace eth {

// The process's one deadline timer. It raises the flag of each watched unit at its deadline (or once the unit's
// cancel flag reads true), runs the calls set for a time, and cuts short the quick attempts that I/O threads
// make. Its thread starts on first use and is never stopped: units left running by a stop may still hold their
// watches.
class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static DeadlineTimer& process();

  struct Entry {
    Clock::time_point deadline;
    std::shared_ptr<CallGuard> guard;
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::function<void()> call;  // set by at(): run once at the deadline instead of raising a guard
    bool called = false;
    // Set by watchCpu(): the guard is raised as well once the thread's processor time has grown by cpuBudgetNs.
    clockid_t cpuClock{};
    int64_t cpuFromNs = 0, cpuBudgetNs = 0;
    // Set by watchWaits(): the guard is raised once the clock's waits add up to waitBudgetNs.
    std::shared_ptr<const WaitClock> waits;
    int64_t waitBudgetNs = 0;
  };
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
  // Raises guard once the waits counted on `waits` add up to `budget` (looked at every few milliseconds), until
  // dropped. Fails when the timer's thread cannot be started.
  Result<Watch> watchWaits(std::shared_ptr<CallGuard> guard, std::shared_ptr<const WaitClock> waits,
                           std::chrono::nanoseconds budget);
  // Runs `call` once on the timer's thread at the deadline, unless the watch is released first. The call must
  // be short and must not wait for anything a thread may hold while it sets or releases a watch: it runs under
  // the timer's lock (an exception escaping it is reported and goes no further). Fails when the timer's thread
  // cannot be started.
  Result<Watch> at(Clock::time_point deadline, std::function<void()> call);

  // The calling thread's quick attempt. start() arms its flag (raised once the budget has passed, or by the
  // call itself); finish() disarms it and tells whether the attempt held.
  class Quick {
   public:
    std::atomic<bool>& flag() { return flag_; }
    void start(int64_t budgetNs);
    bool finish();  // false: ran over (no attempt on the thread for a second, or 20 times what it took)

   private:
    friend class DeadlineTimer;
    // The budget is the thread's processor time (a thread the machine preempts has not overrun), with a
    // bound in plain time ten times as long (a thread waiting on the disk holds up its connections too).
    std::atomic<int64_t> deadline_{0};  // steady-clock ns; 0: not armed
    std::atomic<int64_t> cpuStart_{0};  // the thread's processor time at start, ns
    std::atomic<int64_t> budgetNs_{0};
    clockid_t cpuClock_{};              // the owning thread's processor-time clock
    std::atomic<bool> flag_{false};
    int64_t coolUntil_ = 0;             // the owning thread only
    DeadlineTimer* t_ = nullptr;
  };
  // Null when no attempt is to be made (the thread ran over within the last second, unless `afterOverrun`; or
  // no timer thread).
  Quick* quick(bool afterOverrun = false);

  size_t watched() const;  // units watched now

 private:
  DeadlineTimer() = default;
  Result<void> startLocked();
  Result<Watch> add(Entry e, Clock::time_point look);
  void loop();
  void wakeForQuick();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> watched_;
  std::vector<std::shared_ptr<Quick>> quick_;
  Clock::time_point lastWatch_;
  Clock::time_point nextWake_ = Clock::time_point::max();  // when the timer looks next, while it waits
  bool started_ = false;
  bool idle_ = true;
  bool sooner_ = false;  // a watch was set with a deadline before nextWake_
  // Set by the timer when it has seen no quick attempt for a while and ticks slowly: the next attempt wakes
  // it (otherwise attempts cost it nothing).
  std::atomic<bool> slow_{true};
};

}  // namespace eth
