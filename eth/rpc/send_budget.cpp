#include "eth/rpc/send_budget.hpp"

#include <malloc.h>

#include <chrono>

namespace eth::rpc {

namespace {

// Memory freed in large blocks stays with the allocator's heaps; once this much has been given back, the heaps
// are trimmed.
constexpr size_t kTrimAfter = 8 << 20;
constexpr int64_t kTrimEveryNs = 1'000'000'000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const std::shared_ptr<SendBudget>& SendBudget::process() {
  static const auto budget = std::make_shared<SendBudget>();
  return budget;
}

bool SendBudget::take(size_t n) {
  size_t cur = used_.load();
  const size_t lim = limit_.load();
  do {
    if (n > lim || cur > lim - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  return true;
}

void SendBudget::give(size_t n) {
  const bool drained = used_.fetch_sub(n) == n;
  if (freedSinceTrim_.fetch_add(n) + n < kTrimAfter) return;
  // At most once a second while clients come and go; at once when the last of what waited has gone.
  int64_t last = lastTrimNs_.load(), now = nowNs();
  if ((!drained && now - last < kTrimEveryNs) || !lastTrimNs_.compare_exchange_strong(last, now)) return;
  freedSinceTrim_.store(0);
  malloc_trim(0);
}

}  // namespace eth::rpc
