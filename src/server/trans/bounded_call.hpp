#pragma once
// Chain requests with a time limit. A chain client cannot take back a request it has sent, so each request
// runs on a thread of its own while its caller waits for the answer up to the limit; one that has not
// answered by then is left to end on its thread (which holds what the request uses) and the caller gets a
// time-out error (kind Timeout). While `cap` requests of one owner are left so, a new request fails at once:
// a node that stops answering leaves a bounded number of threads behind, not one per request.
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

#include "eth/common/error.hpp"

namespace vyn::server::trans {

class BoundedCalls {
 public:
  explicit BoundedCalls(int cap) : cap_(cap), unanswered_(std::make_shared<std::atomic<int>>(0)) {}

  template <class T>
  eth::Result<T> run(std::chrono::milliseconds limit, const std::string& what, std::function<eth::Result<T>()> call) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<eth::Result<T>> answer;
      bool left = false;  // its caller has gone
    };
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
    std::unique_lock lk(slot->mu);
    if (!slot->cv.wait_for(lk, limit, [&] { return slot->answer.has_value(); })) {
      slot->left = true;
      unanswered_->fetch_add(1);
      return eth::fail(eth::ErrorKind::Timeout, what + ": no answer within " + std::to_string(limit.count()) + " ms");
    }
    return std::move(*slot->answer);
  }

  // Requests left running past their time limit.
  int unanswered() const { return unanswered_->load(); }

 private:
  const int cap_;
  std::shared_ptr<std::atomic<int>> unanswered_;
};

}  // namespace vyn::server::trans
