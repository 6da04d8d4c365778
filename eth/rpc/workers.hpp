#pragma once
// Where long calls run: a fixed set of worker threads with a bounded queue, so that EVM execution, log scans and
// key derivation never hold up a transport's I/O thread, and a watchdog that raises a call's abort flag once its
// time limit has passed (the EVM and the log scan check the flag and stop).
//
// Most read-only calls are short (a view call takes tens of microseconds), and handing each to another thread
// and back would cost more than the call. So a read-only call is first tried on the I/O thread under a short
// budget (quickBudget): the watchdog raises the thread's quick flag when the budget has passed, the attempt is
// dropped and the call runs again from the start on a worker. A thread whose attempt ran over sends every
// heavy call straight to the workers for a second, so an I/O thread loses at most one budget per second.
//
// One Workers object serves all the servers of a node. Threads start on first use; a thread that cannot be
// started is an error to the caller, never an abort of the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eth/common/error.hpp"

namespace eth::rpc {

struct WorkerLimits {
  int threads = 0;                               // 0: hardware concurrency (at least 2)
  size_t maxQueued = 1024;                       // calls waiting for a worker; beyond it callers get an error
  std::chrono::milliseconds callTimeout{5000};   // per request; 0: no limit
  std::chrono::microseconds quickBudget{2000};   // quick attempts on I/O threads; 0: none
  // How long stop() waits for running calls (they are told to stop through their abort flags); a call that
  // runs on past it is left to end by itself, on a thread of its own.
  std::chrono::milliseconds stopWait{2000};
};

// The abort flag of one request. The watchdog raises it at the deadline; so may its connection's end.
class CallGuard {
 public:
  std::atomic<bool>& flag() { return flag_; }
  bool aborted() const { return flag_.load(std::memory_order_relaxed); }
  void abort() { flag_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

class Workers {
 public:
  explicit Workers(WorkerLimits limits = {});
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  const WorkerLimits& limits() const { return limits_; }

  // Queues job for a worker. Fails ("server busy") when maxQueued jobs already wait, or when no worker thread
  // could be started.
  Result<void> submit(std::function<void()> job);

  // Watches guard until the returned handle is dropped: its flag is raised once the time limit has passed, or
  // as soon as `cancel` (when given) reads true. Fails when the watchdog thread cannot be started.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : w_(o.w_), it_(o.it_) { o.w_ = nullptr; }
    Watch& operator=(Watch&& o) noexcept;
    ~Watch() { release(); }
    void release();

   private:
    friend class Workers;
    struct Entry;
    Workers* w_ = nullptr;
    std::list<std::shared_ptr<Entry>>::iterator it_;
  };
  Result<Watch> watch(std::shared_ptr<CallGuard> guard, std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

  // The error of a request stopped by its time limit: "execution aborted (timeout = 5s)".
  Error timeoutError() const;

  // The calling thread's quick attempt. start() arms its flag (raised by the watchdog once the budget has
  // passed, or by the call itself); finish() disarms it and tells whether the attempt held. Null from quick()
  // when no attempt is to be made (no budget, the thread ran over within the last second, no watchdog).
  class Quick {
   public:
    std::atomic<bool>& flag() { return flag_; }
    void start(int64_t budgetNs);
    bool finish();  // false: ran over (the thread makes no attempt for a second)

   private:
    friend class Workers;
    // The budget is the thread's processor time (a thread the machine preempts has not overrun), with a
    // bound in plain time ten times as long (a thread waiting on the disk holds up its connections too).
    std::atomic<int64_t> deadline_{0};  // steady-clock ns; 0: not armed
    std::atomic<int64_t> cpuStart_{0};  // the thread's processor time at start, ns
    std::atomic<int64_t> budgetNs_{0};
    clockid_t cpuClock_{};              // the owning thread's processor-time clock
    std::atomic<bool> flag_{false};
    int64_t coolUntil_ = 0;             // the owning thread only
    Workers* w_ = nullptr;
  };
  Quick* quick();

  // Stops the threads: queued jobs are dropped (their captures released), running calls are aborted (their
  // abort flags raised) and waited for until limits().stopWait has passed. False when some were still running
  // then: their threads are left to end by themselves.
  bool stop();

  size_t queued() const;

 private:
  // The queue, shared with the worker threads: a job may drop the last reference to what owns this object, so
  // the object can end on one of its own threads, which then finishes on its own.
  struct Queue {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::function<void()>> jobs;
    bool stopped = false;
    size_t live = 0;                    // threads that have not ended
    std::condition_variable_any ended;  // a thread has ended
  };
  Result<void> startLocked();
  Result<void> startWatchdogLocked();
  static void work(const std::shared_ptr<Queue>& q, std::stop_token st);
  void watchdog(std::stop_token st);

  WorkerLimits limits_;
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  std::vector<std::jthread> threads_;  // guarded by q_->mu

  void wakeForQuick();

  const uint64_t id_;  // tells this object's quick slots from another's in a thread's list
  std::mutex wmu_;
  std::condition_variable_any wcv_;
  std::list<std::shared_ptr<Watch::Entry>> watched_;
  std::vector<std::shared_ptr<Quick>> quick_;
  std::chrono::steady_clock::time_point lastWatch_;
  bool watchdogIdle_ = true;
  // Set by the watchdog when it has seen no quick attempt for a while and ticks slowly: the next attempt
  // wakes it (otherwise attempts cost it nothing).
  std::atomic<bool> watchdogSlow_{true};
  std::jthread watchdog_;
};

struct Workers::Watch::Entry {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<CallGuard> guard;
  std::shared_ptr<const std::atomic<bool>> cancel;
};

}  // namespace eth::rpc
