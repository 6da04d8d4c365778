#pragma once
// The connection and stop code that every listener of the node shares: the HTTP and WebSocket endpoint, the
// IPC endpoint, the key service. Boost.Asio: include it only where a listener is built.
//
//  - the acceptor has an I/O context and thread of its own: whatever a connection's thread is doing, new
//    connections are taken; connections are spread over single-threaded contexts, one per thread, and a
//    connection stays on its context (its handlers never run on two threads at once). A request run where it
//    was read that passes its budget hands its context's loop over to a thread started for it (ConnThread) and
//    goes on where it is; its thread ends with it, counted in calls() until then;
//  - the connections count in a ConnectionSet (the listener's cap and the process's descriptor budget); past
//    them a new connection takes the place of the one idle the longest, or is refused; while the process is
//    out of descriptors, accepting backs off;
//  - every loop runs under the runtime's boundary (eth::runLoop): a handler that throws never ends a thread;
//  - the work of a connection runs on the workers as units (runtime.hpp), counted in calls() while it runs;
//  - the stop, in order: cancel() takes no new connection and raises the gone flag of every connection (the
//    timer then aborts their units); stop() ends the loops and waits a bounded time for the units still
//    running. Units that run on past it still post their answers to this listener's contexts: stop() then
//    answers false, and the owner leaves what those units reach (the listener included) to them (keepForever):
//    the process is ending, and no unit ever touches what was freed.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "eth/common/boundary.hpp"
#include "eth/common/error.hpp"
#include "eth/common/fd_budget.hpp"
#include "eth/rpc/conn_set.hpp"
#include "eth/rpc/conn_thread.hpp"

namespace eth::rpc {

template <class Protocol>
class Listener {
 public:
  using Socket = typename Protocol::socket;
  using Acceptor = typename Protocol::acceptor;
  using Endpoint = typename Protocol::endpoint;
  struct Options {
    int threads = 2;              // connection contexts (at least 1)
    size_t maxConnections = 1000; // 0: no cap
    size_t fdReserve = 1024;
    bool mayEvict = true;         // past the cap, close the connection idle the longest for a new one
    bool tellBusy = true;         // a refused connection is told why (503) before it is closed
    size_t reserve = 0;           // past the cap, connections taken on trial (ConnectionSet::admit)
    bool reuseAddress = true;
    std::string name = "listener";  // where its escaped exceptions are reported
  };
  // Called on the new connection's own context; reserved: taken on trial into the reserve (the session serves
  // only a request that may use it, and adds the connection to conns() as reserved).
  using OnConnection = std::function<void(Socket&&, bool reserved)>;

  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (running_) (void)stop(std::chrono::milliseconds(0));
  }

  // Makes the contexts, binds and listens; the loops start with run().
  Result<void> open(const Endpoint& ep, Options o, OnConnection onConn) {
    opts_ = std::move(o);
    onConn_ = std::move(onConn);
    const int n = std::max(1, opts_.threads);
    for (int i = 0; i < n; ++i) {
      ctxs_.push_back(std::make_unique<boost::asio::io_context>(1));
      loops_.push_back(std::make_unique<Loop>());
      loops_.back()->ctx = ctxs_.back().get();
      // A context's reactor is made on first use and needs descriptors of its own: made now, not when the
      // process may have none to spare (an accept onto it would throw).
      Socket warm(*ctxs_.back());
      boost::asio::steady_timer warmTimer(*ctxs_.back());
    }
    acceptCtx_ = std::make_unique<boost::asio::io_context>(1);
    acceptor_.emplace(*acceptCtx_);
    boost::system::error_code ec;
    acceptor_->open(ep.protocol(), ec);
    if (!ec && opts_.reuseAddress) acceptor_->set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.reset();
      return fail(ec.message());
    }
    backoff_.emplace(*acceptCtx_);
    conns_ = std::make_unique<ConnectionSet>(opts_.maxConnections, opts_.fdReserve, opts_.reserve);
    return {};
  }

  // Starts the loops. On failure everything started is stopped again.
  Result<void> run() {
    for (auto& c : ctxs_) work_.emplace_back(c->get_executor());
    acceptWork_.emplace(acceptCtx_->get_executor());
    running_ = true;
    accept();
    try {
      for (auto& l : loops_) {
        std::lock_guard lk(l->mu);
        l->thread = std::thread([this, l = l.get()] { runContext(*l); });
      }
      acceptThread_ = std::thread([this] { runLoop(opts_.name, [this] { acceptCtx_->run(); }); });
    } catch (const std::system_error& e) {
      (void)stop(std::chrono::milliseconds(0));
      return fail(std::string("cannot start the listener's threads: ") + e.what());
    }
    return {};
  }

  Endpoint localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_ ? acceptor_->local_endpoint(ec) : Endpoint();
  }
  ConnectionSet& conns() { return *conns_; }
  InflightCalls& calls() { return calls_; }
  bool running() const { return running_; }
  size_t connections() const { return conns_ ? conns_->size() : 0; }

  // No new connection; the units of every connection are told to stop.
  void cancel() {
    if (!running_ || cancelled_) return;
    cancelled_ = true;
    conns_->cancelAll();
    boost::asio::post(*acceptCtx_, [this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      backoff_->cancel();
    });
  }

  // Ends the loops and waits at most `wait` for the units still running. False when some ran on past it: the
  // owner must then leave this listener (and what the units reach) to them; the sockets are shut down here.
  bool stop(std::chrono::milliseconds wait) {
    if (!running_) return true;
    cancel();
    running_ = false;
    acceptWork_.reset();
    acceptCtx_->stop();
    if (acceptThread_.joinable()) acceptThread_.join();
    work_.clear();
    for (auto& l : loops_) {
      std::thread t;
      {
        std::lock_guard lk(l->mu);
        l->stopped = true;  // no more hand-overs: the thread that runs it now is the one to join
        t = std::move(l->thread);
      }
      // After what was posted to it before: a request posted to be run where it was read is run (its unit is
      // aborted by now, so it answers that at once) and ends, rather than stay unrun for the whole wait below.
      auto* ctx = l->ctx;
      boost::asio::post(*ctx, [ctx] { ctx->stop(); });
      if (t.joinable()) t.join();
      else ctx->stop();
    }
    if (!calls_.waitNone(wait)) {
      conns_->shutdownAll();
      return false;
    }
    // The accept context goes first: a pending accept holds a socket of one of the connection contexts.
    backoff_.reset();
    acceptor_.reset();
    acceptCtx_.reset();
    loops_.clear();
    ctxs_.clear();
    return true;
  }

 private:
  // One connection context and the thread that runs its loop now.
  struct Loop {
    boost::asio::io_context* ctx = nullptr;
    std::mutex mu;
    std::thread thread;
    bool stopped = false;
  };
  // A thread's run of a context's loop, until the context stops or the loop is handed over to another thread.
  class Runner final : public ConnThread {
   public:
    Runner(Listener& l, Loop& loop) : l_(l), loop_(loop) {}
    void post(std::function<void()> job) override { boost::asio::post(*loop_.ctx, std::move(job)); }
    bool handOver() noexcept override {
      std::lock_guard lk(loop_.mu);
      if (left_.load(std::memory_order_relaxed) || loop_.stopped) return false;
      try {
        std::thread next([l = &l_, loop = &loop_] { l->runContext(*loop); });
        loop_.thread.detach();  // this runner's: it ends by itself once its job has
        loop_.thread = std::move(next);
      } catch (const std::system_error&) {
        return false;
      }
      l_.calls_.started();  // the stop waits for it as for a unit
      left_.store(true, std::memory_order_release);
      return true;
    }
    bool handedOver() const noexcept override { return left_.load(std::memory_order_acquire); }

   private:
    Listener& l_;
    Loop& loop_;
    std::atomic<bool> left_{false};
  };
  void runContext(Loop& loop) {
    Runner me(*this, loop);
    ConnThread::current() = &me;
    runLoop(opts_.name, [&] {
      while (!me.handedOver() && loop.ctx->run_one() > 0) {
      }
    });
    ConnThread::current() = nullptr;
    if (!me.handedOver()) return;
    // What its job posted after the hand-over waits in the context's queue: the thread that runs it now is woken
    // for it.
    boost::asio::post(*loop.ctx, [] {});
    calls_.ended();
  }

  void accept() {
    auto& target = *ctxs_[next_++ % ctxs_.size()];
    acceptor_->async_accept(target.get_executor(), [this](boost::system::error_code ec, Socket sock) {
      if (ec) {
        if (ec == boost::asio::error::operation_aborted || !acceptor_->is_open()) return;
        if (ec.category() == boost::system::system_category() && fd::outOfResources(ec.value())) return backOff();
      } else {
        backoffDelay_.reset();
        if (const auto room = conns_->admit(opts_.mayEvict); room != ConnectionSet::Room::Refused) {
          // Started on the connection's own context.
          const bool reserved = room == ConnectionSet::Room::Trial;
          auto ex = sock.get_executor();
          boost::asio::post(ex, [this, reserved, s = std::make_shared<Socket>(std::move(sock))]() mutable {
            eth::boundary(opts_.name, [&] { onConn_(std::move(*s), reserved); }, [] {});
          });
        } else {
          if (opts_.tellBusy) ConnectionSet::tellBusy(sock.native_handle());
          boost::system::error_code cec;
          sock.shutdown(Socket::shutdown_both, cec);
          sock.close(cec);
        }
      }
      accept();
    });
  }
  // Out of descriptors: close an idle connection if there is one, and wait a little before accepting again
  // (the waiting connection stays in the backlog; accepting at once would only fail again, at full speed).
  void backOff() {
    conns_->evictIdle();
    backoff_->expires_after(backoffDelay_.next());
    backoff_->async_wait([this](boost::system::error_code ec) {
      if (!ec && acceptor_->is_open()) accept();
    });
  }

  Options opts_;
  OnConnection onConn_;
  // Before the contexts: sessions that handlers of a stopped context still hold end when it is destroyed, and
  // they report to these.
  std::unique_ptr<ConnectionSet> conns_;
  InflightCalls calls_;
  std::vector<std::unique_ptr<boost::asio::io_context>> ctxs_;
  std::unique_ptr<boost::asio::io_context> acceptCtx_;
  std::optional<Acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> backoff_;
  fd::AcceptBackoff backoffDelay_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> acceptWork_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::thread acceptThread_;
  size_t next_ = 0;
  bool running_ = false;
  bool cancelled_ = false;
};

}  // namespace eth::rpc
