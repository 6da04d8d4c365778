/*
 * Writes a connection's messages one at a time, using posts to ex_ instead of a lock to reach the
 * queue from other threads. enqueue() appends to out_ and starts writeNext() when nothing is in
 * flight; written() releases the finished message and starts the next. drop() cuts that chain
 * short and arms a timer that closes the socket.
 */
#include "eth/rpc/stream_writer.hpp"

#include <boost/asio/post.hpp>

#include "eth/rpc/refusal.hpp"

namespace eth::rpc {

namespace net = boost::asio;

StreamWriter::StreamWriter(net::any_io_executor ex, std::chrono::steady_clock::duration writeTimeout, bool closeOnDrained)
    : ex_(ex), writeTimeout_(writeTimeout), closeOnDrained_(closeOnDrained), writeTimer_(ex) {}

StreamWriter::~StreamWriter() {
  if (queue_)
    for (const auto& m : out_) queue_->released(m, false);
}

void StreamWriter::openQueue(std::shared_ptr<SendBudget> budget, size_t maxMessages, size_t maxBytes, std::string end) {
  queue_ = std::make_shared<StreamQueue>(std::weak_ptr<StreamSession>(keep()), std::move(budget), closer(), maxMessages,
                                         maxBytes, std::move(end));
}

std::function<void()> StreamWriter::closer() {
  // The weak pointer keeps a stored closer from extending the session's life; ex is copied so
  // posting needs no live session.
  return [w = std::weak_ptr<StreamWriter>(keep()), ex = ex_] {
    net::post(ex, [w] {
      if (auto s = w.lock()) s->hardClose();
    });
  };
}

void StreamWriter::enqueue(OutMsg msg) {
  net::post(ex_, [self = keep(), msg = std::move(msg)]() mutable {
    if (self->dropping_) return self->queue_->released(msg, false);
    self->out_.push_back(std::move(msg));
    // A message in flight stays in out_ until written() pops it, so size 1 means idle; a second
    // message makes it 2 and waits.
    if (self->out_.size() == 1) self->writeNext();
  });
}

void StreamWriter::dropClient(bool queueFull) {
  net::post(ex_, [self = keep(), queueFull] { self->drop(queueFull); });
}

void StreamWriter::drop(bool queueFull) {
  if (dropping_ || done_) return;
  dropping_ = true;
  // With five queued, four are released here and written() releases the first, whose memory the
  // write still uses.
  while (out_.size() > 1) {  // the first may be being written
    queue_->released(out_.back(), false);
    out_.pop_back();
  }
  tell(queueFull, queueFull ? queueFullText(queue_->maxBytes()) : std::string(kSendBusyText));
  dropTimer_.emplace(ex_, kDropGrace);
  dropTimer_->async_wait([self = keep()](boost::system::error_code ec) {
    if (!ec) self->hardClose();
  });
}

void StreamWriter::writeNext() {
  const OutMsg& m = out_.front();
  const Buffers bufs{net::buffer(m.head), m.body ? net::buffer(*m.body) : net::const_buffer(), net::buffer(m.tail)};
  writing_ = true;
  writeTimer_.expires_after(writeTimeout_);
  writeTimer_.async_wait([self = keep()](boost::system::error_code ec) {
    // A deadline that passed as the write ended, or one moved for the next write, closes nothing.
    if (!ec && self->writing_ && self->writeTimer_.expiry() <= std::chrono::steady_clock::now()) self->hardClose();
  });
  // The buffers point into out_.front(); appending to a deque leaves that reference valid.
  write(bufs, [self = keep()](boost::system::error_code ec) { self->written(ec); });
}

void StreamWriter::written(boost::system::error_code ec) {
  writing_ = false;
  writeTimer_.cancel();
  queue_->released(out_.front(), !ec);
  out_.pop_front();
  // Messages still in out_ stay counted until the destructor releases them.
  if (ec) return finish();
  if (!out_.empty()) writeNext();
  else if (dropping_ && closeOnDrained_) hardClose();
}

void StreamWriter::stopTimers() {
  if (dropTimer_) dropTimer_->cancel();
  writeTimer_.cancel();
}

}  // namespace eth::rpc
