#include "eth/common/unit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "eth/common/steady_ns.hpp"

namespace eth {

namespace {
thread_local UnitContext tCur;
}  // namespace

constinit thread_local std::atomic<bool> tTurnAsked{false};

namespace {
thread_local TurnWaiter tTurnWaiter;
}  // namespace

TurnWaiter setTurnWaiter(TurnWaiter w) noexcept { return std::exchange(tTurnWaiter, w); }

void awaitTurn() noexcept {
  if (tTurnWaiter.wait) tTurnWaiter.wait(tTurnWaiter.ctx);
  else tTurnAsked.store(false, std::memory_order_relaxed);
}

int64_t WaitClock::waitedNs(int64_t nowNs) const noexcept {
  std::lock_guard lk(mu_);
  return total_ + (waiting_ > 0 ? std::max<int64_t>(0, nowNs - since_) : 0);
}

void WaitClock::begin(int64_t nowNs) noexcept {
  std::lock_guard lk(mu_);
  if (waiting_++ == 0) since_ = nowNs;
}

void WaitClock::end(int64_t nowNs) noexcept {
  std::lock_guard lk(mu_);
  if (waiting_ == 0) return;
  if (--waiting_ == 0) total_ += std::max<int64_t>(0, nowNs - since_);
}

bool WaitClock::lendForWait() noexcept {
  if (!lend_) return true;
  try {
    return lend_();
  } catch (...) {
    return false;  // not lent: the place is still held
  }
}

bool waitInTurnAhead() noexcept { return tCur.waits ? tCur.waits->lendForWait() : true; }

WaitClockScope::WaitClockScope(std::shared_ptr<WaitClock> clock) noexcept
    : before_(std::exchange(tCur.waits, std::move(clock))) {}

WaitClockScope::~WaitClockScope() { tCur.waits = std::move(before_); }

// A wait inside a wait on the same thread (a predicate that waits) is counted once, by the outer one.
CountedWait::CountedWait() noexcept : clock_(std::exchange(tCur.waits, nullptr)) {
  if (clock_) clock_->begin(steadyNs());
}

CountedWait::~CountedWait() {
  if (!clock_) return;
  clock_->end(steadyNs());
  tCur.waits = std::move(clock_);
}

UnitScope::UnitScope(std::shared_ptr<CallGuard> unit) noexcept : before_(std::exchange(tCur.unit, std::move(unit))) {}

UnitScope::~UnitScope() { tCur.unit = std::move(before_); }

UnitCarrier::UnitCarrier() noexcept : context_(tCur) {}

UnitCarrier::Scope::Scope(const UnitCarrier& c) noexcept : before_(std::exchange(tCur, c.context_)) {}

UnitCarrier::Scope::~Scope() { tCur = std::move(before_); }

StopUnit::StopUnit(std::initializer_list<std::stop_token> stops) : guard_(std::make_shared<CallGuard>()) {
  // The unit run so far: its stop token wakes this one too; a flag it raised without its token is read here.
  auto raiseOn = [this](const std::stop_token& t) {
    if (t.stop_possible())
      raisers_.push_back(std::make_unique<std::stop_callback<CallGuard::Raise>>(t, CallGuard::Raise{guard_.get()}));
  };
  raiseOn(unitStopToken());
  if (unitAborted()) guard_->abort();
  for (const auto& t : stops) raiseOn(t);
  scope_.emplace(guard_);
}

StopUnit::~StopUnit() {
  scope_.reset();
  raisers_.clear();  // no stop raises this unit once it is gone
}

std::shared_ptr<CallGuard> currentUnit() noexcept { return tCur.unit; }

void raisePastDeadline(CallGuard& unit) noexcept {
  if (!unit.aborted() && std::chrono::steady_clock::now() >= unit.deadline()) unit.abort(CallGuard::Cause::Deadline);
}

void raiseUnitPastDeadline() noexcept {
  if (tCur.unit) raisePastDeadline(*tCur.unit);
}

const std::atomic<bool>* unitAbortFlag() noexcept { return tCur.unit ? &tCur.unit->flag() : nullptr; }

std::stop_token unitStopToken() noexcept { return tCur.unit ? tCur.unit->token() : std::stop_token(); }

std::chrono::steady_clock::time_point unitDeadline() noexcept {
  return tCur.unit ? tCur.unit->deadline() : std::chrono::steady_clock::time_point::max();
}

Side unitSide() noexcept {
  if (tCur.chain) return Side::Chain;
  return tCur.unit ? tCur.unit->side() : Side::Light;
}

ChainWork::ChainWork() noexcept : before_(std::exchange(tCur.chain, true)) {}

ChainWork::~ChainWork() { tCur.chain = before_; }

UnitRoom::UnitRoom(size_t room) noexcept : before_(tCur.room) {
  tCur.room = std::min(room, tCur.room);
  ++tCur.rooms;
}

UnitRoom::~UnitRoom() {
  tCur.room = before_;
  --tCur.rooms;
}

size_t unitAnswerRoom() noexcept { return tCur.room; }

void useUpAnswerRoom() noexcept {
  if (tCur.rooms > 0) tCur.room = 0;  // never past the scope that ends it
}

void UnitMutex::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_; });
  held_ = true;
}

bool UnitMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void UnitMutex::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

UnitMutex::Wait UnitMutex::lockUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (unitAborted()) return Wait::Aborted;
  if (waitInUnit(cv_, lk, deadline, [&] { return !held_; })) {
    held_ = true;
    return Wait::Locked;
  }
  return unitAborted() ? Wait::Aborted : Wait::TimedOut;
}

}  // namespace eth
