/*
 * Runs tasks on a fixed set of threads fed from one queue. Submit appends under the mutex and
 * wakes a worker, and the workers loop in run, taking tasks from the front. Stop raises the flag
 * under the same mutex, wakes every worker and joins them once the queue is empty.
 */
#include "src/analytics/workpool.hpp"

namespace vyn::analytics {

WorkerPool::WorkerPool(int workers) {
  workers_.reserve(static_cast<size_t>(std::max(1, workers)));
  for (int i = 0; i < std::max(1, workers); ++i) workers_.emplace_back([this] { run(); });
}

bool WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lk(mu_);
    // The exchange lets only the first call go on to join; later calls return at once.
    if (stopped_.exchange(true)) return;
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      // Tested on the queue and not on the flag, so tasks accepted before the stop still run.
      if (queue_.empty()) return;  // stopped and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, so other workers can take tasks and a task may itself call
    // Submit.
    task();
  }
}

}  // namespace vyn::analytics
