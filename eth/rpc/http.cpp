// Boost.Beast stays inside this file: it compiles slowly.
#include "eth/rpc/http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <unistd.h>

namespace eth::rpc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool isIpLiteral(const std::string& h) {
  boost::system::error_code ec;
  net::ip::make_address(h, ec);
  return !ec;
}

// Host header without its port ("[::1]:8545" -> "::1").
std::string hostName(const std::string& hostHeader) {
  std::string h = hostHeader;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(1, close - 1);
  }
  auto colon = h.rfind(':');
  if (colon != std::string::npos && h.find(':') == colon) h = h.substr(0, colon);
  return h;
}

}  // namespace

bool hostAllowed(const std::vector<std::string>& vhosts, const std::string& hostHeader) {
  std::string host = lower(hostName(hostHeader));
  // Requests by address cannot be DNS-rebinding attacks; and a request without Host is not from a browser.
  if (host.empty() || isIpLiteral(host)) return true;
  for (auto& v : vhosts)
    if (v == "*" || lower(v) == host) return true;
  return false;
}

bool originAllowed(const std::vector<std::string>& cors, const std::string& origin) {
  for (auto& c : cors)
    if (c == "*" || lower(c) == lower(origin)) return true;
  return false;
}

bool wsOriginAllowed(const std::vector<std::string>& origins, const std::string& origin, bool hasOrigin) {
  if (!hasOrigin) return true;  // not a browser: the origin check protects browsers only
  std::vector<std::string> allowed;
  for (auto& o : origins) {
    if (o == "*") return true;
    if (!o.empty()) allowed.push_back(lower(o));
  }
  if (allowed.empty()) {
    allowed.push_back("http://localhost");
    char name[256];
    if (gethostname(name, sizeof name) == 0) allowed.push_back("http://" + lower(name));
  }
  std::string o = lower(origin);
  for (auto& a : allowed) {
    if (a == o) return true;
    // An allowed origin without scheme or port matches any scheme and port of that host.
    auto strip = [](std::string s) {
      if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
      return hostName(s);
    };
    if (a.find("://") == std::string::npos && strip(a) == strip(o)) return true;
    if (strip(a) == strip(o) && a.substr(0, a.find("://")) == o.substr(0, o.find("://")) &&
        a.find(':', a.find("://") + 3) == std::string::npos)
      return true;
  }
  return false;
}

struct HttpEndpoint::Impl {
  std::shared_ptr<Server> server;
  HttpConfig cfg;
  // One single-threaded context per worker thread: a connection lives on one of them, so its handlers never
  // hop between threads (no strand, no cross-thread wake-ups). The acceptor lives on the first.
  std::vector<std::unique_ptr<net::io_context>> ctxs;
  size_t nextCtx = 0;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  uint16_t port = 0;
  bool running = false;

  void accept();
};

namespace {

class WsSession;

// Outgoing queue of one WebSocket connection; usable from any thread.
class WsNotifier : public Notifier {
 public:
  explicit WsNotifier(std::weak_ptr<WsSession> s, size_t max) : s_(std::move(s)), max_(max) {}
  bool send(std::string message) override;
  bool closed() const override { return closed_.load(); }
  std::atomic<bool> closed_{false};
  std::atomic<size_t> queued_{0};

 private:
  std::weak_ptr<WsSession> s_;
  size_t max_;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& sock, HttpEndpoint::Impl* ep) : ws_(std::move(sock)), ep_(ep) {}

  void start(http::request<http::string_body> req, std::string origin) {
    notifier_ = std::make_shared<WsNotifier>(weak_from_this(), ep_->cfg.maxQueuedMessages);
    origin_ = std::move(origin);
    ws_.read_message_max(ep_->cfg.maxBodyBytes);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

  void enqueue(std::string msg) {
    net::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)]() mutable {
      self->out_.push_back(std::move(msg));
      if (self->out_.size() == 1) self->writeNext();
    });
  }

  void closeSlow() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return finish();
    read();
  }
  void read() {
    buf_.consume(buf_.size());
    ws_.async_read(buf_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
  }
  void onRead(beast::error_code ec, size_t) {
    if (ec) return finish();
    std::string body = beast::buffers_to_string(buf_.data());
    CallContext ctx;
    ctx.transport = Transport::WebSocket;
    ctx.notifier = notifier_;
    ctx.origin = origin_;
    auto reply = ep_->server->handle(body, ctx);
    if (!reply.empty()) notifier_->send(std::move(reply));
    ctx.activatePending();
    read();
  }
  void writeNext() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
  }
  void onWrite(beast::error_code ec, size_t) {
    if (ec) return finish();
    out_.pop_front();
    notifier_->queued_.fetch_sub(1);
    if (!out_.empty()) writeNext();
  }
  void finish() {
    if (done_) return;
    done_ = true;
    notifier_->closed_ = true;
    ep_->server->connectionClosed(notifier_.get());
  }

  websocket::stream<beast::tcp_stream> ws_;
  HttpEndpoint::Impl* ep_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::shared_ptr<WsNotifier> notifier_;
  std::string origin_;
  bool done_ = false;

 public:
  ~WsSession() { finish(); }
};

bool WsNotifier::send(std::string message) {
  if (closed_) return false;
  auto s = s_.lock();
  if (!s) return false;
  if (queued_.fetch_add(1) >= max_) {
    // The peer does not read fast enough: drop it rather than let the queue grow.
    closed_ = true;
    s->closeSlow();
    return false;
  }
  s->enqueue(std::move(message));
  return true;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& sock, HttpEndpoint::Impl* ep) : stream_(std::move(sock)), ep_(ep) {}
  void run() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    read();
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(ep_->cfg.maxBodyBytes);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(ep_->cfg.idleTimeout);
    http::async_read(stream_, buf_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) {
      HttpReply r{413, "text/plain", "content length too large\n"};
      return send(r, false, "");
    }
    if (ec) return close();
    auto req = parser_->release();
    std::string origin(req[http::field::origin]);
    bool hasOrigin = req.find(http::field::origin) != req.end();
    if (websocket::is_upgrade(req)) {
      if (!ep_->cfg.ws) return send(HttpReply{400, "text/plain", "websocket not enabled\n"}, false, "");
      if (!wsOriginAllowed(ep_->cfg.wsOrigins, origin, hasOrigin))
        return send(HttpReply{403, "text/plain", "websocket: request origin not allowed\n"}, false, "");
      stream_.expires_never();
      std::make_shared<WsSession>(stream_.release_socket(), ep_)->start(std::move(req), origin);
      return;
    }
    if (!ep_->cfg.http) return send(HttpReply{400, "text/plain", "only websocket connections are served\n"}, false, "");
    bool keep = req.keep_alive();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    // A mounted route is a service of its own: it applies its own virtual hosts and CORS origins.
    if (auto it = ep_->cfg.routes.find(path); it != ep_->cfg.routes.end()) {
      HttpRequestView v{std::string(req.method_string()), target, req.body(), std::string(req[http::field::host]),
                        origin, std::string(req[http::field::content_type])};
      return send(it->second(v), keep, "");
    }
    if (!hostAllowed(ep_->cfg.vhosts, std::string(req[http::field::host])))
      return send(HttpReply{403, "text/plain", "invalid host specified\n"}, keep, "");
    std::string corsOrigin = hasOrigin && originAllowed(ep_->cfg.cors, origin) ? origin : "";
    if (req.method() == http::verb::options) {
      HttpReply r{200, "text/plain", ""};
      if (!corsOrigin.empty()) {
        r.headers.emplace_back("Access-Control-Allow-Methods", "POST, GET");
        r.headers.emplace_back("Access-Control-Allow-Headers", std::string(req[http::field::access_control_request_headers]).empty()
                                                                   ? "Content-Type"
                                                                   : std::string(req[http::field::access_control_request_headers]));
        r.headers.emplace_back("Access-Control-Max-Age", "600");
      }
      return send(r, keep, corsOrigin);
    }
    if (req.method() == http::verb::get && req.body().empty()) return send(HttpReply{200, "text/plain", ""}, keep, corsOrigin);
    if (req.method() != http::verb::post)
      return send(HttpReply{405, "text/plain", "method not allowed\n"}, keep, corsOrigin);
    std::string ct = lower(std::string(req[http::field::content_type]));
    ct = ct.substr(0, ct.find(';'));
    while (!ct.empty() && ct.back() == ' ') ct.pop_back();
    if (ct != "application/json" && ct != "application/json-rpc" && ct != "application/jsonrequest")
      return send(HttpReply{415, "text/plain", "invalid content type, only application/json is supported\n"}, keep,
                  corsOrigin);
    CallContext ctx;
    ctx.transport = Transport::Http;
    ctx.origin = origin;
    ctx.remote = remote_;
    HttpReply r;
    r.body = ep_->server->handle(req.body(), ctx);
    send(r, keep, corsOrigin);
  }

  void send(const HttpReply& r, bool keep, const std::string& corsOrigin) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status(r.status), 11);
    res->set(http::field::content_type, r.contentType);
    if (!corsOrigin.empty()) {
      bool any = std::find(ep_->cfg.cors.begin(), ep_->cfg.cors.end(), "*") != ep_->cfg.cors.end();
      res->set(http::field::access_control_allow_origin, any ? "*" : corsOrigin);
      res->set(http::field::vary, "Origin");
    }
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = r.body;
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(ep_->cfg.writeTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec || !keep) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  HttpEndpoint::Impl* ep_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
};

}  // namespace

void HttpEndpoint::Impl::accept() {
  auto& target = *ctxs[nextCtx++ % ctxs.size()];
  acceptor->async_accept(target.get_executor(), [this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    } else {
      std::make_shared<HttpSession>(std::move(sock), this)->run();
    }
    accept();
  });
}

HttpEndpoint::HttpEndpoint(std::shared_ptr<Server> server, HttpConfig cfg) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
  impl_->cfg = std::move(cfg);
}

HttpEndpoint::~HttpEndpoint() { stop(); }

Result<void> HttpEndpoint::start() {
  auto& m = *impl_;
  if (m.running) return {};
  int n = m.cfg.threads > 0 ? m.cfg.threads : int(std::max(2u, std::thread::hardware_concurrency()));
  m.ctxs.clear();
  for (int i = 0; i < n; ++i) m.ctxs.push_back(std::make_unique<net::io_context>(1));
  beast::error_code ec;
  auto addr = net::ip::make_address(m.cfg.host == "localhost" ? "127.0.0.1" : m.cfg.host, ec);
  if (ec) return fail("invalid listen address " + m.cfg.host);
  tcp::endpoint ep(addr, m.cfg.port);
  m.acceptor.emplace(*m.ctxs[0]);
  m.acceptor->open(ep.protocol(), ec);
  if (!ec) m.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) m.acceptor->bind(ep, ec);
  if (!ec) m.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    m.acceptor.reset();
    return fail("listen tcp " + m.cfg.host + ":" + std::to_string(m.cfg.port) + ": " + ec.message());
  }
  m.port = m.acceptor->local_endpoint().port();
  for (auto& c : m.ctxs) m.work.emplace_back(c->get_executor());
  m.accept();
  for (auto& c : m.ctxs) m.threads.emplace_back([ctx = c.get()] { ctx->run(); });
  m.running = true;
  return {};
}

void HttpEndpoint::stop() {
  auto& m = *impl_;
  if (!m.running) return;
  m.running = false;
  net::post(*m.ctxs[0], [&m] {
    beast::error_code ec;
    m.acceptor->close(ec);
  });
  m.work.clear();
  for (auto& c : m.ctxs) c->stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  m.acceptor.reset();
  m.ctxs.clear();
}

uint16_t HttpEndpoint::port() const { return impl_->port; }

std::string HttpEndpoint::url() const {
  return "http://" + impl_->cfg.host + ":" + std::to_string(impl_->port);
}

}  // namespace eth::rpc
