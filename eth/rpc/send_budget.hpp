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
#include "eth/rpc/server.hpp"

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

// The text of a refused answer, and of a connection dropped for a notification that found no room.
inline constexpr std::string_view kSendBusyText = "server busy: too many answers waiting to be read";
// What a stream client dropped for not reading is told.
std::string queueFullText(size_t maxBytes);

// The answer that goes out in place of a JSON-RPC answer (a response, or a batch of them) that found no room:
// kSendBusyText for each of its requests, with each one's id. Nullopt for what is no answer of this server's.
std::optional<std::string> refusedAnswer(std::string_view answer);

// A message queued on a stream connection (WebSocket, IPC): its head, a body shared between connections (a
// notification's payload) and the transport's end of message.
struct OutMsg {
  std::string head;
  std::shared_ptr<const std::string> body;
  std::string tail;
  bool answer = false;  // an answer to the client's request (in head), not a notification
  bool beyond = false;  // counted as the connection's one answer past its byte bound (StreamQueue)
  size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
};

// The session that writes a stream connection's messages, as its queue sees it.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // Writes an admitted message after those before it; from any thread (the session moves to its own context).
  virtual void enqueue(OutMsg msg) = 0;
  // Drops the connection, from any thread: what waits unsent is discarded and the client is told why: its
  // queue is full (queueFullText), or the process's budget has no room for a notification (kSendBusyText).
  virtual void dropClient(bool queueFull) = 0;
};

// The outgoing queue of one stream connection (WebSocket, IPC), usable from any thread: every message is
// admitted here, against the connection's bounds and the process's budget, before its session writes it.
//  - What waits for the client is bounded by maxMessages and maxBytes. Besides it the connection may hold one
//    answer that does not fit in what is left (an answer may be as large as the server's answer bound, more
//    than the queue's): it goes out as the client reads; until it has gone, another answer that does not fit
//    is refused. A client that does not read thus holds at most maxBytes, one answer and kRefusalRoom of
//    refusals, and only until its session's write deadline closes it.
//  - An answer that finds no room, here or in the process's budget (see SendBudget), is replaced by its refusal
//    (refusedAnswer: each id with kSendBusyText) and the connection serves on. Refusals may take kRefusalRoom
//    past maxBytes, so that a client whose queue is full still hears which of its requests went unanswered;
//    one that lets even those pile up does not read, and is dropped as for a full queue.
//  - A notification, which has no request to answer, drops the connection when it finds no room.
// The counts follow each message until its session reports it gone (released), written or discarded.
class StreamQueue : public Notifier {
 public:
  static constexpr size_t kRefusalRoom = 1 << 20;

  // `close` closes the connection at once, from any thread (the process's budget asks it to make room); `end`
  // ends each message on the transport ("\n" on IPC).
  StreamQueue(std::weak_ptr<StreamSession> session, std::shared_ptr<SendBudget> budget, std::function<void()> close,
              size_t maxMessages, size_t maxBytes, std::string end);
  bool send(std::string message) override { return push(OutMsg{std::move(message), nullptr, end_}); }
  bool sendParts(std::string head, std::shared_ptr<const std::string> body, std::string tail) override {
    return push(OutMsg{std::move(head), std::move(body), std::move(tail) + end_});
  }
  // Queues the answer to a request of the client, or its refusal.
  bool sendAnswer(std::string answer) { return push(OutMsg{std::move(answer), nullptr, end_, true}); }
  bool closed() const override { return closed_.load(); }
  void overflowed() override { drop(true); }
  // The connection has ended: nothing more is queued.
  void close() { closed_ = true; }
  // Counts a message whatever the bounds hold: the short notice that is the last thing a dropped client is sent.
  void add(const OutMsg& msg);
  // A message counted here has gone: written (its client reads), or discarded.
  void released(const OutMsg& msg, bool written);
  size_t maxBytes() const { return maxBytes_; }

 private:
  enum class Admitted { Whole, Refused, Full, Busy };
  Admitted admit(OutMsg& msg);
  void count(const OutMsg& msg);  // under mu_
  bool push(OutMsg msg);
  void drop(bool queueFull);

  std::weak_ptr<StreamSession> session_;
  SendBudget::Hold hold_;
  const size_t maxMessages_, maxBytes_;
  const std::string end_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  size_t messages_ = 0, bytes_ = 0;  // under mu_: all that is counted, and what of it is not the one beyond
  size_t beyond_ = 0;                // under mu_: the bytes of the answer held past maxBytes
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
