#pragma once
// For test programs: a precompiled contract that holds every call until the test opens it or the abort flag of
// the call's unit rises (30 s at most), so a transaction is as slow as the test wants without a timing guess.
// It counts the calls that entered and those still inside.
//
//   vm::registerPrecompile(vm::PrecompileSet::Istanbul, kGateAddress, std::make_shared<vm::testing::GateContract>());
//   ASSERT_TRUE(vm::testing::gGate->waitInside(1));
//   vm::testing::gGate->setOpen();
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "eth/common/unit.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::vm::testing {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0, inside = 0;
  void setOpen() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  int insideNow() {
    std::lock_guard l(mu);
    return inside;
  }
  bool isOpen() {
    std::lock_guard l(mu);
    return open;
  }
  // Waits (with a deadline) until pred holds under the lock.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return pred(*this); });
  }
  bool waitInside(int n) {
    return waitFor([n](const Gate& g) { return g.inside == n; });
  }
};

// The gate the contract holds its calls at; a test may put a fresh one here.
inline std::shared_ptr<Gate> gGate = std::make_shared<Gate>();

class GateContract final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    const std::atomic<bool>* abort = unitAbortFlag();
    auto g = gGate;
    std::unique_lock l(g->mu);
    ++g->entered;
    ++g->inside;
    g->cv.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g->open && !(abort && abort->load(std::memory_order_relaxed)) && std::chrono::steady_clock::now() < until)
      g->cv.wait_for(l, std::chrono::milliseconds(1));
    --g->inside;
    g->cv.notify_all();
    if (!g->open) return fail(ErrorKind::Stopped, "stopped");
    return Bytes{};
  }
};

}  // namespace eth::vm::testing
