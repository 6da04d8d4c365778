#pragma once
// The worker pools of the export engine: a fixed number of threads taking tasks in submission order.
// Every pool of the engine has PoolSize() workers: half of MaxWorkerPool, at least 1.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vyn::analytics {

// The configured worker count (tenant.max_workers), default 10.
inline std::atomic<int> MaxWorkerPool{10};
inline int PoolSize() { return std::max(1, MaxWorkerPool.load() / 2); }

class WorkerPool {
 public:
  explicit WorkerPool(int workers = PoolSize());
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false (and the task is not run) once the pool is stopped.
  bool Submit(std::function<void()> task);
  // Takes no further tasks, runs those queued and joins the workers.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> workers_;
};

}  // namespace vyn::analytics
