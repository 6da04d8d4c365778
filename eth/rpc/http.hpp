#pragma once
// HTTP and WebSocket endpoint for JSON-RPC (one listener; either or both protocols), with CORS, virtual-host
// and origin checks, request-size limits and time-outs. Extra routes (e.g. "/graphql") can be mounted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth/rpc/conn_budget.hpp"
#include "eth/rpc/server.hpp"

namespace eth::rpc {

struct HttpRequestView {
  std::string method, target, body, host, origin, contentType;
  // The text of the call time limit of the unit the request runs in; empty for a request handled outside an
  // endpoint. The unit itself (its deadline, its abort, raised too when the connection goes or the node stops)
  // is the calling thread's (eth::currentUnit(), see eth/common/unit.hpp).
  std::string abortMessage;
  // Set by the endpoint for a route's first run: the route may leave then, before it runs anything, a request
  // that classify (runtime.hpp) places on the heavy side by what the route read of it (HttpReply::heavy), and it
  // then runs there with what the route carried from its first run (`carried`: the request as the route read it).
  bool light = false;
  std::shared_ptr<const void> carried;
};
struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Not answered: for the heavy side, decided before it ran anything (see HttpRequestView::light), with what the
  // route read of it to carry there.
  bool heavy = false;
  std::shared_ptr<const void> carry;
};
// A mounted route. Its request is a Request of the runtime (where it runs: runtime.hpp), or moved to the heavy
// side at once when the route says so (HttpReply::heavy). It is answered 503 with the abort's text when its unit
// is aborted before it runs.
using RouteHandler = std::function<HttpReply(const HttpRequestView&)>;

// Places past the connection limit kept for the chain's own calls (HttpConfig::chainReserve): more than the
// chain's outside calls in flight at once.
inline constexpr size_t kChainReserve = 16;

struct HttpConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see HttpEndpoint::port())
  bool http = true;
  bool ws = false;
  std::vector<std::string> cors;                   // allowed origins for browsers; "*" = any; empty = no CORS
  std::vector<std::string> vhosts{"localhost"};    // accepted Host names; "*" = any
  std::vector<std::string> wsOrigins;              // empty: localhost only; "*" = any
  size_t maxBodyBytes = 5 * 1024 * 1024;
  // A connection waits idleTimeout for the first byte of each request, then has readTimeout for the request's
  // head and again for its body, and writeTimeout for the answer (see http_server.hpp). A WebSocket connection
  // has writeTimeout for each message sent to it. A peer that does not read in time is closed, and what waits
  // for it is freed.
  std::chrono::seconds readTimeout{30}, writeTimeout{30}, idleTimeout{120};
  // What waits unwritten per WebSocket connection, in messages and in bytes, besides one answer that does not
  // fit; beyond it an answer is refused with its ids and a notification drops the peer (see StreamQueue).
  size_t maxQueuedMessages = 20000;
  size_t maxQueuedBytes = 16 << 20;
  // Unsent answers of all connections together (large HTTP answers, WebSocket queues; see conn_budget.hpp).
  // Null: the process's.
  std::shared_ptr<SendBudget> sendBudget;
  // Unfinished requests of all connections together (see conn_budget.hpp). Null: the process's.
  std::shared_ptr<ReadBudget> readBudget;
  // Connections at once (0: no cap). Past it a new connection takes the place of the HTTP connection that has
  // waited for (or held part of) a request the longest, or is refused with 503 when there is none.
  size_t maxConnections = 1000;
  // Past maxConnections, connections taken on trial for the chain's own calls come back in (a contract calling
  // the node's endpoint while a block is built or imported): each is read up to its head, within readTimeout,
  // and served only when the head carries the chain-work mark (eth/common/chain_work.hpp), else refused with
  // 503 "too many connections". Clients cannot forge the mark, so the clients' door being full never refuses
  // the chain. 0: none.
  size_t chainReserve = kChainReserve;
  // File descriptors kept free of RPC connections (those of all endpoints together) for the node's own work.
  size_t fdReserve = 1024;
  int threads = 0;                                 // 0: hardware concurrency (at least 2)
  std::map<std::string, RouteHandler> routes;      // exact paths served before JSON-RPC (own host/CORS checks)
};

// The checks of the endpoint, exposed for tests and for other HTTP services of the node.
bool hostAllowed(const std::vector<std::string>& vhosts, const std::string& hostHeader);
bool originAllowed(const std::vector<std::string>& cors, const std::string& origin);
bool wsOriginAllowed(const std::vector<std::string>& origins, const std::string& origin, bool hasOrigin);

// An endpoint's part of a stop when its caller names no wait: this fraction of what the stop has left.
inline constexpr double kEndpointStopShare = 0.2;

class HttpEndpoint {
 public:
  HttpEndpoint(std::shared_ptr<Server> server, HttpConfig cfg);
  ~HttpEndpoint();
  Result<void> start();
  // Stops accepting and tells the calls running for its connections to stop (the first step of stop(); a node
  // that stops several endpoints cancels them all first).
  void cancel();
  // Ends the endpoint: its threads, its connections, and the wait for its calls on the workers, at most
  // `wait` (default: kEndpointStopShare of what the current stop has left, eth::StopBudget). Calls that run on
  // past it are left the endpoint's state for the rest of the process (leaveToRunningUnits).
  void stop(std::optional<std::chrono::milliseconds> wait = std::nullopt);
  uint16_t port() const;
  std::string url() const;  // "http://host:port"
  size_t connections() const;  // open now

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct IpcConfig {
  size_t maxQueuedMessages = 20000;  // per connection, as for HttpConfig
  size_t maxQueuedBytes = 16 << 20;
  std::chrono::seconds writeTimeout{30};  // as for HttpConfig: each message sent
  // 0: no cap. Past it a new connection takes the place of the one that has waited the longest with no call
  // running and nothing to send (it may hold part of a request), or is closed when there is none.
  size_t maxConnections = 1000;
  size_t fdReserve = 1024;           // as for HttpConfig
  std::shared_ptr<SendBudget> sendBudget;  // as for HttpConfig
  std::shared_ptr<ReadBudget> readBudget;  // as for HttpConfig
};

// Unix-socket endpoint: a stream of JSON requests in, answers and notifications out.
class IpcEndpoint {
 public:
  IpcEndpoint(std::shared_ptr<Server> server, std::string path, IpcConfig cfg = {});
  ~IpcEndpoint();
  Result<void> start();  // removes a stale socket file; refuses a path that is too long
  void cancel();         // as HttpEndpoint::cancel
  void stop(std::optional<std::chrono::milliseconds> wait = std::nullopt);  // as HttpEndpoint::stop
  const std::string& path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace eth::rpc
