#pragma once
// Periodic collection of process metrics from /proc into a registry: CPU time, resident memory, threads,
// open file descriptors and disk I/O.
#include <chrono>
#include <thread>

#include "eth/metrics/metrics.hpp"

namespace eth::metrics {

// One reading of the process's figures; fields are 0 where /proc does not offer them.
struct ProcessStats {
  double cpuSeconds = 0;        // user + system
  int64_t residentBytes = 0;
  int64_t virtualBytes = 0;
  int64_t threads = 0;
  int64_t openFiles = 0;
  int64_t diskReadBytes = 0;
  int64_t diskWriteBytes = 0;
};
ProcessStats readProcessStats();

// Writes one reading into the registry under "system/..." names (CPU load as a share of one core since the
// previous reading).
class ProcessCollector {
 public:
  explicit ProcessCollector(Registry& r = defaultRegistry());
  void collect();
  // Collects every interval on a task of its own until stop() or destruction.
  void start(std::chrono::milliseconds interval);
  void stop();
  ~ProcessCollector() { stop(); }

 private:
  Registry& reg_;
  std::jthread task_;
  std::chrono::steady_clock::time_point last_{};
  double lastCpu_ = 0;
};

}  // namespace eth::metrics
