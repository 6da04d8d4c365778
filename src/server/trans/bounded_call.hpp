#pragma once
// Chain requests with a time limit, as work nested in the calling unit. A chain client cannot take back a
// request it has sent, so the request runs on the runtime's pool of nested work (eth::rpc::Nested) while its
// caller waits for the answer up to the limit; one that has not answered by then is left to end there and the
// caller gets a time-out error (kind Timeout). The caller's wait ends as well as soon as its unit is aborted
// (the unit the calling thread runs, eth::UnitScope): the request is left the same way and the caller gets
// "execution aborted" (kind Stopped). A request left before it began never runs. While `cap` requests of one
// owner are left running, a new request fails at once: a node that stops answering holds a bounded share of the
// pool, not one thread per request. An exception that escapes a request fails that request alone.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "eth/common/error.hpp"
#include "eth/rpc/workers.hpp"
#include "src/server/trans/call_abort.hpp"

namespace vyn::server::trans {

class BoundedCalls {
 public:
  explicit BoundedCalls(int cap) : cap_(cap), unanswered_(std::make_shared<std::atomic<int>>(0)) {}

  template <class T>
  eth::Result<T> run(std::chrono::milliseconds limit, const std::string& what, std::function<eth::Result<T>()> call) {
    if (eth::unitAborted()) return eth::fail(eth::ErrorKind::Stopped, what + ": execution aborted");
    if (const int n = unanswered_->load(); n >= cap_)
      return eth::fail(eth::ErrorKind::Timeout, what + ": " + std::to_string(n) + " earlier requests are still unanswered");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto started = eth::rpc::Nested<eth::Result<T>>::start(
        what, std::move(call), [what] { return eth::Result<T>(eth::fail(what + ": the request failed with an exception")); });
    if (!started) return eth::fail(what + ": " + started.error().message);
    auto& request = **started;
    if (request.waitUntil(deadline)) return request.get();
    using Left = typename eth::rpc::Nested<eth::Result<T>>::Left;
    switch (request.leave([unanswered = unanswered_] { unanswered->fetch_sub(1); })) {
      case Left::Ended:
        return request.get();
      case Left::Running:
        unanswered_->fetch_add(1);
        break;
      case Left::NotBegun:
        break;
    }
    if (eth::unitAborted()) return eth::fail(eth::ErrorKind::Stopped, what + ": execution aborted");
    return eth::fail(eth::ErrorKind::Timeout, what + ": no answer within " + std::to_string(limit.count()) + " ms");
  }

  // Requests left running past their time limit.
  int unanswered() const { return unanswered_->load(); }

 private:
  const int cap_;
  std::shared_ptr<std::atomic<int>> unanswered_;
};

}  // namespace vyn::server::trans
