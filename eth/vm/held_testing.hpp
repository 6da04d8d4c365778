#pragma once
// For tests: a precompiled contract that waits as one calling another process does, until the test releases
// it or the flag it is given rises (when that is the flag of the unit that runs it, the unit's stop token
// wakes the wait at once, as it wakes an outgoing request). Released, it answers one byte; stopped, it ends
// with ErrorKind::Stopped; after 60 s it fails as the machine would (no answer). On the thread that made it
// (the test's own, making its blocks) it answers at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "eth/common/deadline_timer.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::vm::testing {

class HeldPrecompile final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView input) const override {
    static const std::atomic<bool> kNever{false};
    return RunWithAbort(input, kNever);
  }
  Result<Bytes> RunWithAbort(BytesView, const std::atomic<bool>& abort) const override {
    if (std::this_thread::get_id() == maker_) return Bytes{1};
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    // As an outgoing request: woken by the unit's stop token when the flag given is the unit's, else it reads
    // the flag.
    const std::stop_token token = &abort == unitAbortFlag() ? unitStopToken() : std::stop_token();
    const bool ended = cv_.wait_until(lk, token, std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                      [&] { return released_ || abort.load(std::memory_order_relaxed); });
    --waiting_;
    if (released_) return Bytes{1};
    if (ended || token.stop_requested()) return fail(ErrorKind::Stopped, "held call stopped");
    return fail(ErrorKind::MachineFault, "held call: no answer");
  }
  // Whether a run waits, before the deadline.
  bool awaitWaiting(std::chrono::seconds deadline = std::chrono::seconds(60)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, deadline, [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::thread::id maker_ = std::this_thread::get_id();
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable int waiting_ = 0;
  bool released_ = false;
};

}  // namespace eth::vm::testing
