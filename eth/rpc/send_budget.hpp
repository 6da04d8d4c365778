#pragma once
// What the process holds for clients that have not read it yet: HTTP answers over 64 KiB being written, and
// everything queued on WebSocket and IPC connections (answers and notifications), of every endpoint together.
// Past the budget a new large HTTP answer is refused with 503, and a WebSocket or IPC connection whose next
// message does not fit is dropped (a client that reads keeps next to nothing queued; those that do not hold
// the budget, each until its session's write deadline closes it). Memory given back by the queues is returned to the system, so that it does not stay with the
// process once the clients have gone.
//
// What the process holds of requests not yet complete (ReadBudget): the bytes every connection of every endpoint
// (HTTP, WebSocket upgrades aside, IPC, the key service) has read of a request it has not finished, together.
// A connection's first 64 KiB are free (request heads and small requests: the connection caps bound them);
// beyond that it takes from the budget. When the budget is full, a connection that wants no more than its share
// (the limit over the number of connections that hold some) gets room: the connections holding the most, past
// their share, are told to close. One that wants more than its share is refused, and its session closes it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "eth/common/byte_budget.hpp"

namespace eth::rpc {

class SendBudget : public eth::ByteBudget {
 public:
  static constexpr size_t kDefaultLimit = 256 << 20;

  explicit SendBudget(size_t limit = kDefaultLimit) : ByteBudget(limit) {}
  // The budget of the process, shared by the endpoints that are given none of their own.
  static const std::shared_ptr<SendBudget>& process();
};

class ReadBudget {
 public:
  static constexpr size_t kDefaultLimit = 128 << 20;
  static constexpr size_t kFree = 64 << 10;  // per connection, not counted

  explicit ReadBudget(size_t limit = kDefaultLimit) : limit_(limit) {}
  static const std::shared_ptr<ReadBudget>& process();

  void setLimit(size_t bytes);
  size_t limit() const;
  size_t used() const;

  // One connection's account. `close` closes the connection from any thread (it is called to make room, at
  // most once until the account is back to nothing); the account is given back when it is destroyed.
  class Hold {
   public:
    Hold(std::shared_ptr<ReadBudget> budget, std::function<void()> close)
        : budget_(std::move(budget)), close_(std::move(close)) {}
    ~Hold() { (void)hold(0); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // The connection now holds `bytes` of its unfinished request. False (nothing changed) when that is more
    // than its share of a full budget: the caller closes it.
    bool hold(size_t bytes);
    void release() { (void)hold(0); }

   private:
    friend class ReadBudget;
    std::shared_ptr<ReadBudget> budget_;
    std::function<void()> close_;
    size_t counted_ = 0;     // under the budget's lock
    bool evicting_ = false;  // told to close, its bytes counted in freeing_
  };

 private:
  mutable std::mutex mu_;
  size_t limit_;
  size_t used_ = 0;
  size_t freeing_ = 0;  // held by connections told to close, not yet given back
  std::unordered_set<Hold*> holders_;
};

}  // namespace eth::rpc
