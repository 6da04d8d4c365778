/*
 * Keeps what waits for one client within bounds. push has admit weigh a message, then hands it or
 * its refusal to the session, or drops the client. A counted message must come back through
 * released with beyond unchanged, as that flag picks the byte count to lower.
 */
#include "eth/rpc/stream_queue.hpp"

#include <optional>

#include "eth/rpc/refusal.hpp"

namespace eth::rpc {

StreamQueue::StreamQueue(std::weak_ptr<StreamSession> session, std::shared_ptr<SendBudget> budget, std::function<void()> close,
                         size_t maxMessages, size_t maxBytes, std::string end)
    : session_(std::move(session)),
      hold_(std::move(budget), std::move(close)),
      maxMessages_(maxMessages),
      maxBytes_(maxBytes),
      end_(std::move(end)) {}

void StreamQueue::count(const OutMsg& msg) {
  ++messages_;
  (msg.beyond ? beyond_ : bytes_) += msg.size();
}

StreamQueue::Admitted StreamQueue::admit(OutMsg& msg) {
  std::lock_guard lk(mu_);
  const size_t n = msg.size();
  const bool room = messages_ < maxMessages_;
  const bool fits = room && bytes_ + n <= maxBytes_;
  // With maxBytes 1000 and 600 waiting, a 2000-byte answer is taken as beyond; the next such
  // answer finds beyond_ at 2000 and is refused until released brings it to 0.
  const bool beyond = !fits && room && msg.answer && beyond_ == 0;
  if ((fits || beyond) && hold_.take(n)) {
    msg.beyond = beyond;
    count(msg);
    return Admitted::Whole;
  }
  std::optional<std::string> refused;
  if (msg.answer) refused = refusedAnswer(msg.head);
  // With no refusal to send, Busy means the connection had room and only the budget said no.
  if (!refused) return fits || beyond ? Admitted::Busy : Admitted::Full;
  msg = OutMsg{std::move(*refused), nullptr, end_, true};
  if (!room || bytes_ + msg.size() > maxBytes_ + kRefusalRoom) return Admitted::Full;
  hold_.add(msg.size());
  count(msg);
  return Admitted::Refused;
}

bool StreamQueue::push(OutMsg msg) {
  if (closed_) return false;
  auto s = session_.lock();
  if (!s) return false;
  switch (admit(msg)) {
    case Admitted::Whole:
    case Admitted::Refused:
      s->enqueue(std::move(msg));
      return true;
    case Admitted::Full:
      drop(true);
      return false;
    case Admitted::Busy:
      drop(false);
      return false;
  }
  return false;
}

void StreamQueue::drop(bool queueFull) {
  // Only the call that first sets closed_ goes on, so later drops do not reach the session.
  if (closed_.exchange(true)) return;
  if (auto s = session_.lock()) s->dropClient(queueFull);
}

void StreamQueue::add(const OutMsg& msg) {
  {
    std::lock_guard lk(mu_);
    count(msg);
  }
  hold_.add(msg.size());
}

void StreamQueue::released(const OutMsg& msg, bool written) {
  const size_t n = msg.size();
  {
    std::lock_guard lk(mu_);
    --messages_;
    (msg.beyond ? beyond_ : bytes_) -= n;
  }
  hold_.give(n, written);
}

}  // namespace eth::rpc
