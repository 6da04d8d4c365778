#pragma once
// A count of bytes the process holds for some purpose, of every holder together, against a limit that can be
// changed while it runs. Memory freed in small blocks stays with the allocator's heaps (one per thread that
// allocated), and with it with the process: once large amounts have been given back, the heaps' free pages are
// handed back to the system, at most once a second while holders come and go, at once when the last has gone.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace eth {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  void setLimit(size_t bytes) { limit_.store(bytes); }
  size_t limit() const { return limit_.load(); }
  size_t used() const { return used_.load(); }
  // The most that was counted at once since the start or the last resetPeak().
  size_t peak() const { return peak_.load(); }
  void resetPeak() { peak_.store(used_.load()); }

  // Counts n bytes; false (nothing counted) when that would pass the limit.
  bool take(size_t n);
  // Counts n bytes whatever the limit (an owner that has made room it will get back shortly).
  void add(size_t n);
  // Gives n bytes back.
  void give(size_t n);

 private:
  static constexpr size_t kTrimAfter = 8 << 20;
  static constexpr int64_t kTrimEveryNs = 1'000'000'000;

  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> freedSinceTrim_{0};
  std::atomic<int64_t> lastTrimNs_{0};
};

}  // namespace eth
