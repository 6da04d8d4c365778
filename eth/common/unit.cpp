#include "eth/common/unit.hpp"

namespace eth {

namespace {
thread_local std::shared_ptr<CallGuard> tUnit;
thread_local std::atomic<bool>* tQuick = nullptr;
}  // namespace

UnitScope::UnitScope(std::shared_ptr<CallGuard> unit) noexcept : unit_(std::move(tUnit)), quick_(tQuick) {
  tUnit = std::move(unit);
  tQuick = nullptr;
}

UnitScope::UnitScope(std::atomic<bool>& quickFlag) noexcept : unit_(std::move(tUnit)), quick_(tQuick) {
  tQuick = &quickFlag;
}

std::shared_ptr<CallGuard> currentUnit() noexcept { return tQuick ? nullptr : tUnit; }

UnitScope::~UnitScope() {
  tUnit = std::move(unit_);
  tQuick = quick_;
}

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
  if (tQuick) return tQuick;
  return tUnit ? &tUnit->flag() : nullptr;
}

std::stop_token unitStopToken() noexcept { return tUnit && !tQuick ? tUnit->token() : std::stop_token(); }

std::chrono::steady_clock::time_point unitDeadline() noexcept {
  return tUnit && !tQuick ? tUnit->deadline() : std::chrono::steady_clock::time_point::max();
}

bool inQuickAttempt() noexcept { return tQuick != nullptr; }

bool giveUpQuickAttempt() noexcept {
  if (!tQuick) return false;
  tQuick->store(true, std::memory_order_relaxed);
  return true;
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
