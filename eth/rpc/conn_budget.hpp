#pragma once
// What the process holds for its connections, of every endpoint together, against limits that make room by
// closing connections rather than by refusing the one that asks.
//
// What the process holds for clients that have not read it yet (SendBudget): HTTP answers over 64 KiB being
// written, and everything queued on WebSocket and IPC connections (answers and notifications). Each connection
// has its account (SendBudget::Hold). When a message does not fit, the pressure falls on the connections that
// hold the budget, not on the one that asks: room is made by closing connections that hold more than the asking
// one would with its message, the one that has sent nothing out for the longest first (a client that does not
// read: one that reads keeps next to nothing queued, and what it holds goes out). When that makes no room, the
// message is refused alone (see StreamQueue, stream_queue.hpp, and refusedAnswer, refusal.hpp). Those that do
// not read hold the budget at most until their session's write deadline closes them. Memory given back by the
// queues is returned to the system, so that it does not stay with the process once the clients have gone.
//
// What the process holds of requests not yet complete (ReadBudget): the bytes every connection of every endpoint
// (HTTP, WebSocket upgrades aside, IPC, the key service) has read of a request it has not finished, together.
// A connection's first 64 KiB are free (request heads and small requests: the connection caps bound them);
// beyond that it takes from the budget. When the budget is full, a connection that wants no more than its share
// (the limit over the number of connections that hold some) gets room: the connections holding the most, past
// their share, are told to close. One that wants more than its share is refused, and its session closes it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "eth/common/byte_budget.hpp"

namespace eth::rpc {

// A connection's place among those that hold a budget (under the budget's lock).
struct BudgetHolder {
  std::function<void()> close;  // closes the connection, from any thread: it is chosen to make room
  size_t counted = 0;
  int64_t since = 0;       // since when (steady ns) it has held bytes with none written
  bool evicting = false;   // chosen to close; what it holds is counted in BudgetHolders::freeing
};

// The connections that hold one budget, and the room they make by closing (under the budget's lock).
class BudgetHolders {
 public:
  // Whether `more` bytes fit beside `used` under `limit`, what holders chosen to close hold counted as free.
  bool fits(size_t used, size_t more, size_t limit, size_t freed = 0) const;
  // Makes room for `more` bytes when they do not fit: chooses holders other than `self` that `eligible` takes,
  // in the order `first`, as few as make it, marks them and adds their closes to `toClose` (to be called once
  // the lock is let go). False, none chosen, when even all of them make no room.
  // `used` is read again as holders are chosen (what is given back meanwhile counts). Defined beside the
  // budgets that use it.
  template <class Used, class Eligible, class First>
  bool makeRoom(const BudgetHolder* self, const Used& used, size_t more, size_t limit, const Eligible& eligible,
                const First& first, std::vector<std::function<void()>>& toClose);
  // Counts n more bytes for h (taken or added: chosen holders count them as freeing too).
  void count(BudgetHolder& h, size_t n);
  // Counts n of h's bytes as given back; one that holds nothing leaves the holders.
  void give(BudgetHolder& h, size_t n);
  size_t size() const { return all_.size(); }

 private:
  std::unordered_set<BudgetHolder*> all_;
  size_t freeing_ = 0;  // held by holders chosen to close, not yet given back
};

class SendBudget : public eth::ByteBudget {
 public:
  static constexpr size_t kDefaultLimit = 256 << 20;

  explicit SendBudget(size_t limit = kDefaultLimit) : ByteBudget(limit) {}
  // The budget of the process, shared by the endpoints that are given none of their own.
  static const std::shared_ptr<SendBudget>& process();

  // One connection's account of what waits unsent for it. `close` closes the connection at once, from any
  // thread (called at most once: it is the connection chosen to make room); what the account holds when it is
  // destroyed is given back.
  class Hold {
   public:
    Hold(std::shared_ptr<SendBudget> budget, std::function<void()> close)
        : budget_(std::move(budget)), holder_{std::move(close)} {}
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Counts n more bytes for the connection. When they do not fit, the connections that hold more than this
    // one would with them are closed, the one that has sent nothing out for the longest first, as far as that
    // makes room (the budget counts what they hold until it is given back). False (nothing counted) when it
    // makes none, or when this connection has been chosen to close.
    bool take(size_t n);
    // Counts n bytes whatever the budget holds: a short refusal that goes out in place of a message that did
    // not fit.
    void add(size_t n);
    // n of its bytes have gone: written (its client reads), or discarded.
    void give(size_t n, bool written);
    size_t held() const;

   private:
    std::shared_ptr<SendBudget> budget_;
    BudgetHolder holder_;  // under the budget's lock
  };

 private:
  mutable std::mutex mu_;
  BudgetHolders holders_;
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
        : budget_(std::move(budget)), holder_{std::move(close)} {}
    ~Hold() { (void)hold(0); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // The connection now holds `bytes` of its unfinished request. False (nothing changed) when that is more
    // than its share of a full budget: the caller closes it.
    bool hold(size_t bytes);
    void release() { (void)hold(0); }

   private:
    std::shared_ptr<ReadBudget> budget_;
    BudgetHolder holder_;  // under the budget's lock
  };

 private:
  mutable std::mutex mu_;
  size_t limit_;
  size_t used_ = 0;
  BudgetHolders holders_;
};

}  // namespace eth::rpc
