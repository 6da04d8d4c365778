#include "eth/common/stack.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdint>
#include <exception>

#include "eth/common/unit.hpp"

namespace eth {

namespace {

constexpr size_t kLargeStack = size_t(256) << 20;
thread_local uintptr_t tlsStackLow = 0;

}  // namespace

bool stackLow(size_t reserve) {
  if (tlsStackLow == 0) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    tlsStackLow = addr ? uintptr_t(addr) : 1;
  }
  const uintptr_t here = uintptr_t(__builtin_frame_address(0));
  return here < tlsStackLow + reserve;
}

void runOnLargeStack(const std::function<void()>& f) { runOnStack(kLargeStack, f); }

void runOnStack(size_t stackSize, const std::function<void()>& f) {
  // The work's exception, if any, is carried back and rethrown here, on the caller's side of the hop, so the
  // caller's handler sees it as if the work had run on its own stack.
  // It runs as the caller's unit there: the same abort, deadline, side, chain-work mark, answer room, clocks and
  // turn. It is the unit's work going on, not a wait: its processor time counts on the unit's processor clock
  // (when one is set), and it waits for the unit's turn where it polls.
  struct Hop {
    const std::function<void()>* f;
    UnitCarrier unit;
    std::exception_ptr error;
  } hop{&f, UnitCarrier(), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_t th;
  auto trampoline = [](void* p) -> void* {
    auto* h = static_cast<Hop*>(p);
    try {
      UnitCarrier::Scope scope(h->unit);
      CpuClockScope counted(unitCpuClock());  // this thread's processor time too, while it works for the unit
      (*h->f)();
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must go on unwinding
    } catch (...) {
      h->error = std::current_exception();
    }
    return nullptr;
  };
  const int rc = pthread_create(&th, &attr, trampoline, &hop);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    f();  // no thread to be had: continue here
    return;
  }
  if (unitCpuClock()) {
    pthread_join(th, nullptr);  // the unit's work goes on on the other thread, counted there
  } else {
    CountedWait counted;  // no processor clock to count the other thread on: a wait of the unit here
    pthread_join(th, nullptr);
  }
  if (hop.error) std::rethrow_exception(hop.error);
}

}  // namespace eth
