// Boost.Beast's HTTP parser and writer stay inside this file: they compile slowly.
#include "eth/rpc/http_server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "eth/common/boundary.hpp"
#include "eth/rpc/conn_thread.hpp"
#include "eth/rpc/listener.hpp"
#include "eth/rpc/refusal.hpp"
#include "eth/rpc/request_target.hpp"

namespace eth::rpc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kFirstRead = 4096;
constexpr size_t kBodyRead = 64 * 1024;
constexpr size_t kKeptBuffer = 64 * 1024;   // a connection's read buffer beyond this is freed between requests
constexpr size_t kSmallAnswer = 64 * 1024;  // answers above it count against the send budget while written
const std::string kAnswersWaiting = std::string(kSendBusyText) + "\n";
const std::string kRequestsWaiting = std::string(kReadBusyText) + "\n";
const std::string kNoRoom = "too many connections\n";

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

using Parser = http::request_parser<http::string_body>;

// A chunked body's trailer is held to the head limit, as a head is (431 past it), and a chunk's extensions
// likewise: the parser bounds neither. It is told each chunk's line once the line is whole, and of the last
// chunk once its trailer is whole (the fields are not taken yet): `end` is the end of the bytes being given to
// the parser, in which the trailer lies.
struct ChunkCheck {
  size_t limit = 0;
  const char* end = nullptr;
  size_t trailerBytes = 0;     // of the last chunk's trailer, its closing line end included
  size_t extensionBytes = 0;   // of the longest extensions of a chunk
  void operator()(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    extensionBytes = std::max(extensionBytes, extensions.size());
    if (extensions.size() > limit) {
      ec = http::error::header_limit;
      return;
    }
    if (size != 0 || !end) return;
    // The last chunk's line ends at the extensions; its trailer runs to the first empty line.
    const char* from = extensions.data() + extensions.size();
    const std::string_view rest(from, size_t(end - from));
    const size_t empty = rest.find("\r\n\r\n");
    if (empty == std::string_view::npos) return;  // the parser found one: it does not happen
    trailerBytes = empty + 2;
    if (trailerBytes > limit) ec = http::error::header_limit;
  }
};

// What a connection accepts of a request: the parser set up for the next one.
void prepareParser(std::optional<Parser>& p, ChunkCheck& chunks, const HttpServer::Options& o) {
  p.emplace();
  p->body_limit(o.maxBodyBytes);
  p->header_limit(uint32_t(std::min<size_t>(o.maxHeaderBytes, UINT32_MAX)));
  chunks = ChunkCheck{o.maxHeaderBytes};
  p->on_chunk_header(chunks);
}

// A transfer coding the node does not apply (any but chunked): answered 501 (RFC 7230 3.3.1).
class CodingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vyn.http.coding"; }
  std::string message(int) const override { return "transfer coding not implemented"; }
};
const CodingCategory kCodingCategory;
const beast::error_code kCodingNotApplied(1, kCodingCategory);

// The answer to a request that ended in ec: 413, 431, 501 or 400, with its text; 0 for a peer that went or ran out
// of time (let go without one).
int refusalOf(const beast::error_code& ec, std::string& text) {
  if (ec == http::error::body_limit) return text = "content length too large\n", 413;
  if (ec == http::error::header_limit) return text = "request header fields too large\n", 431;
  if (ec == kCodingNotApplied) return text = "transfer coding not implemented\n", 501;
  if (isHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
    return text = "bad request\n", 400;
  return 0;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t fieldCount(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return size_t(std::count_if(headers.begin(), headers.end(), [&](const auto& f) { return sameHeaderName(f.first, name); }));
}

// A host and port as a Host field or a target's authority gives them: the host without case, and the port
// the scheme's own when none is given ("[::1]:80" and "[::1]" are one for http).
std::pair<std::string, std::string> hostAndPort(std::string_view authority, std::string_view defaultPort) {
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      host = authority.substr(0, close + 1);
      if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return {lowered(host), std::string(port.empty() ? defaultPort : port)};
}

// RFC 7230's token: the name of a transfer coding, without parameters.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
  });
}

// The body is framed as the parser frames it, and a head whose transfer codings could be framed another way
// is refused. The parser takes a Transfer-Encoding field for chunked framing only when chunked is the last of
// its list and every coding before it a bare token: it stops at a parameter (";q=1") and then frames the body
// by Content-Length, or as empty, where a reader that follows RFC 7230 reads chunks. So a request with
// Transfer-Encoding is read only when the parser frames it chunked and chunked is all its fields say (empty
// list elements aside); chunked after codings that are bare tokens is framed alike, but those codings would
// have to be undone, which the node does not do (501); anything else is 400.
beast::error_code codingsRead(const Parser& p, const std::vector<std::pair<std::string, std::string>>& headers) {
  bool any = false, tokens = true;
  std::vector<std::string> codings;
  for (const auto& [name, value] : headers) {
    if (!sameHeaderName(name, "Transfer-Encoding")) continue;
    any = true;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view one = trimmed(rest.substr(0, comma));
      if (!one.empty()) {
        tokens = tokens && isToken(one);
        codings.push_back(lowered(one));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!any) return {};
  const bool chunkedLastOnce = p.chunked() && tokens && !codings.empty() && codings.back() == "chunked" &&
                               std::count(codings.begin(), codings.end(), "chunked") == 1;
  if (!chunkedLastOnce) return http::error::bad_transfer_encoding;
  return codings.size() == 1 ? beast::error_code() : kCodingNotApplied;
}

// A head read one way here and another way by whoever else reads it (a proxy in front, the client's idea of
// it) is refused (RFC 7230 3.3.3, 5.4): more than one Host or Origin field, a target in none of the forms a
// server takes (request_target.hpp: an absolute form outside RFC 3986 among them), or in absolute form naming
// another host than the Host field. A target in absolute form names the request's host, and every check of the
// host reads the Host field: the two must be one (a Host field that is absent is not). The request's target
// becomes the origin form it holds, so that every endpoint routes both forms alike.
//
// The Host field is required of HTTP/1.1 and, when sent, must name a host (RFC 9112 3.2): a request that lacks
// it or whose Host names none is refused, on every endpoint alike.
beast::error_code headSaysOneThing(HttpServerRequest& req, unsigned version) {
  if (fieldCount(req.headers, "Host") > 1 || fieldCount(req.headers, "Origin") > 1) return http::error::bad_field;
  if (const std::string* host = findHeader(req.headers, "Host")) {
    if (!validHost(trimmed(*host))) return http::error::bad_field;
  } else if (version >= 11) {
    return http::error::bad_field;
  }
  auto target = readRequestTarget(req.target);
  if (!target) return http::error::bad_target;
  if (target->absolute()) {
    if (target->scheme != "http" && target->scheme != "https") return http::error::bad_target;
    const std::string_view defaultPort = target->scheme == "https" ? "443" : "80";
    const std::string* host = findHeader(req.headers, "Host");
    if (!host || hostAndPort(target->authority, defaultPort) != hostAndPort(trimmed(*host), defaultPort))
      return http::error::bad_target;
  }
  req.target = std::move(target->originForm);
  return {};
}

// Once the head is read (headBytes: what the parser took for it): the head as a whole within the limit (the
// parser holds the request line and the header fields each to it, not together), and the request as its head
// gives it (all but the body). The head is taken now, before the body: the parser adds the fields of a chunked
// body's trailer to the same message (each after the head's field of the same name), and they are no part of
// the request.
beast::error_code headRead(Parser& p, size_t headBytes, const HttpServer::Options& o, HttpServerRequest& req) {
  if (headBytes > o.maxHeaderBytes) return http::error::header_limit;
  const auto& m = p.get();
  req = HttpServerRequest{};
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.keepAlive = m.keep_alive();
  req.upgrade = m.method() == http::verb::get && m.version() == 11 &&
                http::token_list{m[http::field::connection]}.exists("upgrade") &&
                beast::iequals(m[http::field::upgrade], "websocket");
  if (auto ec = codingsRead(p, req.headers)) return ec;
  // HTTP/1.0 has no transfer codings: a message framed by one is read, and the connection closed after it, as
  // its framing may be read otherwise on the way (RFC 9112 6.1).
  if (m.version() < 11 && findHeader(req.headers, "Transfer-Encoding")) req.keepAlive = false;
  return headSaysOneThing(req, m.version());
}

// The request of a parser that is done, given what its head said (headRead); the body is moved out.
HttpServerRequest requestOf(Parser& p, HttpServerRequest&& head) {
  head.body = std::move(p.get().body());
  return std::move(head);
}

// The least a chunked body's rest can be, whatever the parser has taken of it: its last chunk ("0\r\n\r\n").
constexpr size_t kLastChunkBytes = 5;

// Gives the parser what `buf` holds, as far as it takes it; stops once the head is complete (the caller reads
// it) or the request is. need_more is no error: the caller reads on. Of a chunked body the parser is never
// given less than its shortest rest: the parser of Boost 1.81 asserts it has that much once it has seen the
// last chunk's line, and a last chunk that came in pieces (an empty body read a byte at a time) would break
// that assertion in every build that keeps them.
//
// A field the parser cannot keep (a name or value of 64 KiB, in a trailer under a head limit larger than that)
// is refused as a head over the limit is, not thrown.
size_t putSome(Parser& p, ChunkCheck& chunks, beast::flat_buffer& buf, beast::error_code& ec) {
  size_t taken = 0;
  while (buf.size() > 0 && !p.is_done()) {
    const bool head = !p.is_header_done();
    if (!head && p.chunked() && buf.size() < kLastChunkBytes) break;
    chunks.end = static_cast<const char*>(buf.data().data()) + buf.size();
    size_t n = 0;
    try {
      n = p.put(buf.data(), ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
    chunks.end = nullptr;
    buf.consume(n);
    taken += n;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || (head && p.is_header_done())) break;
  }
  return taken;
}

}  // namespace

HttpRead readHttpRequest(std::string_view in, size_t piece, const HttpServer::Options& o) {
  HttpRead out;
  std::optional<Parser> p;
  ChunkCheck chunks;
  prepareParser(p, chunks, o);
  beast::flat_buffer buf;
  size_t given = 0;  // bytes of `in` put in the buffer
  beast::error_code ec;
  for (;;) {
    // Whatever the buffer holds goes to the parser, as the session's reads put it.
    const bool head = !p->is_header_done();
    out.used += putSome(*p, chunks, buf, ec);
    if (!ec && head && p->is_header_done()) {
      out.headBytes = out.used;
      ec = headRead(*p, out.headBytes, o, out.request);
      if (!ec) continue;  // the body, from what the buffer holds
    }
    if (ec || p->is_done()) break;
    if (given == in.size()) {
      // The peer went: what it sent is not a request.
      if (p->got_some()) p->put_eof(ec);
      if (!ec) ec = http::error::end_of_stream;
      break;
    }
    const size_t n = std::min(std::max<size_t>(piece, 1), in.size() - given);
    net::buffer_copy(buf.prepare(n), net::buffer(in.data() + given, n));
    buf.commit(n);
    given += n;
  }
  std::string text;
  if (ec) {
    out.refusal = refusalOf(ec, text);
    out.request = HttpServerRequest{};
    return out;
  }
  out.complete = true;
  out.trailerBytes = chunks.trailerBytes;
  out.extensionBytes = chunks.extensionBytes;
  out.request = requestOf(*p, std::move(out.request));
  return out;
}

bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (sameHeaderName(k, name)) return &v;
  return nullptr;
}

std::string HttpServerRequest::header(std::string_view name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : std::string();
}

bool HttpServerRequest::has(std::string_view name) const { return findHeader(headers, name) != nullptr; }

struct HttpServer::Impl {
  Options o;
  Handler handler;
  std::shared_ptr<ReadBudget> readBudget;
  std::shared_ptr<SendBudget> sendBudget;
  uint16_t port = 0;
  // Last: its contexts end first, and sessions they still hold report to the members above.
  Listener<tcp> listener;

  HttpServerReply refusal(int status, const std::string& text) const {
    HttpServerReply r;
    if (o.refusal) r = o.refusal(status, text);
    else r = HttpServerReply{status, {{"Content-Type", "text/plain"}}, text};
    r.keepAlive = false;
    return r;
  }
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& s, HttpServer::Impl* srv, bool reserved)
      : stream_(std::move(s)), srv_(srv), reserved_(reserved), trial_(reserved) {}
  ~HttpSession() {
    if (conn_) srv_->listener.conns().remove(*conn_);
  }

  // On the connection's own context.
  void run() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    // Closing for room (of connections or of the read budget) happens on the connection's own context.
    auto closer = [w = weak_from_this(), ex = stream_.get_executor()] {
      net::post(ex, [w] {
        if (auto s = w.lock()) s->closeSocket();
      });
    };
    conn_ = srv_->listener.conns().add(closer, reserved_);
    conn_->fd = stream_.socket().native_handle();
    hold_.emplace(srv_->readBudget, closer);
    // Chosen to make room for another's answer: it is the one that has taken nothing for the longest, and it is
    // closed at once.
    sendHold_.emplace(srv_->sendBudget, closer);
    waitRequest();
  }

  const std::shared_ptr<Conn>& conn() const { return conn_; }
  auto executor() { return stream_.get_executor(); }

  // On the connection's own context.
  void write(HttpServerReply r) {
    size_t held = r.body.size() > kSmallAnswer ? r.body.size() : 0;
    if (held && !sendHold_->take(held)) {
      held = 0;
      std::optional<HttpServerReply> refused;
      if (srv_->o.answerRefused) refused = srv_->o.answerRefused(r);
      r = refused ? std::move(*refused) : srv_->refusal(503, kAnswersWaiting);
    }
    answering_ = true;
    const bool keep = r.keepAlive && keep_;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(unsigned(r.status));
    for (auto& [k, v] : r.headers) res->insert(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(srv_->o.writeTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep, held](beast::error_code ec, size_t) {
      res->body() = std::string();  // freed before it is counted as gone
      if (held) self->sendHold_->give(held, !ec);
      self->answering_ = false;
      if (ec || !keep) return self->close();
      self->waitRequest();
    });
  }

  void upgrade(const std::function<void(tcp::socket&&, std::shared_ptr<Conn>)>& to) {
    stream_.expires_never();
    hold_.reset();
    sendHold_.reset();
    to(stream_.release_socket(), std::move(conn_));
  }

 private:
  // Waits for the first byte of the next request. Until the request is complete the connection may be closed
  // to make room for a new one.
  void waitRequest() {
    if (buf_.size() == 0 && buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();  // a large request's room is not kept
    prepareParser(parser_, chunks_, srv_->o);
    if (!reserved_) conn_->markIdle();
    if (buf_.size() > 0) return readHead();  // the client sent it already
    // On trial, the whole head (its first byte included) within the header timeout.
    stream_.expires_after(trial_ ? srv_->o.headerTimeout : srv_->o.idleTimeout);
    stream_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (ec) return self->closeSocket();
      self->readHead();
    });
  }

  void readHead() {
    if (!trial_) stream_.expires_after(srv_->o.headerTimeout);
    http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (!ec) ec = headRead(*self->parser_, n, self->srv_->o, self->head_);
      if (!ec && self->trial_) {
        // The reserve serves only the requests it is kept for; any other is refused as without room.
        self->trial_ = false;
        if (!self->conn_->endTrial()) return self->closeSocket();  // closed for another on trial meanwhile
        if (!self->srv_->o.mayUseReserve || !self->srv_->o.mayUseReserve(self->head_)) {
          self->hold_->release();
          return self->write(self->srv_->refusal(503, kNoRoom));
        }
      }
      if (ec || self->parser_->is_done()) return self->onRead(ec);
      self->stream_.expires_after(self->srv_->o.bodyTimeout);
      self->readBody();
    });
  }

  // Gives the parser what the buffer holds, and reads on until the request is complete.
  void readBody() {
    beast::error_code ec;
    putSome(*parser_, chunks_, buf_, ec);
    if (ec || parser_->is_done()) return onRead(ec);
    if (!holdBody()) return write(srv_->refusal(503, kRequestsWaiting));
    auto room = buf_.prepare(beast::read_size(buf_, kBodyRead));
    stream_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (ec) return self->onRead(ec);  // the peer went, or ran out of time
      self->readBody();
    });
  }

  // What the request holds so far (a body of a known length is reserved whole) against the read budget.
  bool holdBody() {
    size_t n = parser_->get().body().size() + buf_.size();
    if (auto cl = parser_->content_length()) n = std::max(n, size_t(*cl) + buf_.size());
    return hold_->hold(n);
  }

  void onRead(beast::error_code ec) {
    hold_->release();
    // A request that is no HTTP, or over a limit, is told so; a peer that went, or ran out of time, is let go.
    std::string text;
    if (int status = ec ? refusalOf(ec, text) : 0) return write(srv_->refusal(status, text));
    if (ec) return close();
    conn_->markBusy();
    stream_.expires_never();  // until the answer is written
    HttpServerRequest req = requestOf(*parser_, std::move(head_));
    req.remote = remote_;
    keep_ = req.keepAlive && !reserved_;  // a place of the reserve serves one request
    parser_.reset();
    auto* srv = srv_;
    eth::boundary(srv->o.name, [&] { srv->handler(std::move(req), HttpExchange(shared_from_this())); }, [&] {
      // Unless the handler answered (or took the connection) before it threw.
      if (conn_ && !answering_) write(HttpServerReply{500, {{"Content-Type", "text/plain"}}, "internal server error\n", false});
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
  HttpServer::Impl* srv_;
  std::shared_ptr<Conn> conn_;
  std::optional<ReadBudget::Hold> hold_;
  std::optional<SendBudget::Hold> sendHold_;  // the answer being written, when large
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  ChunkCheck chunks_;  // held by parser_
  HttpServerRequest head_;  // of the request being read, once its head is
  std::string remote_;
  bool reserved_;      // taken into the listener's reserve
  bool trial_;         // in the reserve, its first head not yet read
  bool keep_ = true;  // of the request being handled
  bool answering_ = false;  // an answer is being written
};

const std::shared_ptr<Conn>& HttpExchange::conn() const { return s_->conn(); }

void HttpExchange::reply(HttpServerReply r) {
  auto s = std::move(s_);
  if (!s) return;
  auto ex = s->executor();
  // From a thread whose loop was handed over while it ran a request, the connection is another thread's.
  if (auto* t = ConnThread::current(); t && t->handedOver())
    return net::post(ex, [s = std::move(s), r = std::move(r)]() mutable { s->write(std::move(r)); });
  net::dispatch(ex, [s = std::move(s), r = std::move(r)]() mutable { s->write(std::move(r)); });
}

void HttpExchange::upgrade(const std::function<void(tcp::socket&&, std::shared_ptr<Conn>)>& to) {
  auto s = std::move(s_);
  if (s) s->upgrade(to);
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

Result<void> HttpServer::open(const tcp::endpoint& ep, Options o, Handler h) {
  auto& m = *impl_;
  m.o = std::move(o);
  m.handler = std::move(h);
  m.readBudget = m.o.readBudget ? m.o.readBudget : ReadBudget::process();
  m.sendBudget = m.o.sendBudget ? m.o.sendBudget : SendBudget::process();
  Listener<tcp>::Options lo;
  lo.threads = m.o.threads;
  lo.maxConnections = m.o.maxConnections;
  lo.fdReserve = m.o.fdReserve;
  lo.mayEvict = m.o.mayEvict;
  lo.reserve = m.o.reserve;
  lo.name = m.o.name;
  auto opened = m.listener.open(ep, lo, [&m](tcp::socket&& sock, bool reserved) {
    std::make_shared<HttpSession>(std::move(sock), &m, reserved)->run();
  });
  if (!opened) return opened;
  m.port = m.listener.localEndpoint().port();
  return {};
}

Result<void> HttpServer::run() { return impl_->listener.run(); }
void HttpServer::cancel() { impl_->listener.cancel(); }
bool HttpServer::stop(std::chrono::milliseconds wait) { return impl_->listener.stop(wait); }
bool HttpServer::running() const { return impl_->listener.running(); }
uint16_t HttpServer::port() const { return impl_->port; }
size_t HttpServer::connections() const { return impl_->listener.connections(); }
ConnectionSet& HttpServer::conns() { return impl_->listener.conns(); }
InflightCalls& HttpServer::calls() { return impl_->listener.calls(); }

}  // namespace eth::rpc
