#pragma once
// The HTTP/1.1 server of the fakes, on a loopback port: one thread per connection, keep-alive, each request
// read whole (bodies by Content-Length or in chunked encoding) and handed to the handler on the
// connection's thread, so a slow answer holds up only its own connection. Handlers run concurrently and
// keep their own locks. Keeps Boost.Beast out of the fakes' headers. Not for production use: it trusts its
// clients.
//
//   HttpServer srv([](const HttpRequest& r) { return HttpResponse{200, "application/json", "{}"}; });
//   srv.Start();                        // any free port ("" or the error text)
//   std::string base = srv.BaseUrl();   // "http://127.0.0.1:<port>"
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::tests::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target before "?", percent-decoded
  std::map<std::string, std::string> query;  // decoded; the last of repeated names wins
  HeaderList headers;  // names as sent
  std::string body;
  bool chunked = false;  // the body came in chunked encoding
  std::string remoteAddr;  // the client's "host:port"
  // First value of a header, names compared without case; "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // sent as Content-Type when not empty
  std::string body;
  HeaderList headers;
  bool drop = false;  // the connection is closed without an answer
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Percent-decoding of a URL component ("+" stays "+" unless plusAsSpace).
std::string PercentDecode(std::string_view s, bool plusAsSpace = false);
// Parses "a=1&b=2" (form or query encoding).
std::map<std::string, std::string> ParseQuery(std::string_view q);

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, std::string host = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port (0: a free port) and serves; "" or the error text when it cannot listen.
  std::string Start(uint16_t port = 0);
  // Closes the listener and every connection and joins their threads. Called by the destructor.
  void Stop();
  uint16_t Port() const;
  std::string BaseUrl() const;  // "http://<host>:<port>"

  // The faults of every fake, switched by name: "silent" holds each request that arrives (the fakes' own
  // routes under /_fake/ excepted) without an answer until the fault is lifted (then it is answered as usual)
  // or the server stops (then its connection closes unanswered): a peer that never answers. "none" lifts it.
  // False, and nothing changed, for another name.
  bool SetFault(std::string_view name);
  // Requests held unanswered now, and a wait until at least n are (false when the deadline passed first).
  int Held() const;
  bool AwaitHeld(int n, std::chrono::milliseconds deadline) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::tests::fakes
