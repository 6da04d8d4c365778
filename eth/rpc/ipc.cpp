#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <filesystem>
#include <thread>

#include "eth/common/boundary.hpp"
#include "eth/common/deadline_timer.hpp"
#include "eth/rpc/conn_set.hpp"
#include "eth/rpc/http.hpp"
#include "eth/rpc/json_scan.hpp"
#include "eth/rpc/listener.hpp"
#include "eth/rpc/refusal.hpp"
#include "eth/rpc/stream_writer.hpp"

namespace eth::rpc {

namespace net = boost::asio;
using local = net::local::stream_protocol;

namespace {

constexpr size_t kMaxCallsPerConnection = 16;  // calls on the workers at once; further requests wait unread
constexpr size_t kKeptBuffer = 64 * 1024;  // a connection's input beyond this is freed once handled

// Shared by the sessions of one endpoint.
struct IpcShared {
  std::shared_ptr<Server> server;
  IpcConfig cfg;
  std::shared_ptr<SendBudget> budget;  // unsent answers
  std::shared_ptr<ReadBudget> readBudget;  // unfinished requests
  // Last: its contexts end first, and sessions they still hold report to the members above.
  Listener<local> listener;
};

class IpcSession : public StreamWriter, public std::enable_shared_from_this<IpcSession> {
 public:
  IpcSession(local::socket sock, IpcShared* ep)
      : StreamWriter(sock.get_executor(), ep->cfg.writeTimeout, true), sock_(std::move(sock)), ep_(ep) {}
  ~IpcSession() override { finish(); }

  void start() {
    // Closed for room (of connections, of the read budget, or of the send budget: chosen as the connection that
    // has taken nothing for the longest, what it holds given back as its write fails) on its own context; while
    // no call of it runs it may be.
    openQueue(ep_->budget, ep_->cfg.maxQueuedMessages, ep_->cfg.maxQueuedBytes, "\n");
    conn_ = ep_->listener.conns().add(closer());
    conn_->fd = sock_.native_handle();
    conn_->markIdle();
    hold_.emplace(ep_->readBudget, closer());
    read();
  }

  void closeNow() {
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->hardClose(); });
  }

 private:
  std::shared_ptr<StreamWriter> keep() override { return shared_from_this(); }
  void write(const Buffers& bufs, std::function<void(boost::system::error_code)> done) override {
    net::async_write(sock_, bufs, [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
  }
  // The client is told why as the last message it is sent: counted whatever the bounds hold, as it is small.
  void tell(bool, const std::string& why) override {
    out_.push_back(OutMsg{connectionError(kServerError, why), nullptr, "\n"});
    queue_->add(out_.back());
    if (out_.size() == 1) writeNext();
  }
  static constexpr size_t kMaxRequest = 16 * 1024 * 1024;

  void hardClose() override {
    if (conn_) conn_->fd = -1;
    boost::system::error_code ec;
    sock_.shutdown(local::socket::shutdown_both, ec);
    sock_.close(ec);
    stopTimers();
  }

  void read() {
    // What is held of an unfinished request (its room, which grows by doubling) counts against the budget.
    if (!hold_->hold(in_.capacity())) {
      queue_->send(connectionError(kServerError, kReadBusyText));
      closeNow();
      return;
    }
    sock_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return self->finish();
      self->in_.append(self->chunk_.data(), n);
      if (!self->drain()) return;
      self->read();
    });
  }

  // Handles every complete request in the input; false when reading must stop (the connection ends, or too
  // many of its calls are on the workers: reading resumes when one ends).
  bool drain() {
    for (;;) {
      if (calls_ >= kMaxCallsPerConnection) {
        paused_ = true;
        return false;
      }
      size_t start = 0;
      while (start < in_.size() && std::isspace(static_cast<unsigned char>(in_[start]))) ++start;
      in_.erase(0, start);
      if (in_.empty()) return true;
      size_t n = 0;
      if (in_.front() == '{' || in_.front() == '[') {
        // An object or a batch: its end is found by its brackets, whatever its depth; the server reads it and
        // answers one too deep as any other transport does (-32700), and the connection goes on.
        auto end = extent_.find(in_);
        if (!end) {
          if (in_.size() > kMaxRequest) {
            queue_->send(connectionError(kInvalidRequest, "request too large"));
            closeNow();
            return false;
          }
          return true;
        }
        extent_.reset();
        n = *end;
      } else {
        auto st = scanStream(in_, n);
        if (st == ScanState::Incomplete) {
          if (in_.size() > kMaxRequest) {
            queue_->send(connectionError(kInvalidRequest, "request too large"));
            closeNow();
            return false;
          }
          return true;
        }
        if (st == ScanState::Invalid) {
          queue_->send(connectionError(kParseError, "parse error"));
          closeNow();
          return false;
        }
      }
      std::string req = in_.substr(0, n);
      in_.erase(0, n);
      if (in_.capacity() > kKeptBuffer && in_.size() < kKeptBuffer / 2) in_.shrink_to_fit();  // not kept
      CallContext ctx;
      ctx.transport = Transport::Ipc;
      ctx.notifier = queue_;
      ctx.connection = conn_->id;
      ctx.cancel = conn_->gone;
      ctx.calls = &ep_->listener.calls();
      auto reply = ep_->server->dispatch(std::move(req), ctx, [self = shared_from_this()](std::string answer, CallContext&) mutable {
        auto ex = self->sock_.get_executor();
        net::post(ex, [self = std::move(self), answer = std::move(answer)]() mutable { self->callDone(std::move(answer)); });
      });
      if (!reply) {
        if (calls_++ == 0) conn_->markBusy();
        continue;
      }
      if (!reply->empty()) queue_->sendAnswer(std::move(*reply));
      ctx.activatePending();
    }
  }

  void callDone(std::string answer) {
    if (!answer.empty()) queue_->sendAnswer(std::move(answer));
    if (--calls_ == 0) conn_->markIdle();
    if (paused_ && !done_) {
      paused_ = false;
      if (drain()) read();
    }
  }

  void finish() override {
    if (done_ || !queue_) return;
    done_ = true;
    queue_->close();
    in_ = std::string();
    hold_->release();
    ep_->listener.conns().remove(*conn_);
    ep_->server->connectionClosed(queue_.get());
  }

  local::socket sock_;
  IpcShared* ep_;
  std::shared_ptr<Conn> conn_;
  std::optional<ReadBudget::Hold> hold_;
  std::array<char, 16384> chunk_;
  std::string in_;
  BracketExtent extent_;  // of the request at the start of in_
  size_t calls_ = 0;
  bool paused_ = false;
};

}  // namespace

struct IpcEndpoint::Impl {
  std::string path;
  IpcShared shared;
};

IpcEndpoint::IpcEndpoint(std::shared_ptr<Server> server, std::string path, IpcConfig cfg)
    : impl_(std::make_unique<Impl>()) {
  impl_->shared.server = std::move(server);
  impl_->shared.cfg = cfg;
  impl_->shared.budget = cfg.sendBudget ? cfg.sendBudget : SendBudget::process();
  impl_->shared.readBudget = cfg.readBudget ? cfg.readBudget : ReadBudget::process();
  impl_->path = std::move(path);
}

IpcEndpoint::~IpcEndpoint() { stop(); }

const std::string& IpcEndpoint::path() const { return impl_->path; }

Result<void> IpcEndpoint::start() {
  auto& m = *impl_;
  if (m.shared.listener.running()) return {};
  if (m.path.size() >= sizeof(sockaddr_un{}.sun_path))
    return fail("path too long for a Unix socket: " + m.path);
  std::error_code fec;
  auto dir = std::filesystem::path(m.path).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, fec);
  std::filesystem::remove(m.path, fec);  // a socket file left by an earlier run
  Listener<local>::Options o;
  o.threads = 2;
  o.maxConnections = m.shared.cfg.maxConnections;
  o.fdReserve = m.shared.cfg.fdReserve;
  o.tellBusy = false;
  o.reuseAddress = false;
  o.name = "rpc IPC endpoint";
  auto opened = m.shared.listener.open(local::endpoint(m.path), o, [&m](local::socket&& sock, bool) {
    std::make_shared<IpcSession>(std::move(sock), &m.shared)->start();
  });
  if (!opened) return fail("listen unix " + m.path + ": " + opened.error().message);
  std::filesystem::permissions(m.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, fec);
  return m.shared.listener.run();
}

void IpcEndpoint::cancel() { impl_->shared.listener.cancel(); }

void IpcEndpoint::stop(std::optional<std::chrono::milliseconds> wait) {
  auto& m = *impl_;
  if (!m.shared.listener.running()) return;
  const bool ended = m.shared.listener.stop(wait.value_or(StopBudget::current().shareMs(kEndpointStopShare)));
  std::error_code fec;
  std::filesystem::remove(m.path, fec);
  if (ended) return;
  // Units that did not stop in time still hold this endpoint's contexts: it is left to them (the node is
  // ending).
  leaveToRunningUnits(impl_, "rpc IPC endpoint " + m.path, "stopped with calls still running", [](const Impl& old) {
    auto kept = std::make_unique<Impl>();
    kept->shared.server = old.shared.server;
    kept->shared.cfg = old.shared.cfg;
    kept->shared.budget = old.shared.budget;
    kept->shared.readBudget = old.shared.readBudget;
    kept->path = old.path;
    return kept;
  });
}

}  // namespace eth::rpc
