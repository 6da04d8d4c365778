/*
 * Turns one stop deadline into waiting times for the parts being stopped. The deadline in force
 * sits in a thread-local slot that scopes swap in and out, or in a process-wide atomic that is set
 * once.
 */
#include "eth/common/stop_budget.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace eth {

namespace {
thread_local std::optional<StopBudget::Clock::time_point> tStop;
}  // namespace

StopBudget::Clock::duration StopBudget::left() const {
  return std::max(deadline_ - Clock::now(), Clock::duration::zero());
}

StopBudget::Clock::time_point StopBudget::share(double fraction) const {
  // One clock reading serves the whole computation: with 9 s left, a fraction of 1/3 gives now + 3
  // s. The clamp keeps the result between now and the deadline.
  const auto now = Clock::now();
  if (now >= deadline_) return now;
  return now + std::chrono::duration_cast<Clock::duration>((deadline_ - now) * std::clamp(fraction, 0.0, 1.0));
}

std::chrono::milliseconds StopBudget::shareMs(double fraction) const {
  // The clock is read again after share(), so the result falls slightly short, and a remainder
  // under 1 ms truncates to 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(share(fraction) - Clock::now());
}

namespace {
std::atomic<int64_t> gProcessStopNs{0};  // steady-clock ns of the process's stop deadline; 0: not stopping
}  // namespace

void StopBudget::beginProcessStop(Clock::time_point deadline) {
  int64_t none = 0;
  // Succeeds only while the value is 0, so racing callers settle on one deadline.
  gProcessStopNs.compare_exchange_strong(
      none, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

StopBudget StopBudget::current() {
  if (tStop) return StopBudget(*tStop);
  if (const int64_t ns = gProcessStopNs.load(); ns != 0) return StopBudget(Clock::time_point(std::chrono::nanoseconds(ns)));
  return StopBudget(Clock::now() + kStopBound);
}

// Keeps the outer scope's deadline so that scopes nest; destroy them in reverse order, on the
// thread that opened them.
StopBudget::Scope::Scope(const StopBudget& b) noexcept : before_(tStop) { tStop = b.deadline(); }

StopBudget::Scope::~Scope() { tStop = before_; }

}  // namespace eth
