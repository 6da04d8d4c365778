#pragma once
// The outgoing queue of a stream connection (WebSocket, IPC): every message its session is to write is admitted
// here first, against the connection's bounds and the process's send budget (conn_budget.hpp).
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "eth/rpc/conn_budget.hpp"
#include "eth/rpc/server.hpp"

namespace eth::rpc {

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

}  // namespace eth::rpc
