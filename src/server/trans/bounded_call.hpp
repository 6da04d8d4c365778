#pragma once
// Chain requests with a time limit. A chain client cannot take back a request it has sent, so each request
// runs on a thread of its own while its caller waits for the answer up to the limit; one that has not
// answered by then is left to end on its thread (which holds what the request uses) and the caller gets a
// time-out error (kind Timeout). The caller's wait ends as well once its call's abort flag rises (by default
// the flag of the call the calling thread serves, see call_abort.hpp): the request is left the same way and the
// caller gets "execution aborted" (kind Stopped). While `cap` requests of one owner are left so, a new request
// fails at once: a node that stops answering leaves a bounded number of threads behind, not one per request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <algorithm>

#include "eth/common/error.hpp"
#include "src/server/trans/call_abort.hpp"

namespace vyn::server::trans {

class BoundedCalls {
 public:
  explicit BoundedCalls(int cap) : cap_(cap), unanswered_(std::make_shared<std::atomic<int>>(0)) {}

  template <class T>
  eth::Result<T> run(std::chrono::milliseconds limit, const std::string& what, std::function<eth::Result<T>()> call,
                     const std::atomic<bool>* abort = CurrentCallAbort()) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<eth::Result<T>> answer;
      bool left = false;  // its caller has gone
    };
    if (CallAbortRaised(abort)) return eth::fail(eth::ErrorKind::Stopped, what + ": execution aborted");
    if (const int n = unanswered_->load(); n >= cap_)
      return eth::fail(eth::ErrorKind::Timeout, what + ": " + std::to_string(n) + " earlier requests are still unanswered");
    auto slot = std::make_shared<Slot>();
    try {
      std::thread([slot, unanswered = unanswered_, call = std::move(call)]() mutable {
        auto r = call();
        // What the request holds (a client, say) is let go before its answer is given: a caller that had its
        // answer in time finds nothing of the request still alive.
        call = nullptr;
        std::lock_guard g(slot->mu);
        slot->answer.emplace(std::move(r));
        if (slot->left) unanswered->fetch_sub(1);
        slot->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return eth::fail(what + ": " + e.what());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(slot->mu);
    for (;;) {
      // Without an abort flag the wait is one; with one, it looks at the flag every slice.
      const auto now = std::chrono::steady_clock::now();
      const auto until = abort ? std::min(deadline, now + kAbortSlice) : deadline;
      if (slot->cv.wait_until(lk, until, [&] { return slot->answer.has_value(); })) return std::move(*slot->answer);
      const bool aborted = CallAbortRaised(abort);
      if (!aborted && std::chrono::steady_clock::now() < deadline) continue;
      slot->left = true;
      unanswered_->fetch_add(1);
      if (aborted) return eth::fail(eth::ErrorKind::Stopped, what + ": execution aborted");
      return eth::fail(eth::ErrorKind::Timeout, what + ": no answer within " + std::to_string(limit.count()) + " ms");
    }
  }

  // Requests left running past their time limit.
  int unanswered() const { return unanswered_->load(); }

 private:
  const int cap_;
  std::shared_ptr<std::atomic<int>> unanswered_;
};

}  // namespace vyn::server::trans
