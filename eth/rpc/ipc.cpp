#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <deque>
#include <filesystem>
#include <thread>

#include "eth/rpc/http.hpp"

namespace eth::rpc {

namespace net = boost::asio;
using local = net::local::stream_protocol;

namespace {

class IpcSession;

class IpcNotifier : public Notifier {
 public:
  IpcNotifier(std::weak_ptr<IpcSession> s, size_t max) : s_(std::move(s)), max_(max) {}
  bool send(std::string message) override;
  bool closed() const override { return closed_.load(); }
  std::atomic<bool> closed_{false};
  std::atomic<size_t> queued_{0};

 private:
  std::weak_ptr<IpcSession> s_;
  size_t max_;
};

class IpcSession : public std::enable_shared_from_this<IpcSession> {
 public:
  IpcSession(local::socket sock, std::shared_ptr<Server> server, size_t maxQueued)
      : sock_(std::move(sock)), server_(std::move(server)), maxQueued_(maxQueued) {}
  ~IpcSession() { finish(); }

  void start() {
    notifier_ = std::make_shared<IpcNotifier>(weak_from_this(), maxQueued_);
    read();
  }

  void enqueue(std::string msg) {
    net::post(sock_.get_executor(), [self = shared_from_this(), msg = std::move(msg)]() mutable {
      self->out_.push_back(std::move(msg) + "\n");
      if (self->out_.size() == 1) self->writeNext();
    });
  }
  void closeNow() {
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sock_.shutdown(local::socket::shutdown_both, ec);
      self->sock_.close(ec);
    });
  }

 private:
  static constexpr size_t kMaxRequest = 16 * 1024 * 1024;

  void read() {
    sock_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return self->finish();
      self->in_.append(self->chunk_.data(), n);
      if (!self->drain()) return;
      self->read();
    });
  }

  // Handles every complete request in the input; false when the connection must end.
  bool drain() {
    for (;;) {
      size_t start = 0;
      while (start < in_.size() && std::isspace(static_cast<unsigned char>(in_[start]))) ++start;
      in_.erase(0, start);
      if (in_.empty()) return true;
      size_t n = 0;
      auto st = scanStream(in_, n);
      if (st == ScanState::Incomplete) {
        if (in_.size() > kMaxRequest) {
          notifier_->send(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"request too large"}})");
          closeNow();
          return false;
        }
        return true;
      }
      if (st == ScanState::Invalid) {
        notifier_->send(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
        closeNow();
        return false;
      }
      std::string req = in_.substr(0, n);
      in_.erase(0, n);
      CallContext ctx;
      ctx.transport = Transport::Ipc;
      ctx.notifier = notifier_;
      auto reply = server_->handle(req, ctx);
      if (!reply.empty()) notifier_->send(std::move(reply));
      ctx.activatePending();
    }
  }

  void writeNext() {
    net::async_write(sock_, net::buffer(out_.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return self->finish();
      self->out_.pop_front();
      self->notifier_->queued_.fetch_sub(1);
      if (!self->out_.empty()) self->writeNext();
    });
  }

  void finish() {
    if (done_ || !notifier_) return;
    done_ = true;
    notifier_->closed_ = true;
    server_->connectionClosed(notifier_.get());
  }

  local::socket sock_;
  std::shared_ptr<Server> server_;
  size_t maxQueued_;
  std::array<char, 16384> chunk_;
  std::string in_;
  std::deque<std::string> out_;
  std::shared_ptr<IpcNotifier> notifier_;
  bool done_ = false;
};

bool IpcNotifier::send(std::string message) {
  if (closed_) return false;
  auto s = s_.lock();
  if (!s) return false;
  if (queued_.fetch_add(1) >= max_) {
    closed_ = true;
    s->closeNow();
    return false;
  }
  s->enqueue(std::move(message));
  return true;
}

}  // namespace

struct IpcEndpoint::Impl {
  std::shared_ptr<Server> server;
  std::string path;
  size_t maxQueued;
  net::io_context ioc;
  std::optional<local::acceptor> acceptor;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  bool running = false;

  void accept() {
    acceptor->async_accept(net::make_strand(ioc), [this](boost::system::error_code ec, local::socket sock) {
      if (ec) {
        if (!acceptor->is_open()) return;
      } else {
        std::make_shared<IpcSession>(std::move(sock), server, maxQueued)->start();
      }
      accept();
    });
  }
};

IpcEndpoint::IpcEndpoint(std::shared_ptr<Server> server, std::string path, size_t maxQueued)
    : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
  impl_->path = std::move(path);
  impl_->maxQueued = maxQueued;
}

IpcEndpoint::~IpcEndpoint() { stop(); }

const std::string& IpcEndpoint::path() const { return impl_->path; }

Result<void> IpcEndpoint::start() {
  auto& m = *impl_;
  if (m.running) return {};
  if (m.path.size() >= sizeof(sockaddr_un{}.sun_path))
    return fail("path too long for a Unix socket: " + m.path);
  std::error_code fec;
  auto dir = std::filesystem::path(m.path).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, fec);
  std::filesystem::remove(m.path, fec);  // a socket file left by an earlier run
  boost::system::error_code ec;
  m.acceptor.emplace(net::make_strand(m.ioc));  // accepts and the close in stop() never run at once
  m.acceptor->open(local(), ec);
  if (!ec) m.acceptor->bind(local::endpoint(m.path), ec);
  if (!ec) m.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    m.acceptor.reset();
    return fail("listen unix " + m.path + ": " + ec.message());
  }
  std::filesystem::permissions(m.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, fec);
  m.work.emplace(m.ioc.get_executor());
  m.accept();
  for (int i = 0; i < 2; ++i) m.threads.emplace_back([&m] { m.ioc.run(); });
  m.running = true;
  return {};
}

void IpcEndpoint::stop() {
  auto& m = *impl_;
  if (!m.running) return;
  m.running = false;
  net::post(m.acceptor->get_executor(), [&m] {
    boost::system::error_code ec;
    m.acceptor->close(ec);
  });
  m.work.reset();
  m.ioc.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  std::error_code fec;
  std::filesystem::remove(m.path, fec);
}

}  // namespace eth::rpc
