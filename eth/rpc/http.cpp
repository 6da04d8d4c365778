// Boost.Beast stays inside this file: it compiles slowly.
#include "eth/rpc/http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "eth/common/boundary.hpp"
#include "eth/common/chain_work.hpp"
#include "eth/common/stop_budget.hpp"
#include "eth/common/unit.hpp"
#include "eth/rpc/conn_set.hpp"
#include "eth/rpc/http_server.hpp"
#include "eth/rpc/listen_address.hpp"
#include "eth/rpc/refusal.hpp"
#include "eth/rpc/stream_writer.hpp"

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
  std::shared_ptr<SendBudget> budget;  // unsent answers
  uint16_t port = 0;
  std::optional<eth::OwnEndpoint> own;  // while it listens: the chain's own requests may come here
  // Last: its contexts end first, and sessions they still hold report to the members above.
  HttpServer http;
};

namespace {

constexpr size_t kMaxCallsPerConnection = 16;  // WebSocket calls on the workers at once; more wait unread
constexpr size_t kKeptBuffer = 64 * 1024;  // a connection's read buffer beyond this is freed between requests

class WsSession : public StreamWriter, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& sock, HttpEndpoint::Impl* ep, std::shared_ptr<Conn> conn)
      : StreamWriter(sock.get_executor(), ep->cfg.writeTimeout, false), ws_(std::move(sock)), ep_(ep), conn_(std::move(conn)) {}

  void start(http::request<http::string_body> req, std::string origin) {
    // Chosen to make room for another's message: it is the one that has taken nothing for the longest, and it
    // is closed at once (what it holds is given back as its write fails).
    openQueue(ep_->budget, ep_->cfg.maxQueuedMessages, ep_->cfg.maxQueuedBytes, "");
    origin_ = std::move(origin);
    beast::error_code ec;
    auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    ws_.read_message_max(ep_->cfg.maxBodyBytes);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

  ~WsSession() override {
    if (queue_) finish();
  }

 private:
  std::shared_ptr<StreamWriter> keep() override { return shared_from_this(); }
  void write(const Buffers& bufs, std::function<void(boost::system::error_code)> done) override {
    ws_.text(true);
    ws_.async_write(bufs, [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
  }
  // The peer gets a close frame naming the reason.
  void tell(bool queueFull, const std::string& why) override {
    const auto code = queueFull ? websocket::close_code::policy_error : websocket::close_code::try_again_later;
    ws_.async_close(websocket::close_reason(code, why), [self = shared_from_this()](beast::error_code) { self->hardClose(); });
  }
  void hardClose() override {
    conn_->fd = -1;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    stopTimers();
  }
  void onAccept(beast::error_code ec) {
    if (ec) return finish();
    read();
  }
  void read() {
    buf_.consume(buf_.size());
    if (buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();  // a large request's room is not kept
    ws_.async_read(buf_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
  }
  void onRead(beast::error_code ec, size_t) {
    if (ec) return finish();
    std::string body = beast::buffers_to_string(buf_.data());
    CallContext ctx;
    ctx.transport = Transport::WebSocket;
    ctx.notifier = queue_;
    ctx.origin = origin_;
    ctx.remote = remote_;
    ctx.connection = conn_->id;
    ctx.cancel = conn_->gone;
    ctx.calls = &ep_->http.calls();
    // The answer goes back to the connection's own context; the session reference moves with it, so that
    // nothing of the session is left on the worker once the endpoint has been told the call ended.
    auto reply = ep_->server->dispatch(std::move(body), ctx, [self = shared_from_this()](std::string answer, CallContext&) mutable {
      auto ex = self->ws_.get_executor();
      net::post(ex, [self = std::move(self), answer = std::move(answer)]() mutable {
        if (!answer.empty()) self->queue_->sendAnswer(std::move(answer));
        if (self->calls_-- == kMaxCallsPerConnection && !self->done_) self->read();
      });
    });
    if (reply) {
      if (!reply->empty()) queue_->sendAnswer(std::move(*reply));
      ctx.activatePending();
    } else if (++calls_ == kMaxCallsPerConnection) {
      return;  // reading resumes when a call ends
    }
    read();
  }
  void finish() override {
    if (done_) return;
    done_ = true;
    queue_->close();
    ep_->http.conns().remove(*conn_);
    ep_->server->connectionClosed(queue_.get());
  }

  websocket::stream<beast::tcp_stream> ws_;
  HttpEndpoint::Impl* ep_;
  std::shared_ptr<Conn> conn_;
  beast::flat_buffer buf_;
  std::string origin_;
  std::string remote_;  // peer address text
  size_t calls_ = 0;  // calls on the workers
};

HttpServerReply plain(int status, std::string text, bool keep = true) {
  return HttpServerReply{status, {{"Content-Type", "text/plain"}}, std::move(text), keep};
}

// A JSON-RPC answer, with the CORS headers of its origin.
HttpServerReply answer(const HttpEndpoint::Impl& m, HttpServerReply r, const std::string& corsOrigin) {
  if (!corsOrigin.empty()) {
    bool any = std::find(m.cfg.cors.begin(), m.cfg.cors.end(), "*") != m.cfg.cors.end();
    r.headers.emplace_back("Access-Control-Allow-Origin", any ? "*" : corsOrigin);
    r.headers.emplace_back("Vary", "Origin");
  }
  return r;
}

HttpReply plainReply(int status, std::string text) { return HttpReply{status, "text/plain", std::move(text) + "\n", {}}; }

// A request of a mounted route: its Request's parts act on it.
struct RouteCall {
  std::shared_ptr<HttpExchange> ex;
  const RouteHandler* route = nullptr;
  HttpRequestView v;
  std::optional<HttpReply> answer;
  Request request;  // last: it is answered, if it must be, before the rest goes
  explicit RouteCall(std::string where)
      : request(Request::Parts{
            .where = std::move(where),
            .handle =
                [this] {
                  HttpReply r = (*route)(v);
                  if (r.heavy && v.light) {  // for the heavy side (classify's hint), with what the route read of it
                    v.light = false;
                    v.carried = std::move(r.carry);
                    return false;
                  }
                  answer = std::move(r);
                  return true;
                },
            .fail =
                [this](Request::Failure f, const Error& why) {
                  answer = f == Request::Failure::Escaped
                               ? HttpReply{500, "application/json", "{\"errors\":[{\"message\":\"internal error\"}]}\n", {}}
                               : plainReply(503, why.message);
                },
            .reply =
                [this] {
                  HttpServerReply out{answer->status, {{"Content-Type", answer->contentType}}, std::move(answer->body)};
                  for (auto& h : answer->headers) out.headers.push_back(std::move(h));
                  ex->reply(std::move(out));
                },
        }) {}
};

// A complete request, on its connection's I/O thread.
void handle(HttpEndpoint::Impl& m, HttpServerRequest&& req, HttpExchange ex) {
  const std::string origin = req.header("Origin");
  const bool hasOrigin = req.has("Origin");
  if (req.upgrade) {
    if (!m.cfg.ws) return ex.reply(plain(400, "websocket not enabled\n", false));
    if (!wsOriginAllowed(m.cfg.wsOrigins, origin, hasOrigin))
      return ex.reply(plain(403, "websocket: request origin not allowed\n", false));
    // The handshake is read again by the WebSocket stream from the request's record.
    auto hs = std::make_shared<http::request<http::string_body>>(http::verb::get, req.target, 11);
    for (auto& [k, v] : req.headers) hs->insert(k, v);
    // The connection stays counted, now as a WebSocket that is never closed for room.
    return ex.upgrade([&m, hs, origin](tcp::socket&& sock, std::shared_ptr<Conn> conn) {
      conn->markBusy();
      std::make_shared<WsSession>(std::move(sock), &m, std::move(conn))->start(std::move(*hs), origin);
    });
  }
  if (!m.cfg.http) return ex.reply(plain(400, "only websocket connections are served\n", false));
  const std::string path = req.target.substr(0, req.target.find('?'));
  // A mounted route is a service of its own: it applies its own virtual hosts and CORS origins. Its work
  // (queries that may run the EVM) goes to the workers.
  if (auto it = m.cfg.routes.find(path); it != m.cfg.routes.end()) {
    // One request of the runtime: its deadline, its abort flag (raised too when the connection goes), the
    // boundary, and the endpoint's count for the stop until it is answered.
    auto workers = m.server->limits().workers;
    auto call = std::make_shared<RouteCall>("rpc route " + path);
    call->v = HttpRequestView{req.method, req.target, std::move(req.body), req.header("Host"), origin, req.header("Content-Type")};
    call->route = &it->second;
    call->v.abortMessage = workers->timeoutError().message;
    call->v.light = true;
    const uint64_t client = ex.conn()->id;
    auto gone = ex.conn()->gone;
    call->ex = std::make_shared<HttpExchange>(std::move(ex));
    (void)workers->start({.cancel = std::move(gone), .side = classify(Hints{}).side, .client = client, .calls = &m.http.calls()},
                         std::shared_ptr<Request>(call, &call->request));
    return;
  }
  if (!hostAllowed(m.cfg.vhosts, req.header("Host"))) return ex.reply(plain(403, "invalid host specified\n"));
  const std::string corsOrigin = hasOrigin && originAllowed(m.cfg.cors, origin) ? origin : "";
  if (req.method == "OPTIONS") {
    HttpServerReply r = plain(200, "");
    if (!corsOrigin.empty()) {
      std::string asked = req.header("Access-Control-Request-Headers");
      r.headers.emplace_back("Access-Control-Allow-Methods", "POST, GET");
      r.headers.emplace_back("Access-Control-Allow-Headers", asked.empty() ? "Content-Type" : asked);
      r.headers.emplace_back("Access-Control-Max-Age", "600");
    }
    return ex.reply(answer(m, std::move(r), corsOrigin));
  }
  if (req.method == "GET" && req.body.empty()) return ex.reply(answer(m, plain(200, ""), corsOrigin));
  if (req.method != "POST") return ex.reply(answer(m, plain(405, "method not allowed\n"), corsOrigin));
  std::string ct = lower(req.header("Content-Type"));
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  if (ct != "application/json" && ct != "application/json-rpc" && ct != "application/jsonrequest")
    return ex.reply(answer(m, plain(415, "invalid content type, only application/json is supported\n"), corsOrigin));
  CallContext ctx;
  ctx.transport = Transport::Http;
  ctx.origin = origin;
  ctx.remote = req.remote;
  ctx.connection = ex.conn()->id;
  // The chain mark (classify's hint): the node's own chain work come back in; a wrong or absent secret is an
  // ordinary client's request.
  ctx.chain = eth::isChainWorkSecret(req.header(eth::kChainWorkHeader));
  ctx.nested = eth::nestedCallDepth(req.header(eth::kNestedCallHeader));
  ctx.calls = &m.http.calls();
  auto json = [&m, corsOrigin](std::string body) {
    return answer(m, HttpServerReply{200, {{"Content-Type", "application/json"}}, std::move(body)}, corsOrigin);
  };
  // The exchange moves with the callback (called only when no answer is returned here).
  auto pending = std::make_shared<HttpExchange>(std::move(ex));
  auto reply = m.server->dispatch(std::move(req.body), ctx, [pending, json](std::string body, CallContext&) mutable {
    pending->reply(json(std::move(body)));
    pending.reset();
  });
  if (reply) pending->reply(json(std::move(*reply)));  // else answered through the callback
}

}  // namespace

HttpEndpoint::HttpEndpoint(std::shared_ptr<Server> server, HttpConfig cfg) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
  impl_->cfg = std::move(cfg);
  impl_->budget = impl_->cfg.sendBudget ? impl_->cfg.sendBudget : SendBudget::process();
}

HttpEndpoint::~HttpEndpoint() { stop(); }

Result<void> HttpEndpoint::start() {
  auto& m = *impl_;
  if (m.http.running()) return {};
  const auto listen = listenAddress(m.cfg.host);
  if (!listen) return fail("invalid listen address " + m.cfg.host);
  const auto addr = net::ip::make_address(*listen);
  HttpServer::Options o;
  o.threads = m.cfg.threads > 0 ? m.cfg.threads : int(std::max(2u, std::thread::hardware_concurrency()));
  o.maxConnections = m.cfg.maxConnections;
  o.fdReserve = m.cfg.fdReserve;
  // Past the cap, a new connection takes the place of an HTTP connection that waits for a request (WebSocket
  // connections are never closed for room).
  o.mayEvict = m.cfg.http;
  // The chain's own calls come back in past the cap: a head with the chain-work mark is served in the reserve.
  if (m.cfg.http) {
    o.reserve = m.cfg.chainReserve;
    o.mayUseReserve = [](const HttpServerRequest& head) { return eth::isChainWorkSecret(head.header(eth::kChainWorkHeader)); };
  }
  o.name = "rpc endpoint";
  o.maxBodyBytes = m.cfg.maxBodyBytes;
  o.idleTimeout = m.cfg.idleTimeout;
  o.headerTimeout = o.bodyTimeout = m.cfg.readTimeout;
  o.writeTimeout = m.cfg.writeTimeout;
  o.readBudget = m.cfg.readBudget;
  o.sendBudget = m.budget;
  // A JSON-RPC answer that finds no room is refused with its ids (and the connection kept); a route's answer
  // (GraphQL) with the session's text.
  o.answerRefused = [](const HttpServerReply& r) -> std::optional<HttpServerReply> {
    auto body = refusedAnswer(r.body);
    if (!body) return std::nullopt;
    HttpServerReply out{503, r.headers, std::move(*body), r.keepAlive};
    return out;
  };
  auto opened = m.http.open(tcp::endpoint(addr, m.cfg.port), o,
                            [&m](HttpServerRequest&& req, HttpExchange ex) { handle(m, std::move(req), std::move(ex)); });
  if (!opened) return fail("listen tcp " + m.cfg.host + ":" + std::to_string(m.cfg.port) + ": " + opened.error().message);
  m.port = m.http.port();
  if (auto ok = m.http.run(); !ok) return ok;
  if (m.cfg.http) m.own.emplace(addr.to_string(), m.port);
  return {};
}

void HttpEndpoint::cancel() { impl_->http.cancel(); }

void HttpEndpoint::stop(std::optional<std::chrono::milliseconds> wait) {
  auto& m = *impl_;
  m.own.reset();
  if (!m.http.running() || m.http.stop(wait.value_or(StopBudget::current().shareMs(kEndpointStopShare)))) return;
  // Units that did not stop in time still hold this endpoint's contexts and will post their answers there:
  // the endpoint is left to them (the node is ending), and keeps only what it reports.
  leaveToRunningUnits(impl_, "rpc endpoint " + url(), "stopped with calls still running", [](const Impl& old) {
    auto kept = std::make_unique<Impl>();
    kept->server = old.server;
    kept->cfg = old.cfg;
    kept->port = old.port;
    kept->budget = old.budget;
    return kept;
  });
}

uint16_t HttpEndpoint::port() const { return impl_->port; }

std::string HttpEndpoint::url() const {
  return "http://" + impl_->cfg.host + ":" + std::to_string(impl_->port);
}

size_t HttpEndpoint::connections() const { return impl_->http.connections(); }

}  // namespace eth::rpc
