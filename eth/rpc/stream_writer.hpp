#pragma once
// The writing half of a stream connection's session (WebSocket, IPC), on the connection's own context. The
// messages its queue (StreamQueue) admits are written in turn, each within the endpoint's write deadline, or
// the connection is closed: a peer that reads nothing holds its queue (and the process's budget) no longer than
// that. A client dropped (its queue full, or no room in the process's budget for a notification) has what waits
// unsent discarded and is told why; the socket is closed once that has gone out, or after kDropGrace (its
// memory is freed at once; only the descriptor waits).
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "eth/rpc/stream_queue.hpp"

namespace eth::rpc {

class StreamWriter : public StreamSession {
 public:
  static constexpr auto kDropGrace = std::chrono::seconds(10);  // a dropped peer's time to read why

  ~StreamWriter() override;
  // A message admitted by the connection's queue, written in turn.
  void enqueue(OutMsg msg) override;
  void dropClient(bool queueFull) override;

 protected:
  using Buffers = std::array<boost::asio::const_buffer, 3>;

  // `closeOnDrained`: a dropped client is told why by the last message written, and the socket closes once it
  // has gone (IPC); otherwise the transport's own close tells it (WebSocket).
  StreamWriter(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration writeTimeout, bool closeOnDrained);

  // The session, kept alive by the work it posts.
  virtual std::shared_ptr<StreamWriter> keep() = 0;
  // Writes one message's parts; `done` is called on the connection's context once they are out or have failed.
  virtual void write(const Buffers& bufs, std::function<void(boost::system::error_code)> done) = 0;
  // Tells a dropped client why, on the connection's context (what waited unsent is discarded already).
  virtual void tell(bool queueFull, const std::string& why) = 0;
  // Closes the socket at once, on the connection's context.
  virtual void hardClose() = 0;
  // The connection has ended (a write failed).
  virtual void finish() = 0;

  // Opens the connection's queue once the session is owned; its budget closes it through closer().
  void openQueue(std::shared_ptr<SendBudget> budget, size_t maxMessages, size_t maxBytes, std::string end);
  // Closes the connection from any thread, on its own context, if it is still there.
  std::function<void()> closer();
  // Writes the first message waiting.
  void writeNext();
  // Stops the write deadline and the drop's grace (the socket is being closed).
  void stopTimers();

  std::shared_ptr<StreamQueue> queue_;
  std::deque<OutMsg> out_;  // each counted by queue_ until it has gone
  bool done_ = false;       // the connection has ended

 private:
  void drop(bool queueFull);
  void written(boost::system::error_code ec);

  boost::asio::any_io_executor ex_;
  const std::chrono::steady_clock::duration writeTimeout_;
  const bool closeOnDrained_;
  std::optional<boost::asio::steady_timer> dropTimer_;
  boost::asio::steady_timer writeTimer_;  // the deadline of the message being written
  bool writing_ = false;
  bool dropping_ = false;
};

}  // namespace eth::rpc
