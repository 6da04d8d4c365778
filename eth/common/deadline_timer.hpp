#pragma once
// The process's one deadline timer and the abort flag it raises. Everything in the process that must end at a
// time goes through this one thread: the units of outside work of the node's endpoints (eth/rpc/runtime.hpp),
// the quick attempts of the threads that serve connections, and the budgets of a block being built
// (eth/miner/miner.hpp). Nothing else keeps a clock thread of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eth/common/error.hpp"

namespace eth {

// The side of the workers a unit runs on: the node's own chain work (threads of its own), a light call, or a
// heavy one (an answer that may be large: log ranges, blocks with their transactions, GraphQL), which takes at
// most a bounded share of the clients' workers so that light calls never wait behind it.
enum class Side : uint8_t { Light, Heavy, Chain };

// The abort of one unit of work: a flag that loops read, and a stop token that waits wake on. The timer raises
// it at the deadline; so may its connection's end and the stop of the workers. Raise it with abort() (a store
// into flag() is seen by loops but wakes no wait).
class CallGuard {
 public:
  std::atomic<bool>& flag() { return flag_; }
  bool aborted() const { return flag_.load(std::memory_order_relaxed); }
  void abort() {
    flag_.store(true, std::memory_order_relaxed);
    stop_.request_stop();
  }
  std::stop_token token() const { return stop_.get_token(); }
  // When the timer raises it (the earliest deadline it is watched for; max while none).
  std::chrono::steady_clock::time_point deadline() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline_.load(std::memory_order_relaxed)));
  }
  Side side() const { return side_.load(std::memory_order_relaxed); }
  void setSide(Side s) { side_.store(s, std::memory_order_relaxed); }
  void noteDeadline(std::chrono::steady_clock::time_point d) {
    auto cur = deadline_.load(std::memory_order_relaxed);
    while (d.time_since_epoch().count() < cur &&
           !deadline_.compare_exchange_weak(cur, d.time_since_epoch().count(), std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<bool> flag_{false};
  std::stop_source stop_;
  std::atomic<std::chrono::steady_clock::rep> deadline_{std::chrono::steady_clock::duration::max().count()};
  std::atomic<Side> side_{Side::Light};
};

// The unit the calling thread runs: the one carrier of a unit's abort for the work nested in it (a wait, an
// in-process chain call, an outgoing request). The runtime opens it where it runs a unit's work, and a quick
// attempt of an I/O thread opens it with the attempt's flag; nothing below passes the abort by hand. Scopes
// nest (the inner unit counts).
class UnitScope {
 public:
  explicit UnitScope(std::shared_ptr<CallGuard> unit) noexcept;
  // A quick attempt: nothing below it may wait (see mayWaitOnOutside); its flag is the attempt's.
  explicit UnitScope(std::atomic<bool>& quickFlag) noexcept;
  ~UnitScope();
  UnitScope(const UnitScope&) = delete;
  UnitScope& operator=(const UnitScope&) = delete;

 private:
  std::shared_ptr<CallGuard> unit_;
  std::atomic<bool>* quick_;
};

// A unit of the calling thread's own work that a stop ends rather than a deadline: it is aborted once any of
// the given stop tokens stops, or the unit the thread ran before (whose abort it takes on) is aborted. Opened
// for its lifetime on the thread that runs the work (as a UnitScope), e.g. a chain import that the node's stop
// cuts short.
class StopUnit {
 public:
  explicit StopUnit(std::initializer_list<std::stop_token> stops);
  ~StopUnit();
  StopUnit(const StopUnit&) = delete;
  StopUnit& operator=(const StopUnit&) = delete;
  bool aborted() const { return guard_->aborted(); }

 private:
  struct Raise {
    CallGuard* guard;
    void operator()() const noexcept { guard->abort(); }
  };
  std::shared_ptr<CallGuard> guard_;
  std::vector<std::unique_ptr<std::stop_callback<Raise>>> raisers_;
  std::optional<UnitScope> scope_;
};

// The unit the calling thread runs (null outside one and in a quick attempt): work handed to another thread
// opens it there.
std::shared_ptr<CallGuard> currentUnit() noexcept;

// The current unit's abort flag (null outside a unit), whether it is raised, and its stop token (one that never
// stops outside a unit and in a quick attempt).
const std::atomic<bool>* unitAbortFlag() noexcept;
inline bool unitAborted() noexcept {
  auto* f = unitAbortFlag();
  return f && f->load(std::memory_order_relaxed);
}
std::stop_token unitStopToken() noexcept;
// The current unit's deadline (max outside a unit and in a quick attempt): work nested in it that must name
// a time limit of its own (a request to another process) takes the sooner of its own and this.
std::chrono::steady_clock::time_point unitDeadline() noexcept;

// Whether the calling thread runs a quick attempt (eth/rpc/workers.hpp): a call tried on a thread that serves
// connections, in which nothing may wait or begin work that cannot be cut short.
bool inQuickAttempt() noexcept;
// Gives the calling thread's quick attempt up: its flag is raised, what it produced is void and the call runs
// again on a worker. False (and nothing done) outside a quick attempt.
bool giveUpQuickAttempt() noexcept;

// Where work may wait. A thread that serves connections must not: during a quick attempt work that would wait
// (on a lock, on another process) asks first, gets false, and must not begin; the attempt has been given up.
inline bool mayWaitOnOutside() noexcept { return !giveUpQuickAttempt(); }

// Waits on cv (lk held) until pred holds, the deadline passes, the current unit is aborted, or `also` is
// stopped; each of them wakes it at once (no polling). True when pred held. In a quick attempt it does not wait.
template <class Lock, class Pred>
bool waitInUnit(std::condition_variable_any& cv, Lock& lk, std::chrono::steady_clock::time_point deadline, Pred pred,
                std::stop_token also = {}) {
  if (pred()) return true;
  if (!mayWaitOnOutside()) return false;
  std::stop_source joint;
  auto raise = [&joint]() noexcept { joint.request_stop(); };
  std::optional<std::stop_callback<decltype(raise)>> byUnit, byAlso;
  if (auto t = unitStopToken(); t.stop_possible()) byUnit.emplace(t, raise);
  if (also.stop_possible()) byAlso.emplace(also, raise);
  if (unitAborted()) return pred();
  return cv.wait_until(lk, joint.get_token(), deadline, pred);
}

// A mutex whose waits end at a deadline or with the current unit (woken, not polled).
class UnitMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  enum class Wait { Locked, TimedOut, Aborted };
  Wait lockUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// The stop of a process or a node: one deadline that each part takes its share of, in turn. A part asks for
// share(f), the time it may wait: the fraction f of what is left now, so the parts after it keep theirs. The
// owner of a stop opens a StopBudget::Scope on the thread that runs it, or begins the process's stop; parts find
// it with current() (a part stopped outside any, as in a test, gets a budget of kStopBound from now).
class StopBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // The whole stop of a node: its parts in turn, and the process's last resort at its end.
  static constexpr std::chrono::seconds kStopBound{9};
  explicit StopBudget(Clock::time_point deadline) : deadline_(deadline) {}
  Clock::time_point deadline() const { return deadline_; }
  Clock::duration left() const;
  Clock::time_point share(double fraction) const;
  std::chrono::milliseconds shareMs(double fraction) const;

  // The stop the calling thread runs (a Scope), else the process's stop once begun, else one of kStopBound
  // from now.
  static StopBudget current();
  // The process is stopping (a signal came): every part stopped from now on, on any thread, shares this
  // deadline. The first call sets it.
  static void beginProcessStop(Clock::time_point deadline);
  class Scope {
   public:
    explicit Scope(const StopBudget& b) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::optional<Clock::time_point> before_;
  };

 private:
  Clock::time_point deadline_;
};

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
  // Null when no attempt is to be made (the thread ran over within the last second, or no timer thread).
  Quick* quick();

  size_t watched() const;  // units watched now

 private:
  DeadlineTimer() = default;
  Result<void> startLocked();
  Result<Watch> add(Entry e);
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
