// The key HTTP server on Boost.Beast: the acceptor on a context of its own (so a slow handler never keeps
// connections from being accepted), connections spread over single-threaded worker contexts.
#include "src/server/svc/key_server.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "eth/common/boundary.hpp"
#include "eth/rpc/conn_set.hpp"
#include "eth/rpc/listener.hpp"
#include "src/log/log.hpp"

namespace vyn::server::svc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The answer to a request whose handler threw, after one log line naming the method (cut: it is the
// client's text) and the route pattern.
KeyReply escaped(const log::Log* lg, std::string_view method, std::string_view route, const std::string& what) {
  try {
    const std::string m(method.substr(0, 16));
    if (lg) lg->Error("key service handler failed with an exception", "method", m, "route", std::string(route), "error", what);
    else eth::reportEscape("key service " + m + " " + std::string(route), what);
  } catch (...) {
    // out of memory even for the log line: the answer below still goes out
  }
  return TextReply(500, "internal server error");
}

}  // namespace

std::vector<std::string> KeyRequest::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

std::string KeyRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool KeyRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

KeyReply TextReply(int status, std::string text) {
  KeyReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

KeyRequest MakeKeyRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers, std::string body,
                          std::string remoteAddr) {
  KeyRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.path = percentDecode(std::string_view(r.target).substr(0, q));
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.remoteAddr = std::move(remoteAddr);
  return r;
}

void KeyRouteTable::Handle(std::string pattern, KeyHandler h) { routes_[std::move(pattern)] = std::move(h); }

KeyReply KeyRouteTable::Serve(const KeyRequest& r) const {
  const KeyHandler* best = nullptr;
  const std::string* bestPattern = nullptr;
  for (const auto& [pattern, h] : routes_) {
    bool match = pattern.ends_with('/') ? r.path.starts_with(pattern) : r.path == pattern;
    if (match && (!bestPattern || pattern.size() >= bestPattern->size())) {
      best = &h;
      bestPattern = &pattern;
    }
  }
  if (!best) return TextReply(404, "404 page not found\n");
  return eth::guarded([&] { return (*best)(r); },
                      [&](const std::string& what) { return escaped(lg_, r.method, *bestPattern, what); });
}

struct KeyServer::Impl {
  std::string host;
  uint16_t port = 0;
  KeyHandler handler;
  Options opts;
  std::shared_ptr<eth::rpc::Workers> workers;  // opts.workers, or the server's own
  bool ownWorkers = false;

  std::mutex mu;
  std::condition_variable cv;
  uint16_t boundPort = 0;
  bool listening = false, stopped = false;

  // Last: its contexts end first, and sessions they still hold report to the members above.
  eth::rpc::Listener<tcp> listener;
};

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kFirstRead = 4096;

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, KeyServer::Impl* srv) : stream_(std::move(s)), srv_(srv) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Session() {
    if (conn_) srv_->listener.conns().remove(*conn_);
  }
  // On the connection's own context.
  void run() {
    // Closing for room happens on the connection's own context too.
    conn_ = srv_->listener.conns().add([w = weak_from_this(), ex = stream_.get_executor()] {
      net::post(ex, [w] {
        if (auto s = w.lock()) s->closeSocket();
      });
    });
    conn_->fd = stream_.socket().native_handle();
    waitRequest();
  }

 private:
  // Waits for the first byte of the next request; the connection is idle meanwhile, and may be closed to make
  // room for a new one.
  void waitRequest() {
    parser_.emplace();
    parser_->body_limit(srv_->opts.maxBodyBytes);
    parser_->header_limit(kMaxHeaderBytes);
    if (buf_.size() > 0) return readHeader();  // the client sent it already
    conn_->markIdle();
    stream_.expires_after(srv_->opts.idleTimeout);
    stream_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      self->conn_->markBusy();
      if (ec) return self->closeSocket();
      self->readHeader();
    });
  }

  void readHeader() {
    stream_.expires_after(srv_->opts.headerTimeout);
    http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->onRead(ec);
      if (self->parser_->is_done()) return self->onRead({});
      self->stream_.expires_after(self->srv_->opts.readTimeout);
      http::async_read(self->stream_, self->buf_, *self->parser_,
                       [self](beast::error_code ec, size_t) { self->onRead(ec); });
    });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return reply(413, "request body too large\n", false);
    if (ec == http::error::header_limit) return reply(431, "431 Request Header Fields Too Large", false);
    // A request that is no HTTP is told so; a peer that went, or ran out of time, is let go.
    if (ec && isHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
      return reply(400, "400 Bad Request", false);
    if (ec) return close();
    auto req = std::make_shared<http::request<http::string_body>>(parser_->release());
    const bool keep = req->keep_alive();
    // The request is a unit of the runtime: its record is made and its handler run on a worker, under the
    // boundary, with its deadline and abort flag; the endpoint counts it for the stop until its job ends (run,
    // or dropped by workers that stop).
    auto* srv = srv_;
    auto unit = srv->workers->begin(conn_->gone);
    if (!unit) return reply(503, unit.error().message + "\n", false);
    stream_.expires_never();  // until the answer is written
    std::shared_ptr<void> ended(nullptr, [srv](void*) { srv->listener.calls().ended(); });
    auto ok = srv->workers->submit([self = shared_from_this(), srv, req, keep, ended,
                                    unit = std::make_shared<eth::rpc::Workers::Unit>(std::move(*unit))]() mutable {
      KeyReply out = eth::guarded(
          [&] {
            std::vector<std::pair<std::string, std::string>> headers;
            for (const auto& f : *req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            KeyRequest r = MakeKeyRequest(std::string(req->method_string()), std::string(req->target()),
                                          std::move(headers), std::move(req->body()), self->remote_);
            r.abort = &unit->flag();
            eth::UnitScope scope(unit->guard);  // the unit of the work nested in the route
            return srv->handler(r);
          },
          [&](const std::string& what) { return escaped(srv->opts.lg, req->method_string(), "(handler)", what); });
      unit.reset();
      req.reset();
      auto ex = self->stream_.get_executor();
      net::post(ex, [self = std::move(self), out = std::move(out), keep]() mutable { self->write(std::move(out), keep); });
    });
    srv->listener.calls().started();
    if (!ok) return reply(503, ok.error().message + "\n", false);
  }

  void reply(int status, std::string text, bool keep) { write(TextReply(status, std::move(text)), keep); }

  void write(KeyReply out, bool keep) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(unsigned(out.status));
    for (auto& [k, v] : out.headers) res->insert(k, v);
    res->body() = std::move(out.body);
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(srv_->opts.readTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec || !keep) return self->close();
      self->waitRequest();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void closeSocket() {
    if (conn_) conn_->fd = -1;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  KeyServer::Impl* srv_;
  std::shared_ptr<eth::rpc::Conn> conn_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
};

}  // namespace

KeyServer::KeyServer(std::string host, uint16_t port, KeyHandler handler, Options opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->workers = opts.workers;
  if (!impl_->workers) {
    eth::rpc::WorkerLimits l;
    l.threads = std::max(2, opts.threads);
    l.callTimeout = opts.callTimeout;
    l.quickBudget = std::chrono::microseconds(0);
    impl_->workers = std::make_shared<eth::rpc::Workers>(l);
    impl_->ownWorkers = true;
  }
}

KeyServer::~KeyServer() { (void)Shutdown(std::chrono::seconds(0)); }

errors::Result<void> KeyServer::Listen() {
  auto& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.stopped) return std::unexpected(errors::Str("http: Server closed"));
  const std::string where = "listen tcp " + m.host + ":" + std::to_string(m.port) + ": ";
  beast::error_code ec;
  auto addr = net::ip::make_address(m.host.empty() ? "0.0.0.0" : m.host, ec);
  if (ec) {
    // A host name: resolve it.
    net::io_context resolveCtx(1);
    tcp::resolver res(resolveCtx);
    auto eps = res.resolve(m.host, std::to_string(m.port), ec);
    if (ec || eps.empty()) return std::unexpected(errors::Str(where + ec.message()));
    addr = eps.begin()->endpoint().address();
  }
  eth::rpc::Listener<tcp>::Options o;
  o.threads = std::max(1, m.opts.threads);
  o.maxConnections = m.opts.maxConnections;
  o.fdReserve = m.opts.fdReserve;
  o.name = "key service";
  auto opened = m.listener.open(tcp::endpoint(addr, m.port), o, [&m](tcp::socket&& sock) {
    std::make_shared<Session>(std::move(sock), &m)->run();
  });
  if (!opened) return std::unexpected(errors::Str(where + opened.error().message));
  m.boundPort = m.listener.localEndpoint().port();
  m.listening = true;
  return {};
}

void KeyServer::Serve() {
  auto& m = *impl_;
  std::unique_lock lk(m.mu);
  if (!m.listening || m.stopped) return;
  if (auto ok = m.listener.run(); !ok) {
    if (m.opts.lg) m.opts.lg->Error("key service could not start", "error", ok.error().message);
    return;
  }
  m.cv.wait(lk, [&] { return m.stopped; });
}

errors::Result<void> KeyServer::Shutdown(std::chrono::nanoseconds deadline) {
  auto& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.stopped) return {};
    m.stopped = true;
  }
  m.cv.notify_all();  // Serve returns
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  m.listener.cancel();
  const bool idle = m.listener.calls().waitNone(std::max(wait, std::chrono::milliseconds(0)));
  const bool ended = m.listener.stop(std::chrono::milliseconds(0));
  if (m.ownWorkers) (void)m.workers->stop();
  if (!ended) {
    // Requests that did not stop in time post their answers to this server's contexts: it is left to them.
    eth::reportEscape("key service", "stopped with requests still running");
    auto kept = std::make_unique<Impl>();
    kept->opts = m.opts;
    kept->workers = m.workers;
    kept->boundPort = m.boundPort;
    kept->stopped = true;
    eth::rpc::keepForever(std::shared_ptr<Impl>(impl_.release()));
    impl_ = std::move(kept);
  }
  if (!idle) return std::unexpected(errors::Str("context deadline exceeded"));
  return {};
}

uint16_t KeyServer::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundPort;
}

size_t KeyServer::Connections() const { return impl_->listener.connections(); }

}  // namespace vyn::server::svc
