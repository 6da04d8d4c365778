#pragma once
// The descriptors taken by connections that the process accepts. Every listener of the process (the JSON-RPC
// endpoints, the key service, the peer listener) counts the connections it holds in one process-wide number,
// held against the descriptor limit less a reserve that stays free for the node's own work (databases, files,
// outgoing connections): a flood of connections on one port can never starve the other ports or the node.
//
// Accepting when the process is out of descriptors fails at once and leaves the connection in the backlog,
// so a listener that retried at once would spin; AcceptBackoff gives the growing wait before the next try.
#include <chrono>
#include <cstddef>

namespace eth::fd {

inline constexpr size_t kDefaultReserve = 1024;

// The connections the process may hold with `reserve` descriptors kept free: the limit less the reserve, but
// never fewer than min(64, limit / 4); SIZE_MAX when the limit is unknown or unlimited.
size_t budget(size_t reserve);

// Connections held now, by all listeners of the process together.
size_t held();
// Counts one more held connection when the process is below `budget` + `slack` (slack: connections already
// told to close, whose descriptors are as good as free); false when it is not.
bool tryTake(size_t budget, size_t slack = 0);
// Counts one more held connection whatever the budget (a listener that has checked room its own way).
void take();
void release();

// Whether an accept failed for want of descriptors or memory (an errno value).
bool outOfResources(int err);

// The wait before accepting again after such a failure: 10 ms, doubling up to 1 s; reset after an accept.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next();
  void reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

// Holds one counted connection and releases it when destroyed.
class Slot {
 public:
  Slot() = default;
  static Slot taken() {
    take();
    return Slot(true);
  }
  Slot(Slot&& o) noexcept : held_(o.held_) { o.held_ = false; }
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      reset();
      held_ = o.held_;
      o.held_ = false;
    }
    return *this;
  }
  ~Slot() { reset(); }
  void reset() {
    if (held_) release();
    held_ = false;
  }
  explicit operator bool() const { return held_; }

 private:
  explicit Slot(bool h) : held_(h) {}
  bool held_ = false;
};

}  // namespace eth::fd
