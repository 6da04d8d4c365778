#pragma once
// The thread that serves a context of connections, as the runtime sees it: a request may be run there, where it
// was read, as the context's next handler, and handed over when it passes its budget (the policy: runtime.hpp).
// The listener's loop (listener.hpp) is the one implementation; nothing here needs Boost.Asio.
#include <functional>

namespace eth::rpc {

class ConnThread {
 public:
  virtual ~ConnThread() = default;
  // Runs job as a handler of the thread's context, after the one that runs now.
  virtual void post(std::function<void()> job) = 0;
  // Called from any thread while a job of this thread runs: another thread takes the context's loop and this one
  // ends once its job has; its handlers are never run on two threads at once. False when that could not be done
  // (the listener stops, no thread could be started, already handed over).
  virtual bool handOver() noexcept = 0;
  // Whether the calling thread's loop was handed over while its job went on: what that job still does must not
  // touch a connection of the context at once, only post to it.
  virtual bool handedOver() const noexcept = 0;

  // The calling thread's (null on any thread that serves no connections).
  static ConnThread*& current() noexcept {
    thread_local ConnThread* t = nullptr;
    return t;
  }
};

}  // namespace eth::rpc
