#pragma once
// The HTTP/1.1 server session of the node: one listener (listener.hpp) and the read, answer and keep-alive loop
// of each of its connections, for every HTTP service (the JSON-RPC endpoint, the key service). What a request
// means is the service's: it gets each complete request on the connection's I/O thread and answers it once,
// from any thread. Boost.Beast stays in http_server.cpp.
//
// A connection, under hostile clients:
//  - it waits idleTimeout for the first byte of its next request (from the start too), then has headerTimeout
//    for the request's head and bodyTimeout for the rest of the request; writing the answer has writeTimeout;
//  - a head over maxHeaderBytes is answered 431 (a chunked body's trailer, or a chunk's extensions, over it
//    too), a body over maxBodyBytes 413, a request that is no HTTP 400, a head that says two things 400 (more
//    than one Host or Origin field, a target outside RFC 3986 in either form, or in absolute form naming
//    another host than its Host field, a Transfer-Encoding the parser does not frame as chunked alone), an
//    HTTP/1.1 head without Host or any head whose Host names no host 400, transfer codings before chunked 501
//    (the node applies none), and the connection closed; a peer that goes or runs out of time is let go;
//  - an HTTP/1.0 request framed by a transfer coding is answered, then the connection closed;
//  - while it waits for a request or holds part of one it may be closed to make room for a new connection (the
//    one waiting the longest first); while its request is handled or answered it may not;
//  - past the cap it may be taken on trial into the listener's reserve (Options::reserve): its first head within
//    headerTimeout, served only when mayUseReserve says so, else refused 503; it may be closed for another on
//    trial until its head came;
//  - what it holds of an unfinished request counts against the process's ReadBudget (conn_budget.hpp): past its
//    share of a full budget it is answered 503 and closed, and it may be closed to make room for others;
//  - an answer over 64 KiB being written counts against the SendBudget: when it does not fit, connections that
//    hold more and have taken nothing for the longest are closed to make room (conn_budget.hpp), and when that
//    makes none the answer is refused in its place (answerRefused, else 503).
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/common/error.hpp"
#include "eth/rpc/conn_set.hpp"
#include "eth/rpc/conn_budget.hpp"

namespace eth::rpc {

// The value of the first header named `name` (names compared without case) in `headers`, null when absent.
const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);
// Header names compared without case.
bool sameHeaderName(std::string_view a, std::string_view b);

struct HttpServerRequest {
  std::string method, body;
  std::string target;  // the origin form ("/path?query", or "*"), that of a target sent in absolute form too
  // The head's fields (none of a chunked body's trailer), names as sent: in the order sent, but each field whose
  // name (without case) came before stands right after the last field of that name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote;  // "ip:port"
  bool keepAlive = true;
  bool upgrade = false;  // a WebSocket upgrade (GET, "Connection: upgrade", "Upgrade: websocket")

  // The first value of a header (names compared without case), "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct HttpServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
  bool keepAlive = true;  // false: the connection is closed once it is written
};

class HttpSession;

// A request being handled: its answer goes back through it, once, from any thread.
class HttpExchange {
 public:
  HttpExchange() = default;
  explicit HttpExchange(std::shared_ptr<HttpSession> s) : s_(std::move(s)) {}
  // The connection the request came on (its id, its gone flag).
  const std::shared_ptr<Conn>& conn() const;
  // Sends the answer; the exchange is empty afterwards (nothing of the session is held by it any more).
  void reply(HttpServerReply r);
  // On the connection's I/O thread, in place of an answer: the socket and its Conn (still counted in the
  // connection set) leave the session for another protocol.
  void upgrade(const std::function<void(boost::asio::ip::tcp::socket&&, std::shared_ptr<Conn>)>& to);
  explicit operator bool() const { return bool(s_); }

 private:
  std::shared_ptr<HttpSession> s_;
};

class HttpServer {
 public:
  struct Options {
    std::string name = "http server";  // where escaped exceptions are reported
    int threads = 2;
    size_t maxConnections = 1000;  // 0: no cap
    size_t fdReserve = 1024;
    bool mayEvict = true;  // past the cap, close a connection that waits for (or holds part of) a request
    // Past the cap, connections taken on trial (ConnectionSet::admit): each is given headerTimeout for its first
    // request's head, and only a request whose head mayUseReserve accepts is served on it (then the connection
    // is closed); any other is answered 503 "too many connections" as a connection without room is. 0: none.
    size_t reserve = 0;
    std::function<bool(const HttpServerRequest& head)> mayUseReserve;
    size_t maxHeaderBytes = 64 * 1024;
    size_t maxBodyBytes = 5 * 1024 * 1024;
    std::chrono::seconds idleTimeout{120}, headerTimeout{30}, bodyTimeout{30}, writeTimeout{30};
    std::shared_ptr<ReadBudget> readBudget;  // null: the process's
    std::shared_ptr<SendBudget> sendBudget;  // null: the process's
    // The answer to a request the session refuses itself (400, 413, 431, 503) given its status and the
    // session's text for it; null: that text as text/plain.
    std::function<HttpServerReply(int status, std::string_view text)> refusal;
    // What goes out in place of an answer that found no room in the send budget, given that answer (a JSON-RPC
    // endpoint's refusal carries its ids, and the connection stays); null or nullopt: refusal(503, ...).
    std::function<std::optional<HttpServerReply>(const HttpServerReply& refused)> answerRefused;
  };
  // Called on the connection's I/O thread with each complete request.
  using Handler = std::function<void(HttpServerRequest&&, HttpExchange)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Result<void> open(const boost::asio::ip::tcp::endpoint& ep, Options o, Handler h);
  Result<void> run();
  void cancel();
  // As Listener::stop: false when calls ran on past `wait` (the owner then leaves the server to them).
  bool stop(std::chrono::milliseconds wait);
  bool running() const;
  uint16_t port() const;
  size_t connections() const;
  ConnectionSet& conns();
  InflightCalls& calls();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request read from bytes as a connection's session reads it (the same parser set-up, limits, refusals
// and request), the bytes arriving `piece` at a time; for the fuzz target and tests, which have no socket.
struct HttpRead {
  int refusal = 0;        // what the session answers before it closes (400, 413, 431, 501), else 0
  bool complete = false;  // a whole request was read: `request` (remote empty)
  HttpServerRequest request;
  size_t headBytes = 0;  // of a complete head: the request line, the header fields and the empty line
  size_t trailerBytes = 0;    // of a complete chunked body's trailer: its fields and the empty line
  size_t extensionBytes = 0;  // of a complete chunked body: the longest extensions of a chunk's line
  size_t used = 0;       // bytes of the input taken by the request (those after it begin the next one)
};
// Neither complete nor refused: the input ended before a request did (a peer that went, let go unanswered).
HttpRead readHttpRequest(std::string_view in, size_t piece, const HttpServer::Options& o);

}  // namespace eth::rpc
