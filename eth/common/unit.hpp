#pragma once
// The unit of work the calling thread runs, for whom and until when: its abort (a flag that loops read and a
// stop token that waits wake on), its deadline and the side of the workers it runs on (eth::CallGuard); the
// thread's one context of it (the guard, the chain-work mark, the answer room, the clocks of its waits and of
// its processor time, its turn of the heavy side's share) and the scopes that set a part of it (UnitScope,
// StopUnit, ChainWork, UnitRoom, WaitClockScope, CpuClockScope, TurnScope) or take it whole to another thread
// (UnitCarrier); the one poll of its abort (unitAborted); and the waits that end with it (waitInUnit,
// UnitMutex). Work nested in a unit reads it here; nothing passes an abort by hand. The policy these serve (deadlines, sides, the light bound) is the
// runtime's: eth/rpc/runtime.hpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ctime>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace eth {

// The side of the workers a unit runs on: the node's own chain work, a light call or a heavy one (what decides
// it: eth/rpc/runtime.hpp).
enum class Side : uint8_t { Light, Heavy, Chain };

// The abort of one unit of work: a flag that loops read, and a stop token that waits wake on. The timer raises
// it at the deadline; so may its connection's end and the stop of the workers. Raise it with abort() (a store
// into flag() is seen by loops but wakes no wait), or on a stop token with a std::stop_callback<Raise>; the first
// raise's cause is kept, so that the answer names it.
class CallGuard {
 public:
  enum class Cause : uint8_t { None, Deadline, Stop, Other };
  // Raises the guard when called: what a stop token calls back to raise it when it stops.
  struct Raise {
    CallGuard* guard;
    void operator()() const noexcept { guard->abort(); }
  };
  std::atomic<bool>& flag() { return flag_; }
  bool aborted() const { return flag_.load(std::memory_order_relaxed); }
  void abort(Cause cause = Cause::Other) {
    auto none = Cause::None;
    cause_.compare_exchange_strong(none, cause, std::memory_order_relaxed);
    flag_.store(true, std::memory_order_relaxed);
    stop_.request_stop();
  }
  // Why it was raised first (None while it is not, or when only its flag was set).
  Cause cause() const { return cause_.load(std::memory_order_relaxed); }
  std::stop_token token() const { return stop_.get_token(); }
  // When the timer raises it (the earliest deadline it is watched for; max while none).
  std::chrono::steady_clock::time_point deadline() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline_.load(std::memory_order_relaxed)));
  }
  Side side() const { return side_.load(std::memory_order_relaxed); }
  void setSide(Side s) { side_.store(s, std::memory_order_relaxed); }
  // How deep in outside calls of the process's own units it was made (0: a client's own call; 1: made by an
  // outside call of a client's call; ...), set as it begins.
  uint8_t nested() const { return nested_.load(std::memory_order_relaxed); }
  void setNested(uint8_t n) { nested_.store(n, std::memory_order_relaxed); }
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
  std::atomic<uint8_t> nested_{0};
  std::atomic<Cause> cause_{Cause::None};
};

// The time the work of a unit has spent waiting (in waitInUnit, UnitMutex and the other counted waits, which
// use no processor) while the clock is set for its threads (WaitClockScope, carried to the threads that do work
// for it): the runtime reads it for its light bound. Waits that overlap (the unit's thread waiting for work
// nested in it, which waits too) count once. Written by the unit's threads, read by any.
class WaitClock {
 public:
  // `lend`: lends the worker's place for a wait (a worker's light role handed over), true once it holds none;
  // null: no place to lend. `atWait`: raised as any wait begins (a request run on a thread that serves
  // connections, which never waits there).
  explicit WaitClock(std::function<bool()> lend = nullptr, std::shared_ptr<CallGuard> atWait = nullptr) noexcept
      : lend_(std::move(lend)), atWait_(std::move(atWait)) {}
  int64_t waitedNs(int64_t nowNs) const noexcept;  // steady-clock nanoseconds
  void begin(int64_t nowNs) noexcept;
  void end(int64_t nowNs) noexcept;
  // Lends the place at once for a wait that is known to be long before it begins (waitInTurnAhead): true when
  // the thread holds no place after it (lent now or before, or none to lend), false when it could not be lent.
  bool lendForWait() noexcept;

 private:
  mutable std::mutex mu_;
  int waiting_ = 0;    // waits going on
  int64_t since_ = 0;  // the first of them began then
  int64_t total_ = 0;  // the time some wait went on, before since_
  std::function<bool()> lend_;
  std::shared_ptr<CallGuard> atWait_;
};
// The calling thread is about to wait its turn behind others' work (every place it needs is held): a wait that
// may well last. Its runtime is told now, before the wait passes any bound (what it does then:
// eth/rpc/runtime.hpp). False when the thread holds a light worker's place that could not be lent (as many
// workers as may be are lent already): the caller must not wait then, or it holds a light worker for its whole
// wait. True when it holds none (lent, or no place to lend: not a light worker, or within a wait).
[[nodiscard]] bool waitInTurnAhead() noexcept;

// The processor time the work of a unit spends on the threads that run it, while the clock is set for them
// (CpuClockScope, carried to a continuation of the work on a larger stack): the runtime reads it for its light
// bound. A thread counts from when it is set to when it is put back, never less than it spent and at most a few
// tenths of a millisecond more (unit.cpp: its clock is read once per such span). Written by the unit's threads, read
// by any.
class CpuClock {
 public:
  CpuClock() noexcept = default;
  int64_t spentNs() const noexcept;
  // Counts the calling thread's processor time from now until end() (false: the thread has no such clock).
  bool begin() noexcept;
  void end() noexcept;

 private:
  struct Running {
    clockid_t clock;
    int64_t fromNs;
  };
  mutable std::mutex mu_;
  std::vector<Running> running_;
  int64_t ended_ = 0;  // the time of the threads that have ended
};

// The turn of the heavy side's share of the processor that a unit's work takes past the processor bound
// (eth/rpc/runtime.hpp). The runtime that runs the unit asks for it from another thread (raises asked()); the
// unit's work waits for it at the next point where it polls its abort (unitAborted), on whichever thread that
// work goes on, in the way the runtime set (await(), which lowers the flag). It is carried with the unit
// (UnitContext, UnitCarrier): a continuation on a larger stack takes the same turn. Work never asked never waits.
class Turn {
 public:
  virtual ~Turn() = default;
  std::atomic<bool>& asked() noexcept { return asked_; }
  // Waits until the work has its turn or its unit ends; lowers asked().
  virtual void await() noexcept = 0;

 private:
  std::atomic<bool> asked_{false};
};

// The thread's one context of the unit it runs: the unit's guard (abort, deadline, side), whether the thread
// does the chain's own work, the room the answer of its call may take, the clocks its waits and its processor
// time count on, and its turn of the heavy side's share. Each
// scope below sets its part for its lifetime and puts back what was there; UnitCarrier takes it whole to
// another thread.
struct UnitContext {
  std::shared_ptr<CallGuard> unit;
  bool chain = false;
  size_t room = SIZE_MAX;
  int rooms = 0;  // UnitRoom scopes open
  std::shared_ptr<WaitClock> waits;
  std::shared_ptr<CpuClock> cpu;
  std::shared_ptr<Turn> turn;
};

// The unit the calling thread runs: the one carrier of a unit's abort for the work nested in it (a wait, an
// in-process chain call, an outgoing request). The runtime opens it where it runs a unit's work; nothing below
// passes the abort by hand. Scopes nest (the inner unit counts).
class UnitScope {
 public:
  explicit UnitScope(std::shared_ptr<CallGuard> unit) noexcept;
  ~UnitScope();
  UnitScope(const UnitScope&) = delete;
  UnitScope& operator=(const UnitScope&) = delete;

 private:
  std::shared_ptr<CallGuard> before_;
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
  std::shared_ptr<CallGuard> guard_;
  std::vector<std::unique_ptr<std::stop_callback<CallGuard::Raise>>> raisers_;
  std::optional<UnitScope> scope_;
};

// The calling thread's UnitContext whole, taken to a thread that does work for the unit while the caller waits
// (a continuation on a larger stack, eth/common/stack.hpp; nested work, eth/rpc/workers.hpp). A scope of it
// opened there makes that thread run as the caller does, its waits counted on the caller's wait clock.
class UnitCarrier {
 public:
  UnitCarrier() noexcept;  // the calling thread's
  class Scope;

 private:
  UnitContext context_;
};

class UnitCarrier::Scope {
 public:
  explicit Scope(const UnitCarrier& carried) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  UnitContext before_;  // the thread's own, put back at the end
};

// The unit the calling thread runs (null outside one): work handed to another thread opens it there.
std::shared_ptr<CallGuard> currentUnit() noexcept;

// The current unit's abort flag (null outside a unit) and its stop token (one that never stops outside a unit).
const std::atomic<bool>* unitAbortFlag() noexcept;
// The one poll of a unit's abort, which is also its turn point: where the unit's turn was asked for it first
// waits for it (Turn), then tells whether the unit was aborted. Every loop that may run long calls it between
// its steps; work handed its unit's flag (the machine, a precompiled contract's rounds) polls with pollAbort,
// the same poll. A place that holds a lock calls unitAbortedNoWait instead: waiting for a turn there would hold
// the lock for others.
bool unitAborted() noexcept;
bool pollAbort(const std::atomic<bool>* abort) noexcept;
// Whether the current unit was aborted, never waiting for its turn: for a place that holds a lock.
bool unitAbortedNoWait() noexcept;
// The parts of the poll for the machine, which reads them inline at its poll points: the flag its turn is asked
// by (one never raised outside a turn; read once per frame, it stays the unit's), and the wait for it.
const std::atomic<bool>& turnAsked() noexcept;
void awaitTurn() noexcept;
std::stop_token unitStopToken() noexcept;
// The current unit's deadline (max outside a unit): work nested in it that must name a time limit of its own (a
// request to another process) takes the sooner of its own and this.
std::chrono::steady_clock::time_point unitDeadline() noexcept;

// The side the calling thread's work is on: the chain's under a ChainWork mark, else its unit's (a light call
// outside one).
Side unitSide() noexcept;

// Marks the work of the calling thread as the node's own chain work (building a block to seal, importing a
// block) for its lifetime, whatever unit it runs: capacity that the chain's work needs is counted apart from
// outside callers' (eth/common/chain_work.hpp).
//
//   { eth::ChainWork mark; ... run the block's transactions ... }   // on the thread that runs them
//   if (eth::onChainWork()) ...                                       // below, on the same thread
class ChainWork {
 public:
  ChainWork() noexcept;
  ~ChainWork();
  ChainWork(const ChainWork&) = delete;
  ChainWork& operator=(const ChainWork&) = delete;

 private:
  bool before_;
};
inline bool onChainWork() noexcept { return unitSide() == Side::Chain; }

// The room the answer of the call the thread runs may take (SIZE_MAX outside one): opened by the server around
// each call (a batch's item has what its batch has left), so that an in-process call made inside one has no
// more than the call that made it. It lives here alone: builders of large answers read it as they go.
class UnitRoom {
 public:
  explicit UnitRoom(size_t room) noexcept;
  ~UnitRoom();
  UnitRoom(const UnitRoom&) = delete;
  UnitRoom& operator=(const UnitRoom&) = delete;

 private:
  size_t before_;
};
size_t unitAnswerRoom() noexcept;
// The call's answer did not fit: no room is left until the innermost UnitRoom of the thread ends (a batch
// learns from it that the rest of its calls are not run). Nothing outside a UnitRoom.
void useUpAnswerRoom() noexcept;

// Sets the calling thread's processor-time clock for the scope's lifetime (the one before it back after); it
// counts the thread's processor time while set.
class CpuClockScope {
 public:
  explicit CpuClockScope(std::shared_ptr<CpuClock> clock) noexcept;
  ~CpuClockScope();
  CpuClockScope(const CpuClockScope&) = delete;
  CpuClockScope& operator=(const CpuClockScope&) = delete;

 private:
  std::shared_ptr<CpuClock> before_;
  bool counting_ = false;
};
// Sets the calling thread's turn for the scope's lifetime (the one before it back after).
class TurnScope {
 public:
  explicit TurnScope(std::shared_ptr<Turn> turn) noexcept;
  ~TurnScope();
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;

 private:
  std::shared_ptr<Turn> before_;
};
// The calling thread's processor-time clock (null when none is set).
std::shared_ptr<CpuClock> unitCpuClock() noexcept;

// Sets the calling thread's wait clock for the scope's lifetime (the one before it back after).
class WaitClockScope {
 public:
  explicit WaitClockScope(std::shared_ptr<WaitClock> clock) noexcept;
  ~WaitClockScope();
  WaitClockScope(const WaitClockScope&) = delete;
  WaitClockScope& operator=(const WaitClockScope&) = delete;

 private:
  std::shared_ptr<WaitClock> before_;
};
// One wait of the calling thread, on its wait clock if it has one.
class CountedWait {
 public:
  CountedWait() noexcept;
  ~CountedWait();
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;

 private:
  std::shared_ptr<WaitClock> clock_;
};

// Raises the current unit's abort for its deadline when the deadline has passed and the timer has not raised it
// yet: work that ends on its own clock at the deadline (a wait, a transfer) then answers the deadline as its
// cause, never a bare abort. Nothing outside a unit or before its deadline.
void raiseUnitPastDeadline() noexcept;
void raisePastDeadline(CallGuard& unit) noexcept;

// Waits on cv (lk held) until pred holds, the deadline passes, the current unit is aborted, or `also` is
// stopped; each of them wakes it at once (no polling). True when pred held. The time it waits counts on the
// thread's wait clock.
template <class Lock, class Pred>
bool waitInUnit(std::condition_variable_any& cv, Lock& lk, std::chrono::steady_clock::time_point deadline, Pred pred,
                std::stop_token also = {}) {
  if (pred()) return true;
  CallGuard joint;  // raised by either
  std::optional<std::stop_callback<CallGuard::Raise>> byUnit, byAlso;
  if (auto t = unitStopToken(); t.stop_possible()) byUnit.emplace(t, CallGuard::Raise{&joint});
  if (also.stop_possible()) byAlso.emplace(also, CallGuard::Raise{&joint});
  if (unitAbortedNoWait()) return pred();  // lk is held: no turn is waited for here
  CountedWait counted;
  if (cv.wait_until(lk, joint.token(), deadline, pred)) return true;
  raiseUnitPastDeadline();
  return false;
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

}  // namespace eth
