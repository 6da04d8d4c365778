/*
 * Numbers threads from one atomic counter; relaxed order is enough, since the add alone makes the
 * values distinct.
 */
#include "src/util/syncutil/task_id.hpp"

#include <atomic>

namespace vyn::util::syncutil {

int64_t TaskID() {
  static std::atomic<int64_t> next{1};
  thread_local const int64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace vyn::util::syncutil
