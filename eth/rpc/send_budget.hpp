#pragma once
// What the process holds for clients that have not read it yet: HTTP answers over 64 KiB being written, and
// everything queued on WebSocket and IPC connections (answers and notifications), of every endpoint together.
// Each connection has its account (SendBudget::Hold). When a message does not fit, the pressure falls on the
// connections that hold the budget, not on the one that asks: room is made by closing connections that hold
// more than the asking one would with its message, the one that has sent nothing out for the longest first (a
// client that does not read: one that reads keeps next to nothing queued, and what it holds goes out). When
// that makes no room, the message is refused alone: an answer is replaced by a refusal carrying its request's
// ids ("server busy: too many answers waiting to be read", refusedAnswer) and the connection stays; a
// notification, which has no request to answer, drops its connection. Those that do not read hold the budget at
// most until their session's write deadline closes them. Memory given back by the queues is returned to the
// system, so that it does not stay with the process once the clients have gone.
//
// What the process holds of requests not yet complete (ReadBudget): the bytes every connection of every endpoint
// (HTTP, WebSocket upgrades aside, IPC, the key service) has read of a request it has not finished, together.
// A connection's first 64 KiB are free (request heads and small requests: the connection caps bound them);
// beyond that it takes from the budget. When the budget is full, a connection that wants no more than its share
// (the limit over the number of connections that hold some) gets room: the connections holding the most, past
// their share, are told to close. One that wants more than its share is refused, and its session closes it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "eth/common/byte_budget.hpp"

namespace eth::rpc {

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
        : budget_(std::move(budget)), close_(std::move(close)) {}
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
    void count(size_t n);  // under the budget's lock
    std::shared_ptr<SendBudget> budget_;
    std::function<void()> close_;
    size_t counted_ = 0;    // under the budget's lock
    int64_t since_ = 0;     // since when (steady ns) it has held bytes with none written
    bool evicting_ = false;  // chosen to close; what it holds is counted in freeing_
  };

 private:
  mutable std::mutex mu_;
  size_t freeing_ = 0;  // held by connections chosen to close, not yet given back
  std::unordered_set<Hold*> holders_;
};

// The answer that goes out in place of a JSON-RPC answer (a response, or a batch of them) that found no room:
// "server busy: too many answers waiting to be read" for each of its requests, with each one's id. Nullopt
// for what is no answer of this server's.
std::optional<std::string> refusedAnswer(std::string_view answer);

// A message queued on a stream connection (WebSocket, IPC): its head, a body shared between connections (a
// notification's payload) and the transport's end of message.
struct OutMsg {
  std::string head;
  std::shared_ptr<const std::string> body;
  std::string tail;
  bool answer = false;  // an answer to the client's request (in head), not a notification
  size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
};
// Counts a message queued on a connection against the connection's account. Whole: counted as it is.
// Refused: it found no room and is an answer, so it is now the refusal of it (ended by `tail`), counted whatever
// the budget holds. Dropped: a notification that found no room, nothing counted: the connection is dropped.
enum class Admitted { Whole, Refused, Dropped };
Admitted admit(SendBudget::Hold& hold, OutMsg& msg, std::string_view tail);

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
