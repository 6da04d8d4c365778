/*
 * Serves HTTP/1.1 with blocking Beast calls: one thread accepts, and each connection gets its own
 * thread, which reads a request, may hold it during the "silent" fault, calls the handler and
 * writes the answer until either side ends the connection. The connection and thread lists are
 * shared under mu, and the fault's state under silentMu. Stop raises the stopping flag, wakes held
 * requests, ends the accept thread and then the connection threads. The flag is not cleared
 * afterwards, so an object is started and stopped once.
 */
#include "tests/fakes/http_server.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vyn::tests::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for negative values, which a plain char above 127 may
  // have.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// 256 * 2^20 = 268435456 bytes; a longer body makes the read fail, and the connection closes
// without an answer.
constexpr size_t kBodyLimit = 256u << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be present: "%2F" gives 2 * 16 + 15 = 47, which is "/", while "%2" or "%zz"
    // passes through unchanged.
    if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays within its name or value:
// "a=1&&b=x%26y&c" gives a = "1", b = "x&y" and c = "".
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k = PercentDecode(pair.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    out[k] = v;
  }
  return out;
}

struct HttpServer::Impl {
  HttpHandler handler;
  std::string host;
  asio::io_context ioc{1};  // owns the sockets; all I/O is blocking on the connection threads
  std::optional<tcp::acceptor> acceptor;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<uint16_t> port{0};
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  std::vector<std::thread> workers;
  // The "silent" fault: requests held, and their count.
  mutable std::mutex silentMu;
  // Signals both ways: held requests wait for the fault to end, and AwaitHeld waits for held to
  // grow. Hence notify_all at every change.
  mutable std::condition_variable silentCv;
  bool silent = false;
  uint64_t silences = 0;  // each silence lets go of the requests held in the ones before it
  int held = 0;

  // Holds a request while the server is silent; false when the server stops meanwhile.
  bool holdWhileSilent(const HttpRequest& in) {
    if (in.path.starts_with("/_fake/")) return true;
    std::unique_lock lk(silentMu);
    if (!silent) return true;
    ++held;
    silentCv.notify_all();
    // Remembers which silence holds this request. If the fault is lifted and set again before this
    // thread wakes, silent is true once more, but silences has gone from 1 to 2 and the request
    // still goes on.
    const uint64_t mine = silences;
    silentCv.wait(lk, [&] { return !silent || silences != mine || stopping; });
    --held;
    return !stopping;
  }

  void acceptLoop() {
    while (!stopping) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      beast::error_code ec;
      acceptor->accept(*sock, ec);
      if (ec) {
        // These errors concern a single call, so the loop tries again; any other error ends
        // accepting.
        if (ec == asio::error::interrupted || ec == asio::error::try_again) continue;
        return;  // closed
      }
      sock->set_option(tcp::no_delay(true), ec);
      std::lock_guard lk(mu);
      // Checked again under mu, since Stop may have begun while accept was returning; the new
      // socket then closes as its last pointer goes.
      if (stopping) return;
      conns.push_back(sock);
      // The thread keeps its own pointer to the socket. Its entry stays in workers after the
      // connection ends, until Stop joins it.
      workers.emplace_back([this, sock] { serve(sock); });
    }
  }

  void serve(const std::shared_ptr<tcp::socket>& sock) {
    std::string peer;
    {
      beast::error_code ec;
      auto ep = sock->remote_endpoint(ec);
      if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    // Lives as long as the connection, because a read may take in bytes of the next request, which
    // the next turn then uses.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code ec;
      http::read(*sock, buf, parser, ec);
      // Covers the client's close, a malformed request, a body over the limit and the shutdown
      // made by Stop.
      if (ec) break;
      auto& req = parser.get();
      HttpRequest in;
      in.remoteAddr = peer;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      for (auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      in.body = std::move(req.body());
      in.chunked = parser.chunked();
      const auto q = in.target.find('?');
      // Cut at "?" before decoding, so "%3F" in the path does not start a query. Without a query q
      // is npos and substr takes the whole target.
      in.path = PercentDecode(std::string_view(in.target).substr(0, q));
      if (q != std::string::npos) in.query = ParseQuery(std::string_view(in.target).substr(q + 1));

      if (!holdWhileSilent(in)) break;
      HttpResponse out;
      try {
        out = handler(in);
      } catch (const std::exception& e) {
        out = {500, "text/plain", std::string("fake server failure: ") + e.what(), {}};
      }
      if (out.drop) break;
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(out.status));
      if (!out.contentType.empty()) res.set(http::field::content_type, out.contentType);
      // set replaces a field of the same name, so a Content-Type given here overrides contentType,
      // and the last of repeated names wins.
      for (auto& [k, v] : out.headers) res.set(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(req.keep_alive());
      try {
        res.prepare_payload();
      } catch (const std::exception&) {
        res.body().clear();  // a status that carries no body (204, 304)
        res.prepare_payload();
      }
      http::write(*sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    // Closing and removing the socket under one lock keeps Stop from calling shutdown on a
    // descriptor that is already closed and perhaps reused.
    std::lock_guard lk(mu);
    beast::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    conns.erase(std::remove(conns.begin(), conns.end(), sock), conns.end());
  }
};

HttpServer::HttpServer(HttpHandler handler, std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->host = std::move(host);
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Start(uint16_t port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(impl_->host, ec);
  if (ec) return "bad address " + impl_->host + ": " + ec.message();
  tcp::endpoint ep(addr, port);
  impl_->acceptor.emplace(impl_->ioc);
  impl_->acceptor->open(ep.protocol(), ec);
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // With no acceptor and no accept thread left, Stop has nothing to do and Start may be tried
    // again.
    impl_->acceptor.reset();
    return "cannot listen on " + impl_->host + ":" + std::to_string(port) + ": " + ec.message();
  }
  // Asks the socket for its port, since port 0 lets the system choose one.
  impl_->port = impl_->acceptor->local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
  return {};
}

void HttpServer::Stop() {
  // The thread test comes first, so stopping a server that was never started leaves the flag down.
  // A second call finds the flag up and returns.
  if (!impl_->acceptThread.joinable() || impl_->stopping.exchange(true)) return;
  {
    // Without this lock the notification could fall between a waiter's check of stopping and its
    // sleep, and be lost.
    std::lock_guard lk(impl_->silentMu);  // a held request sees the stop
  }
  impl_->silentCv.notify_all();
  // shutdown() wakes the threads blocked in accept and read; the sockets are closed by their owners.
  ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  // Once this thread has ended, workers can grow no more, and the acceptor can be closed with
  // nobody using it.
  impl_->acceptThread.join();
  beast::error_code ec;
  impl_->acceptor->close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& s : impl_->conns) ::shutdown(s->native_handle(), SHUT_RDWR);
    // The threads are joined outside mu because serve takes mu on its way out; joining under the
    // lock would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

bool HttpServer::SetFault(std::string_view name) {
  if (name != "silent" && name != "none") return false;
  {
    std::lock_guard lk(impl_->silentMu);
    impl_->silent = name == "silent";
    // Adds 1 for "silent" and 0 for "none". Setting "silent" twice in a row also counts up, which
    // releases the requests held so far.
    impl_->silences += impl_->silent;
  }
  impl_->silentCv.notify_all();
  return true;
}

int HttpServer::Held() const {
  std::lock_guard lk(impl_->silentMu);
  return impl_->held;
}

bool HttpServer::AwaitHeld(int n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->silentMu);
  // held counts requests waiting at this moment, not all that ever waited; the result is the
  // condition's value when the wait ends.
  return impl_->silentCv.wait_for(lk, deadline, [&] { return impl_->held >= n; });
}

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::BaseUrl() const { return "http://" + impl_->host + ":" + std::to_string(Port()); }

}  // namespace vyn::tests::fakes
