#pragma once
// A small HTTP/1.1 server on a loopback port for the fakes: each request is read whole (chunked bodies
// included) and handed to one handler on the server's own thread. Keeps Boost.Beast out of the fakes'
// headers.
#include <cstdint>
#include <functional>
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
  HeaderList headers;
  std::string body;
  bool chunked = false;  // the body came in chunked encoding
  // First value of a header, names compared without case; "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // Content-Type among them when there is a body
  std::string body;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Binds at construction start: port 0 takes a free port.
  HttpServer(std::string host, uint16_t port, Handler handler);
  ~HttpServer();
  // Listens and serves on a thread of its own; the error text when the address cannot be bound.
  std::string Start();
  void Stop();
  uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::tests::fakes
