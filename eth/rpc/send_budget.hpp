#pragma once
// What the process holds for clients that have not read it yet: HTTP answers over 64 KiB being written, and
// everything queued on WebSocket and IPC connections (answers and notifications), of every endpoint together.
// Past the budget a new large HTTP answer is refused with 503, and a WebSocket or IPC connection whose next
// message does not fit is dropped (a client that reads keeps next to nothing queued; those that do not hold
// the budget). Memory given back by the queues is returned to the system, so that it does not stay with the
// process once the clients have gone.
#include <atomic>
#include <cstddef>
#include <memory>

namespace eth::rpc {

class SendBudget {
 public:
  static constexpr size_t kDefaultLimit = 256 << 20;

  explicit SendBudget(size_t limit = kDefaultLimit) : limit_(limit) {}
  // The budget of the process, shared by the endpoints that are given none of their own.
  static const std::shared_ptr<SendBudget>& process();

  void setLimit(size_t bytes) { limit_.store(bytes); }
  size_t limit() const { return limit_.load(); }
  size_t used() const { return used_.load(); }

  // Counts n bytes; false (nothing counted) when that would pass the limit.
  bool take(size_t n);
  // Gives n bytes back. After large amounts, freed memory is handed back to the system (at most once a second,
  // and when nothing waits any more).
  void give(size_t n);

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> freedSinceTrim_{0};
  std::atomic<int64_t> lastTrimNs_{0};
};

}  // namespace eth::rpc
