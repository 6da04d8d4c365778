#include "eth/common/unit.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "eth/common/steady_ns.hpp"

namespace eth {

namespace {
thread_local UnitContext tCur;

int64_t clockNs(clockid_t clock) noexcept {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The calling thread's processor time, read from the kernel at most once per kFreshNs of steady time. Reading a
// thread's processor clock is a system call, and a run of a light request begins and ends every few tens of
// microseconds under load; between two readings the thread cannot have spent more processor time than the steady
// time gone by, so the last reading bounds what it is now from below (cpuNsAtMost) and, with that time added, from
// above (cpuNsAtLeast). A run counted from a bound below to a bound above is counted at most 2 * kFreshNs over
// what it spent: never under, so no budget of processor time is exceeded for it.
constexpr int64_t kFreshNs = 200'000;
struct ThreadCpu {
  bool ready = false;  // the thread has a processor-time clock
  clockid_t clock{};
  int64_t cpuNs = 0;   // its last reading
  int64_t atNs = 0;    // the steady time of that reading
  bool read() noexcept {
    if (!ready) {
      if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return false;
      ready = true;
    }
    cpuNs = clockNs(clock);
    atNs = steadyNs();
    return true;
  }
  // A value at most the thread's processor time now.
  bool atMost(int64_t& out) noexcept {
    if (!ready || steadyNs() - atNs >= kFreshNs) {
      if (!read()) return false;
    }
    out = cpuNs;
    return true;
  }
  // A value at least the thread's processor time now.
  bool atLeast(int64_t& out) noexcept {
    const int64_t now = steadyNs();
    if (ready && now - atNs < kFreshNs) {
      out = cpuNs + (now - atNs);
      return true;
    }
    if (!read()) return false;
    out = cpuNs;
    return true;
  }
};
thread_local ThreadCpu tCpu;
}  // namespace

bool pollAbort(const std::atomic<bool>* abort) noexcept {
  if (tCur.turn && __builtin_expect(tCur.turn->asked().load(std::memory_order_relaxed), 0)) tCur.turn->await();
  return abort && abort->load(std::memory_order_relaxed);
}

bool unitAborted() noexcept { return pollAbort(unitAbortFlag()); }

bool unitAbortedNoWait() noexcept { return tCur.unit && tCur.unit->aborted(); }

const std::atomic<bool>& turnAsked() noexcept {
  static constinit std::atomic<bool> kNever{false};
  return tCur.turn ? tCur.turn->asked() : kNever;
}

void awaitTurn() noexcept {
  if (tCur.turn) tCur.turn->await();
}

int64_t CpuClock::spentNs() const noexcept {
  std::lock_guard lk(mu_);
  int64_t total = ended_;
  for (const auto& r : running_) total += std::max<int64_t>(0, clockNs(r.clock) - r.fromNs);
  return total;
}

bool CpuClock::begin() noexcept {
  int64_t now = 0;
  if (!tCpu.atMost(now)) return false;
  std::lock_guard lk(mu_);
  running_.push_back({tCpu.clock, now});
  return true;
}

void CpuClock::end() noexcept {
  int64_t now = 0;
  if (!tCpu.atLeast(now)) return;
  const clockid_t clock = tCpu.clock;
  std::lock_guard lk(mu_);
  for (auto it = running_.begin(); it != running_.end(); ++it)
    if (it->clock == clock) {
      ended_ += std::max<int64_t>(0, now - it->fromNs);
      running_.erase(it);
      return;
    }
}

CpuClockScope::CpuClockScope(std::shared_ptr<CpuClock> clock) noexcept : before_(std::exchange(tCur.cpu, std::move(clock))) {
  counting_ = tCur.cpu && tCur.cpu->begin();
}

CpuClockScope::~CpuClockScope() {
  if (counting_) tCur.cpu->end();
  tCur.cpu = std::move(before_);
}

std::shared_ptr<CpuClock> unitCpuClock() noexcept { return tCur.cpu; }

TurnScope::TurnScope(std::shared_ptr<Turn> turn) noexcept : before_(std::exchange(tCur.turn, std::move(turn))) {}

TurnScope::~TurnScope() { tCur.turn = std::move(before_); }

int64_t WaitClock::waitedNs(int64_t nowNs) const noexcept {
  std::lock_guard lk(mu_);
  return total_ + (waiting_ > 0 ? std::max<int64_t>(0, nowNs - since_) : 0);
}

void WaitClock::begin(int64_t nowNs) noexcept {
  {
    std::lock_guard lk(mu_);
    if (waiting_++ == 0) since_ = nowNs;
  }
  if (atWait_ && !atWait_->aborted()) atWait_->abort();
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
  if (unitAbortedNoWait()) guard_->abort();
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
  if (unitAbortedNoWait()) return Wait::Aborted;
  if (waitInUnit(cv_, lk, deadline, [&] { return !held_; })) {
    held_ = true;
    return Wait::Locked;
  }
  return unitAbortedNoWait() ? Wait::Aborted : Wait::TimedOut;
}

}  // namespace eth
