#include "tests/fakes/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

namespace vyn::tests::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr size_t kBodyLimit = 256u << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, const HttpServer::Handler& h) : stream_(std::move(s)), handler_(h) {}
  void run() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->respond();
    });
  }

  void respond() {
    auto& req = parser_->get();
    HttpRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    in.body = std::move(req.body());
    in.chunked = parser_->chunked();
    HttpResponse out;
    try {
      out = handler_(in);
    } catch (const std::exception& e) {
      out = {500, {{"Content-Type", "text/plain"}}, std::string("fake server failure: ") + e.what()};
    }
    res_ = std::make_shared<http::response<http::string_body>>();
    res_->version(11);
    res_->result(static_cast<unsigned>(out.status));
    for (auto& [k, v] : out.headers) res_->set(k, v);
    res_->body() = std::move(out.body);
    res_->keep_alive(req.keep_alive());
    res_->prepare_payload();
    http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_->keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> res_;
  const HttpServer::Handler& handler_;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

struct HttpServer::Impl {
  std::string host;
  uint16_t port;
  Handler handler;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::atomic<uint16_t> bound{0};

  void accept() {
    acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;  // closed
      std::make_shared<Session>(std::move(s), handler)->run();
      accept();
    });
  }
};

HttpServer::HttpServer(std::string host, uint16_t port, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Start() {
  beast::error_code ec;
  auto addr = asio::ip::make_address(impl_->host, ec);
  if (ec) return "bad address " + impl_->host + ": " + ec.message();
  tcp::endpoint ep(addr, impl_->port);
  impl_->acceptor.emplace(impl_->ioc);
  impl_->acceptor->open(ep.protocol(), ec);
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + impl_->host + ":" + std::to_string(impl_->port) + ": " + ec.message();
  impl_->bound = impl_->acceptor->local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return {};
}

void HttpServer::Stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor->close(ec);
    impl_->ioc.stop();
  });
  impl_->thread.join();
}

uint16_t HttpServer::Port() const { return impl_->bound; }

}  // namespace vyn::tests::fakes
