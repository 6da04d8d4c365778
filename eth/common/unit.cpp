#include "eth/common/unit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace eth {

namespace {
// The unit the calling thread runs, in one place: its guard (abort, deadline, side), whether the thread does the chain's own work, and the answer room of the call it runs.
struct Current {
  std::shared_ptr<CallGuard> unit;
  bool chain = false;
  size_t room = SIZE_MAX;
  int rooms = 0;  // UnitRoom scopes open on the thread
};
thread_local Current tCur;
thread_local WaitClock* tWaits = nullptr;

int64_t steadyNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int64_t WaitClock::waitedNs(int64_t nowNs) const noexcept {
  // Read while a wait ends, the ended one may be missed for a moment, never counted twice.
  const int64_t total = total_.load(std::memory_order_acquire);
  const int64_t since = since_.load(std::memory_order_acquire);
  return total + (since > 0 ? std::max<int64_t>(0, nowNs - since) : 0);
}

void WaitClock::begin(int64_t nowNs) noexcept { since_.store(std::max<int64_t>(1, nowNs), std::memory_order_release); }

void WaitClock::end(int64_t nowNs) noexcept {
  const int64_t since = since_.load(std::memory_order_relaxed);
  if (since == 0) return;
  total_.fetch_add(std::max<int64_t>(0, nowNs - since), std::memory_order_release);
  since_.store(0, std::memory_order_release);
}

CountWaits::CountWaits(WaitClock* clock) noexcept : before_(tWaits) { tWaits = clock; }

CountWaits::~CountWaits() { tWaits = before_; }

// A wait inside a wait (a predicate that waits) is counted once, by the outer one.
CountedWait::CountedWait() noexcept : clock_(std::exchange(tWaits, nullptr)) {
  if (clock_) clock_->begin(steadyNs());
}

CountedWait::~CountedWait() {
  if (!clock_) return;
  clock_->end(steadyNs());
  tWaits = clock_;
}

UnitScope::UnitScope(std::shared_ptr<CallGuard> unit) noexcept : unit_(std::move(tCur.unit)) {
  tCur.unit = std::move(unit);
}

std::shared_ptr<CallGuard> currentUnit() noexcept { return tCur.unit; }

UnitScope::~UnitScope() { tCur.unit = std::move(unit_); }

UnitCarrier::UnitCarrier() noexcept : unit_(tCur.unit), chain_(tCur.chain), room_(tCur.room) {}

void UnitCarrier::install() const noexcept {
  tCur.unit = unit_;
  tCur.chain = chain_;
  tCur.room = room_;
}

UnitCarrier::Scope::Scope(const UnitCarrier& c) noexcept { c.install(); }

UnitCarrier::Scope::~Scope() { before_.install(); }

StopUnit::StopUnit(std::initializer_list<std::stop_token> stops) : guard_(std::make_shared<CallGuard>()) {
  // The unit run so far: its stop token wakes this one too; a flag it raised without its token is read here.
  auto raiseOn = [this](const std::stop_token& t) {
    if (t.stop_possible()) raisers_.push_back(std::make_unique<std::stop_callback<Raise>>(t, Raise{guard_.get()}));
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

const std::atomic<bool>* unitAbortFlag() noexcept {
  return tCur.unit ? &tCur.unit->flag() : nullptr;
}

std::stop_token unitStopToken() noexcept { return tCur.unit ? tCur.unit->token() : std::stop_token(); }

std::chrono::steady_clock::time_point unitDeadline() noexcept {
  return tCur.unit ? tCur.unit->deadline() : std::chrono::steady_clock::time_point::max();
}

Side unitSide() noexcept {
  if (tCur.chain) return Side::Chain;
  return tCur.unit ? tCur.unit->side() : Side::Light;
}

ChainWork::ChainWork() noexcept : before_(tCur.chain) { tCur.chain = true; }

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
