#pragma once
// A small blocking HTTP/1.1 server on 127.0.0.1 for the fakes of outside services: one thread per
// connection, keep-alive, bodies by Content-Length. Not for production use: it trusts its clients.
//
//   LoopbackHttpServer srv([](const HttpRequest& r) { return HttpResponse{200, "application/json", "{}"}; });
//   srv.Start(0);                       // any free port
//   std::string base = srv.BaseUrl();   // "http://127.0.0.1:<port>"
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vyn::tests::fakes {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target before "?", percent-decoded
  std::map<std::string, std::string> query;    // decoded; the last of repeated names wins
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remoteAddr;  // the client's "host:port"

  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Percent-decoding of a URL component ("+" stays "+" unless plusAsSpace).
std::string PercentDecode(std::string_view s, bool plusAsSpace = false);
// Parses "a=1&b=2" (form or query encoding).
std::map<std::string, std::string> ParseQuery(std::string_view q);

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(HttpHandler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Listens on 127.0.0.1:port (0: any free port). Fails with a text.
  bool Start(uint16_t port, std::string* error = nullptr);
  // Closes the listener and every connection and joins the threads. Called by the destructor.
  void Stop();
  uint16_t Port() const { return port_; }
  std::string BaseUrl() const;

 private:
  void acceptLoop();
  void serve(int fd);

  HttpHandler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace vyn::tests::fakes
