#pragma once
// A failure that repeats (a task retried every round while what it needs stays broken) is told once for the
// period it lasts, and its end once: the owner asks begin() on each failure and logs only when it answers true
// (the first failure since the last success), and end() on each success, logging the recovery only when it
// answers true (the first success after a failure). Safe to call from any thread.
#include <atomic>

namespace eth {

class FailurePeriod {
 public:
  // A failure: whether it begins a period.
  bool begin() { return !failing_.exchange(true); }
  // A success: whether it ends a period.
  bool end() { return failing_.exchange(false); }
  // Whether a period is under way.
  bool on() const { return failing_.load(); }
  // Forgets the period without telling its end: the next failure begins a new one.
  void reset() { failing_.store(false); }

 private:
  std::atomic<bool> failing_{false};
};

}  // namespace eth
