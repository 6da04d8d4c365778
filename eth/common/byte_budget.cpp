/*
 * Keeps the byte count and its peak with atomics instead of a lock, and returns freed heap pages
 * to the system in give.
 */
#include "eth/common/byte_budget.hpp"

#include <malloc.h>

#include "eth/common/steady_ns.hpp"

namespace eth {

bool ByteBudget::take(size_t n) {
  size_t cur = used_.load();
  const size_t lim = limit_.load();
  do {
    // Compares with lim - n so that no sum can wrap: with a limit of 100 and 90 used, 20 is
    // refused as 90 > 80. A failed exchange reloads cur and tests again.
    if (n > lim || cur > lim - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  for (size_t now = cur + n, top = peak_.load(); now > top && !peak_.compare_exchange_weak(top, now);) {
  }
  return true;
}

void ByteBudget::add(size_t n) {
  const size_t now = used_.fetch_add(n) + n;
  for (size_t top = peak_.load(); now > top && !peak_.compare_exchange_weak(top, now);) {
  }
}

void ByteBudget::give(size_t n) {
  const bool drained = used_.fetch_sub(n) == n;
  if (freedSinceTrim_.fetch_add(n) + n < kTrimAfter) return;
  const int64_t now = steadyNs();
  int64_t last = lastTrimNs_.load();
  // The exchange lets one of several threads that read the same stamp do the trim.
  if ((!drained && now - last < kTrimEveryNs) || !lastTrimNs_.compare_exchange_strong(last, now)) return;
  freedSinceTrim_.store(0);
  malloc_trim(0);
}

}  // namespace eth
