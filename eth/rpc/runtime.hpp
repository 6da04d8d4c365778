#pragma once
// One runtime for the work that outside input starts: an RPC call over HTTP, WebSocket or IPC, a GraphQL
// request, a route of an HTTP service mounted on the node, a route of the node's key service. Endpoints hand
// each such unit of work to this code, which owns for it:
//
//  - the boundary: an exception that escapes the unit fails that unit alone and is reported once, with where
//    it ran and the exception's short text, never the input (eth::boundary, eth::runLoop for I/O loops);
//  - the deadline: one timer for the whole process (DeadlineTimer) raises the unit's abort flag once its time
//    limit has passed, or as soon as its connection has gone;
//  - the abort flag (CallGuard), which the waits and loops below the unit check;
//  - where it runs (Workers, workers.hpp): the threads that serve connections read, route and write; the work
//    runs on the workers, except the quick attempts of restartable reads, which the same timer cuts short;
//  - its part in the stop: Workers::stop raises the flag of every unit still running and waits a bounded time
//    for them; an endpoint's stop (Listener, listener.hpp) waits for its own units, so no service stops while
//    a unit it serves still runs.
//
//   auto unit = workers->begin(conn->gone);          // deadline + abort flag + a place in the stop
//   if (!unit) return busy(unit.error());
//   workers->submit([unit = std::move(*unit), ...]() mutable {
//     Reply r = eth::boundary("route /graphql", [&] { return handle(request, unit.flag()); }, [] { return error500(); });
//     ...
//   });
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eth/common/error.hpp"

namespace eth::rpc {

// The abort flag of one unit of work. The timer raises it at the deadline; so may its connection's end and the
// stop of the workers.
class CallGuard {
 public:
  std::atomic<bool>& flag() { return flag_; }
  bool aborted() const { return flag_.load(std::memory_order_relaxed); }
  void abort() { flag_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

// The process's one deadline timer. It raises the flag of each watched unit at its deadline (or once the unit's
// cancel flag reads true), and cuts short the quick attempts that I/O threads make. Its thread starts on first
// use and is never stopped: units left running by a stop may still hold their watches.
class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static DeadlineTimer& process();

  struct Entry {
    Clock::time_point deadline;
    std::shared_ptr<CallGuard> guard;
    std::shared_ptr<const std::atomic<bool>> cancel;
  };
  // Watches one unit until dropped.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : t_(o.t_), it_(o.it_) { o.t_ = nullptr; }
    Watch& operator=(Watch&& o) noexcept;
    ~Watch() { release(); }
    void release();

   private:
    friend class DeadlineTimer;
    DeadlineTimer* t_ = nullptr;
    std::list<Entry>::iterator it_;
  };
  // Fails when the timer's thread cannot be started.
  Result<Watch> watch(std::shared_ptr<CallGuard> guard, Clock::time_point deadline,
                      std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

  // The calling thread's quick attempt. start() arms its flag (raised once the budget has passed, or by the
  // call itself); finish() disarms it and tells whether the attempt held.
  class Quick {
   public:
    std::atomic<bool>& flag() { return flag_; }
    void start(int64_t budgetNs);
    bool finish();  // false: ran over (the thread makes no attempt for a second)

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
  // Null when no attempt is to be made (the thread ran over within the last second, or no timer thread).
  Quick* quick();

  size_t watched() const;  // units watched now

 private:
  DeadlineTimer() = default;
  Result<void> startLocked();
  void loop();
  void wakeForQuick();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> watched_;
  std::vector<std::shared_ptr<Quick>> quick_;
  Clock::time_point lastWatch_;
  bool started_ = false;
  bool idle_ = true;
  // Set by the timer when it has seen no quick attempt for a while and ticks slowly: the next attempt wakes
  // it (otherwise attempts cost it nothing).
  std::atomic<bool> slow_{true};
};

}  // namespace eth::rpc
