#pragma once
// The key HTTP service of the node: a plain HTTP/1.1 server (keep-alive, bodies up to 1 MiB) that hands every
// request to one handler, and the route table that handler uses.
//
// The connections are those of the node's HTTP server session (eth/rpc/http_server.hpp). Under hostile
// clients: a connection may wait idleTimeout for its next request, then has headerTimeout to send the request's
// head and readTimeout for the rest, and writeTimeout to read the answer; a malformed request is answered 400 (431 for a head over 64 KiB, 413 for a
// body over the limit) and the connection closed. At most maxConnections are held: past it a new connection
// takes the place of the one that has waited for (or held part of) a request the longest, or is answered 503
// when there is none. What the connections hold of unfinished requests counts against the process's read
// budget; the connections count against its descriptor budget (eth/common/fd_budget.hpp, reserve fdReserve),
// and accepting backs off while the process is out of descriptors.
//
// Each request is one unit of the node's runtime (eth/rpc/runtime.hpp): read and answered on the server's I/O
// threads, handled on the workers (the node's, or the server's own) with the call time limit. The handler runs
// in the request's unit (eth/common/unit.hpp), aborted at that limit, when its connection goes, or when the
// server shuts down: long handlers read eth::unitAborted() between steps and wait with eth::waitInUnit.
//
// Route patterns: one that ends in "/" matches that path and every path below it; one without the slash
// matches only that exact path; the longest matching pattern wins; anything else is answered 404
// "404 page not found". Handlers run on the workers, any number at once.
//
// Both the route table and the server are boundaries: an exception escaping a handler (of any type) is
// answered 500 "internal server error", logged once with the method and the route pattern (never the
// request's path, query, headers or body), and the server goes on serving.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/rpc/workers.hpp"
#include "src/errors/errors.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::server::svc {

struct KeyRequest {
  std::string method;
  std::string target;  // path and query as sent (of a target sent in absolute form, the path and query it holds)
  std::string path;    // the percent-decoded path
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string remoteAddr;  // "ip:port"

  // Every value of a header (names compared without case), in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value, or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The record of a request as read: the path is the target's part before "?", percent-decoded (a "%" not
// followed by two hex digits is kept as it is), the raw query what follows the "?".
KeyRequest MakeKeyRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers, std::string body,
                          std::string remoteAddr);

struct KeyReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The status, then the text as the whole body (the error replies of the key routes).
KeyReply TextReply(int status, std::string text);

using KeyHandler = std::function<KeyReply(const KeyRequest&)>;

class KeyRouteTable {
 public:
  // lg: where a handler's escaped exception is logged (nullptr: the chain library's report on stderr).
  explicit KeyRouteTable(const log::Log* lg = nullptr) : lg_(lg) {}
  void Handle(std::string pattern, KeyHandler h);
  bool Empty() const { return routes_.empty(); }
  // The handler of the longest matching pattern, or a 404.
  KeyReply Serve(const KeyRequest& r) const;

 private:
  std::map<std::string, KeyHandler> routes_;
  const log::Log* lg_ = nullptr;
};

class KeyServer {
 public:
  struct Options {
    size_t maxBodyBytes = 1 << 20;
    std::chrono::seconds readTimeout{30};    // the body of a request
    std::chrono::seconds writeTimeout{30};   // writing the answer
    std::chrono::seconds idleTimeout{120};   // waiting for the first byte of a request
    std::chrono::seconds headerTimeout{10};  // from the first byte to the end of the request's head
    size_t maxConnections = 1000;            // 0: no cap
    size_t fdReserve = 1024;
    int threads = 2;                         // I/O threads: they read, route and write
    const log::Log* lg = nullptr;  // where an escaped exception is logged (nullptr: stderr)
    // Where the handlers run (the node's workers); null: workers of the server's own, with callTimeout.
    std::shared_ptr<eth::rpc::Workers> workers;
    std::chrono::milliseconds callTimeout{30000};
  };
  KeyServer(std::string host, uint16_t port, KeyHandler handler, Options opts);
  KeyServer(std::string host, uint16_t port, KeyHandler handler) : KeyServer(std::move(host), port, std::move(handler), Options{}) {}
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Binds and listens (port 0: any free port); the error of a failed bind ("address already in use", ...).
  errors::Result<void> Listen();
  // Serves until Shutdown; returns at once when Listen failed.
  void Serve();
  // Stops accepting, tells the requests in progress to stop (their abort flags) and waits for them until the
  // deadline, then closes every connection; Serve returns. Never waits past the deadline: requests still
  // running then are left to end by themselves, with what they use, and the answer is an error.
  errors::Result<void> Shutdown(std::chrono::nanoseconds deadline);
  uint16_t Port() const;
  size_t Connections() const;  // held now

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::server::svc
