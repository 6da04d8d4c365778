#include "eth/common/stack.hpp"

#include <pthread.h>

#include <cstdint>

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
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_t th;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  const int rc = pthread_create(&th, &attr, trampoline, const_cast<std::function<void()>*>(&f));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    f();  // no thread to be had: continue here
    return;
  }
  pthread_join(th, nullptr);
}

}  // namespace eth
