// The connections of the WebSocket, IPC and stdio clients. A socket is used by one thread only: the reader's,
// which runs the socket's I/O context; writes from other threads are queued to it and waited for.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <future>
#include <optional>

#include "eth/net/http_client.hpp"
#include "eth/rpc/stream_client.hpp"
#include "eth/rpc/stream_reader.hpp"

namespace eth::rpc {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// The error text of a message past the bound.
std::string tooLarge(size_t bound) { return "message from server larger than " + std::to_string(bound) + " bytes"; }

// A socket driven by an I/O context that only run() runs. Subclasses read (readNext, deliver) and write
// (writeOne) on that thread; this class queues the writes of other threads and ends the stream.
class IoTransport : public StreamTransport {
 public:
  std::string run(const OnMessage& onMessage) final {
    onMessage_ = &onMessage;
    net::post(ioc_, [this] {
      if (!ended_) readNext();
    });
    ioc_.run();  // until the socket is closed and its handlers have run
    std::deque<Pending> left;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      left.swap(queue_);
    }
    for (auto& p : left) p.done.set_value(fail(reason_));
    return reason_;
  }

  Result<void> write(std::string text) final {
    std::future<Result<void>> done;
    {
      std::lock_guard lk(mu_);
      if (stopped_ || interrupted_) return fail("connection closed");
      queue_.push_back(Pending{std::move(text), {}});
      done = queue_.back().done.get_future();
      if (queue_.size() == 1) net::post(ioc_, [this] { writeNext(); });
    }
    if (ioc_.get_executor().running_in_this_thread()) return {};  // the reader cannot wait for itself
    // A server that reads nothing fills the socket's buffers: the connection is given up at the limit.
    const auto limit = ::eth::net::callTimeout();
    if (done.wait_for(limit) != std::future_status::ready) {
      interrupt();
      return fail(ErrorKind::Timeout, "request not sent within " + millis(limit));
    }
    return done.get();
  }

  void interrupt() final {
    {
      std::lock_guard lk(mu_);
      if (interrupted_ || stopped_) return;
      interrupted_ = true;
    }
    net::post(ioc_, [this] { end("connection closed"); });
  }

 protected:
  net::io_context ioc_;

  // Runs the operations started before run() until they are done (true) or the limit has passed (false);
  // then `cancel` ends those still pending and their handlers run. The context is ready for run() afterwards.
  bool runUntilDone(std::chrono::milliseconds limit, const std::function<void()>& cancel) {
    ioc_.run_for(limit);
    const bool inTime = ioc_.stopped();
    if (!inTime) {
      cancel();
      ioc_.run();
    }
    ioc_.restart();
    return inTime;
  }

  // Starts reading the next message; on the I/O thread.
  virtual void readNext() = 0;
  // Starts writing text, which stays alive until handler runs; on the I/O thread.
  virtual void writeOne(const std::string& text, std::function<void(boost::system::error_code)> handler) = 0;
  // Closes the socket, which ends the operations in progress; on the I/O thread.
  virtual void closeSocket() = 0;

  // On the I/O thread.
  void deliver(std::string_view message) {
    if (!ended_) (*onMessage_)(message);
  }
  // Ends the stream once, for the first reason given; on the I/O thread.
  void end(std::string reason) {
    if (ended_) return;
    ended_ = true;
    reason_ = std::move(reason);
    closeSocket();
  }
  bool ended() const { return ended_; }

 private:
  struct Pending {
    std::string text;
    std::promise<Result<void>> done;
  };

  void writeNext() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return;
    if (ended_) {
      for (auto& p : queue_) p.done.set_value(fail(reason_));
      queue_.clear();
      return;
    }
    // A deque keeps the front element in place while later ones are added.
    writeOne(queue_.front().text, [this](boost::system::error_code ec) {
      bool more;
      {
        std::lock_guard lk(mu_);
        queue_.front().done.set_value(ec ? fail(writeError(ec)) : Result<void>{});
        queue_.pop_front();
        more = !queue_.empty();
      }
      if (ec) end(writeError(ec));
      if (more) writeNext();
    });
  }
  virtual std::string writeError(boost::system::error_code ec) const = 0;

  const OnMessage* onMessage_ = nullptr;
  bool ended_ = false;  // I/O thread only
  std::string reason_ = "connection closed";
  std::mutex mu_;
  std::deque<Pending> queue_;
  bool stopped_ = false, interrupted_ = false;
};

class WsTransport final : public IoTransport {
 public:
  WsTransport() : ws_(ioc_) {}

  // Before run(): no other thread uses the socket yet. The connection and the handshake end within the
  // process's call limit.
  Result<void> connect(const std::string& host, const std::string& port, const std::string& path, const std::string& origin) {
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.read_message_max(::eth::net::maxReplyBytes());
    tcp::resolver r(ioc_);
    std::optional<beast::error_code> done;
    r.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return done.emplace(ec), void();
      net::async_connect(ws_.next_layer(), results, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return done.emplace(ec), void();
        ws_.async_handshake(host + ":" + port, path.empty() ? "/" : path, [&](beast::error_code ec) { done.emplace(ec); });
      });
    });
    const auto limit = ::eth::net::callTimeout();
    const bool inTime = runUntilDone(limit, [&] {
      r.cancel();
      closeSocket();
    });
    if (!inTime || !done) return fail(ErrorKind::Timeout, "websocket: no connection and handshake within " + millis(limit));
    if (*done) return fail("websocket: " + done->message());
    ws_.text(true);
    return {};
  }

 private:
  void readNext() override {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec == websocket::error::message_too_big) return end("websocket: " + tooLarge(ws_.read_message_max()));
      if (ec) return end("websocket: " + ec.message());
      deliver(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      if (!ended()) readNext();
    });
  }
  void writeOne(const std::string& text, std::function<void(boost::system::error_code)> handler) override {
    ws_.async_write(net::buffer(text), [h = std::move(handler)](beast::error_code ec, size_t) { h(ec); });
  }
  void closeSocket() override {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  std::string writeError(boost::system::error_code ec) const override { return "websocket: " + ec.message(); }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

class IpcTransport final : public IoTransport {
 public:
  IpcTransport() : sock_(ioc_) {}

  // Before run(); ends within the process's call limit.
  Result<void> connect(const std::string& path) {
    std::optional<boost::system::error_code> done;
    sock_.async_connect(net::local::stream_protocol::endpoint(path), [&](boost::system::error_code ec) { done.emplace(ec); });
    const auto limit = ::eth::net::callTimeout();
    const bool inTime = runUntilDone(limit, [&] { closeSocket(); });
    if (!inTime || !done) return fail(ErrorKind::Timeout, "dial unix " + path + ": no connection within " + millis(limit));
    if (*done) return fail("dial unix " + path + ": " + done->message());
    return {};
  }

 private:
  void readNext() override {
    sock_.async_read_some(net::buffer(chunk_), [this](boost::system::error_code ec, size_t n) {
      if (ec) return end("connection closed");
      switch (framer_.add(std::string_view(chunk_.data(), n), [this](std::string_view m) { deliver(m); })) {
        case JsonFramer::Step::Ok: break;
        case JsonFramer::Step::Invalid: return end("invalid message from server");
        case JsonFramer::Step::TooLarge: return end(tooLarge(framer_.max()));
      }
      if (!ended()) readNext();
    });
  }
  void writeOne(const std::string& text, std::function<void(boost::system::error_code)> handler) override {
    net::async_write(sock_, net::buffer(text), [h = std::move(handler)](boost::system::error_code ec, size_t) { h(ec); });
  }
  void closeSocket() override {
    boost::system::error_code ec;
    sock_.shutdown(net::local::stream_protocol::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  std::string writeError(boost::system::error_code ec) const override { return "write unix: " + ec.message(); }

  net::local::stream_protocol::socket sock_;
  std::array<char, 65536> chunk_;
  JsonFramer framer_{::eth::net::maxReplyBytes()};
};

// Requests written to standard output, answers read from standard input (for a node started as a child
// process with its standard streams connected). The streams are not this client's: interrupt wakes the reader
// through a pipe of its own instead of closing them.
class StdioTransport final : public StreamTransport {
 public:
  StdioTransport() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~StdioTransport() override {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  std::string run(const OnMessage& onMessage) override {
    JsonFramer framer(::eth::net::maxReplyBytes());
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0 || interrupted_) break;
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      (void)framer.add(std::string_view(chunk, size_t(n)), onMessage);  // text that is not a message is dropped
    }
    return "connection closed";
  }

  Result<void> write(std::string text) override {
    std::lock_guard lk(wmu_);
    if (interrupted_) return fail("connection closed");
    text += "\n";
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(1, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write stdout failed");
      off += size_t(n);
    }
    return {};
  }

  void interrupt() override {
    if (interrupted_.exchange(true)) return;
    if (wake_[1] >= 0) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
  }

 private:
  int wake_[2] = {-1, -1};
  std::mutex wmu_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

Result<std::shared_ptr<Client>> dialStdio() { return std::shared_ptr<Client>(ReaderClient::start(std::make_shared<StdioTransport>())); }

Result<std::shared_ptr<Client>> dialWebSocket(const std::string& url, const std::string& origin) {
  auto rest = url.substr(url.find("://") + 3);
  if (url.rfind("wss://", 0) == 0) return fail("websocket: TLS is not supported by this client");
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash), path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon), port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
  auto t = std::make_shared<WsTransport>();
  if (auto ok = t->connect(host, port, path, origin); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<Client>(ReaderClient::start(std::move(t)));
}

Result<std::shared_ptr<Client>> dialIpc(const std::string& path) {
  auto t = std::make_shared<IpcTransport>();
  if (auto ok = t->connect(path); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<Client>(ReaderClient::start(std::move(t)));
}

}  // namespace eth::rpc
