/*
 * Keeps one atomic count for the whole process and touches no descriptor itself, so each
 * successful take needs exactly one release.
 */
#include "eth/common/fd_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace eth::fd {

namespace {

std::atomic<size_t> gHeld{0};

}  // namespace

size_t budget(size_t reserve) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t lim = size_t(rl.rlim_cur);
  size_t b = lim > reserve ? lim - reserve : 0;
  // Limit 1100, reserve 1024: max(76, 64) gives 76. Limit 100: max(0, 25) gives 25.
  return std::max(b, std::min<size_t>(64, lim / 4));
}

size_t held() { return gHeld.load(); }

bool tryTake(size_t budget, size_t slack) {
  size_t cur = gHeld.load();
  // Saturates, since a wrapped sum would turn an unlimited budget into a tiny cap.
  size_t cap = budget > SIZE_MAX - slack ? SIZE_MAX : budget + slack;
  // A failed exchange reloads cur, so the cap is tested again before each try.
  while (cur < cap)
    if (gHeld.compare_exchange_weak(cur, cur + 1)) return true;
  return false;
}

void take() { ++gHeld; }
void release() { --gHeld; }

bool outOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

std::chrono::milliseconds AcceptBackoff::next() {
  // From zero the clamp lifts the first wait to 10 ms.
  delay_ = std::clamp(delay_ * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  return delay_;
}

}  // namespace eth::fd
