#pragma once
// Recursion over outside data that cannot exhaust a thread's stack. A reader or printer that recurses once
// per level of nesting may take a kilobyte of stack per level (more under sanitizers), so the deepest input
// it accepts could need more than a thread has. Such a function continues on a new thread with a large
// stack when little of its own is left:
//
//   Tree read(const Json& j) {
//     if (eth::stackLow()) return eth::onLargeStack([&] { return read(j); });
//     ...
//   }
//
// Shallow input never pays for it: the check is a comparison with a per-thread bound.
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>

namespace eth {

// Whether less than `reserve` bytes of this thread's stack are left below the caller.
bool stackLow(size_t reserve = size_t(1) << 20);

// Runs f on a new thread with a stack of stackSize bytes and waits for it; runs f here when no thread can be
// had. An exception that f throws (std or not, bad_alloc included) is rethrown here, in the calling thread.
void runOnStack(size_t stackSize, const std::function<void()>& f);
// runOnStack with a stack that reserves 256 MiB (pages are committed only as they are used).
void runOnLargeStack(const std::function<void()>& f);

template <class F>
auto onLargeStack(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    runOnLargeStack(f);
  } else {
    std::optional<R> r;
    runOnLargeStack([&] { r.emplace(f()); });
    return std::move(*r);
  }
}

// A deleter for the nodes of trees read from outside data (shared_ptr<T>(new T(...), StackSafeDelete{})):
// releasing a node releases its children first, one level of recursion per level of the tree, so when the
// stack runs low the rest of the tree is released on a large stack.
struct StackSafeDelete {
  template <class T>
  void operator()(T* p) const {
    if (stackLow()) runOnLargeStack([p] { delete p; });
    else delete p;
  }
};

}  // namespace eth
