#pragma once
// The steady clock as a count of nanoseconds: the form in which times are kept in atomics and compared across
// threads (the wait clock, the timer's processor-time bounds, connection idle marks, the miner's budgets).
#include <chrono>
#include <cstdint>

namespace eth {

inline int64_t steadyNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace eth
