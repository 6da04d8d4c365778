// The key HTTP server on the node's HTTP server session (eth/rpc/http_server.hpp): the acceptor on a context of
// its own (so a slow handler never keeps connections from being accepted), connections spread over
// single-threaded I/O contexts, the requests run on the workers.
#include "src/server/svc/key_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "eth/common/boundary.hpp"
#include "eth/rpc/conn_set.hpp"
#include "eth/rpc/http_server.hpp"
#include "src/log/log.hpp"

namespace vyn::server::svc {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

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
    if (eth::rpc::sameHeaderName(k, name)) out.push_back(v);
  return out;
}

std::string KeyRequest::Header(std::string_view name) const {
  const std::string* v = eth::rpc::findHeader(headers, name);
  return v ? *v : std::string();
}

bool KeyRequest::HasHeader(std::string_view name) const { return eth::rpc::findHeader(headers, name) != nullptr; }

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
  eth::rpc::HttpServer http;
};

namespace {

eth::rpc::HttpServerReply toHttp(KeyReply r, bool keep) {
  return eth::rpc::HttpServerReply{r.status, std::move(r.headers), std::move(r.body), keep};
}

// The answers of the statuses the session gives itself, in the key service's words.
eth::rpc::HttpServerReply refusal(int status, std::string_view text) {
  switch (status) {
    case 400: return toHttp(TextReply(400, "400 Bad Request"), false);
    case 413: return toHttp(TextReply(413, "request body too large\n"), false);
    case 431: return toHttp(TextReply(431, "431 Request Header Fields Too Large"), false);
    default: return toHttp(TextReply(status, std::string(text)), false);
  }
}

// A request of the key service: its Request's parts (a request of the runtime: its deadline, abort flag,
// boundary, and the server's count for the stop until it is answered) act on it. Its record is made and its
// handler run on a worker.
struct KeyCall {
  using Failure = eth::rpc::Request::Failure;
  KeyServer::Impl* srv = nullptr;
  eth::rpc::HttpServerRequest in;
  std::shared_ptr<eth::rpc::HttpExchange> exchange;
  std::optional<eth::rpc::HttpServerReply> answer;
  eth::rpc::Request request{eth::rpc::Request::Parts{
      .where = "key service",
      .handle =
          [this] {
            const bool keep = in.keepAlive;
            KeyRequest r = MakeKeyRequest(in.method, std::move(in.target), std::move(in.headers), std::move(in.body),
                                          std::move(in.remote));
            answer = toHttp(srv->handler(r), keep);
            return true;
          },
      // Its time ran out, or the stop came, while it waited: 503 with the abort's text, the connection kept; a
      // refusal of the workers closes it.
      .fail =
          [this](Failure f, const eth::Error& why) {
            if (f == Failure::Escaped) answer = toHttp(TextReply(500, "internal server error"), in.keepAlive);
            else answer = toHttp(TextReply(503, why.message + "\n"), f == Failure::Aborted && in.keepAlive);
          },
      .reply = [this] { exchange->reply(std::move(*answer)); },
      .report = [this](const std::string& what) { (void)escaped(srv->opts.lg, in.method, "(handler)", what); },
  }};  // last: it is answered, if it must be, before the rest goes
};

// A complete request, on its connection's I/O thread.
void handle(KeyServer::Impl* srv, eth::rpc::HttpServerRequest&& in, eth::rpc::HttpExchange ex) {
  auto call = std::make_shared<KeyCall>();
  call->srv = srv;
  call->exchange = std::make_shared<eth::rpc::HttpExchange>(std::move(ex));
  call->in = std::move(in);
  auto gone = call->exchange->conn()->gone;
  const uint64_t client = call->exchange->conn()->id;
  (void)srv->workers->start(
      {.cancel = std::move(gone), .side = eth::rpc::classify({}).side, .client = client, .calls = &srv->http.calls()},
      std::shared_ptr<eth::rpc::Request>(call, &call->request));
}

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
  boost::system::error_code ec;
  auto addr = net::ip::make_address(m.host.empty() ? "0.0.0.0" : m.host, ec);
  if (ec) {
    // A host name: resolve it.
    net::io_context resolveCtx(1);
    tcp::resolver res(resolveCtx);
    auto eps = res.resolve(m.host, std::to_string(m.port), ec);
    if (ec || eps.empty()) return std::unexpected(errors::Str(where + ec.message()));
    addr = eps.begin()->endpoint().address();
  }
  eth::rpc::HttpServer::Options o;
  o.threads = std::max(1, m.opts.threads);
  o.maxConnections = m.opts.maxConnections;
  o.fdReserve = m.opts.fdReserve;
  o.name = "key service";
  o.maxBodyBytes = m.opts.maxBodyBytes;
  o.idleTimeout = m.opts.idleTimeout;
  o.headerTimeout = m.opts.headerTimeout;
  o.bodyTimeout = m.opts.readTimeout;
  o.writeTimeout = m.opts.writeTimeout;
  o.refusal = refusal;
  auto opened = m.http.open(tcp::endpoint(addr, m.port), o, [&m](eth::rpc::HttpServerRequest&& req, eth::rpc::HttpExchange ex) {
    handle(&m, std::move(req), std::move(ex));
  });
  if (!opened) return std::unexpected(errors::Str(where + opened.error().message));
  m.boundPort = m.http.port();
  m.listening = true;
  return {};
}

void KeyServer::Serve() {
  auto& m = *impl_;
  std::unique_lock lk(m.mu);
  if (!m.listening || m.stopped) return;
  if (auto ok = m.http.run(); !ok) {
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
  m.http.cancel();
  const bool idle = m.http.calls().waitNone(std::max(wait, std::chrono::milliseconds(0)));
  const bool ended = m.http.stop(std::chrono::milliseconds(0));
  if (m.ownWorkers) (void)m.workers->stop();
  if (!ended) {
    // Requests that did not stop in time post their answers to this server's contexts: it is left to them.
    eth::rpc::leaveToRunningUnits(impl_, "key service", "stopped with requests still running", [](const Impl& old) {
      auto kept = std::make_unique<Impl>();
      kept->opts = old.opts;
      kept->workers = old.workers;
      kept->boundPort = old.boundPort;
      kept->stopped = true;
      return kept;
    });
  }
  if (!idle) return std::unexpected(errors::Str("context deadline exceeded"));
  return {};
}

uint16_t KeyServer::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundPort;
}

size_t KeyServer::Connections() const { return impl_->http.connections(); }

}  // namespace vyn::server::svc
