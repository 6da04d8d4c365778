/*
 * Serves HTTP/1.1 on plain IPv4 sockets: Start opens the listener and an accept thread, which
 * gives each connection a thread running serve(). That thread gathers bytes until a request is
 * whole, calls the handler, sends the answer and repeats while the connection stays open. mu_
 * guards the descriptors and the worker threads that Stop shares with them. Stop ends the accept
 * thread before the workers, and the stopping flag stays up, so an object is started once.
 */
#include "tests/fakes/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace vyn::tests::fakes {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Other codes get a filler phrase, since clients go by the number.
    default: return "Status";
  }
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  // Names are stored in lower case, so lowering the argument makes the lookup ignore case.
  auto it = headers.find(lower(std::string(name)));
  return it == headers.end() ? std::string() : it->second;
}

std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both characters are tested first, so stoi always gets two hex digits: "%41" gives 65, which
    // is "A". An incomplete or invalid escape is copied as it stands.
    if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Skips the empty pair in "a=1&&b=2". A name without "=" gets an empty value.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k = PercentDecode(pair.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    out[k] = v;
  }
  return out;
}

LoopbackHttpServer::LoopbackHttpServer(HttpHandler handler) : handler_(std::move(handler)) {}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

bool LoopbackHttpServer::Start(uint16_t port, std::string* error) {
  auto fail = [&](const char* what) {
    // Reads errno before close, which could change it.
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  };
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binds to the loopback address only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(listenFd_, 64) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, because port 0 lets the system choose; set before the accept thread
  // starts.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void LoopbackHttpServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  // Wakes the blocked accept. The descriptor is closed only after the join, or its number could be
  // reused while the loop still passes it to accept4.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    // Takes the threads out so that they are joined without mu_, which each of them needs to
    // finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string LoopbackHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    // Stop may have begun during accept4; with the flag checked under the lock, no worker is
    // started for a connection that came too late.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string peer;
  {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char host[INET_ADDRSTRLEN] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host))
      peer = std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  std::string buf;
  char chunk[16384];
  auto readMore = [&]() {
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // 0 means the client closed or Stop shut the socket down; like an error, it ends the
      // connection.
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };
  for (;;) {
    size_t headEnd;
    // A head may arrive in several pieces, or already lie in buf behind the previous request.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) goto done;
    }
    {
      HttpRequest req;
      req.remoteAddr = peer;
      std::string_view head(buf.data(), headEnd);
      size_t lineEnd = head.find("\r\n");
      std::string_view first = head.substr(0, lineEnd);
      // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" these are
      // at 3 and 10, so it starts at 4 and has 10 - 3 - 1 = 6 characters. A line with fewer than
      // two spaces closes the connection.
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      req.method = std::string(first.substr(0, sp1));
      req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        // A repeated header overwrites the earlier one, so the last value wins.
        req.headers[lower(std::string(line.substr(0, colon)))] = std::string(v);
      }
      size_t bodyLen = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) bodyLen = std::stoul(it->second);
      // Drops the head and its four-byte blank line, so that buf.size() counts body bytes alone.
      // head points into buf and must not be used after this.
      buf.erase(0, headEnd + 4);
      while (buf.size() < bodyLen) {
        if (!readMore()) goto done;
      }
      req.body = buf.substr(0, bodyLen);
      // What remains is the start of the next request on this connection.
      buf.erase(0, bodyLen);
      size_t q = req.target.find('?');
      req.path = PercentDecode(std::string_view(req.target).substr(0, q));
      if (q != std::string::npos) req.query = ParseQuery(std::string_view(req.target).substr(q + 1));

      // Called on the connection's thread with no lock held, so handlers of different connections
      // can run at once and must guard what they share.
      HttpResponse resp = handler_(req);
      // The connection stays open unless the header is exactly "close", in any case.
      bool close = lower(req.Header("connection")) == "close";
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reasonPhrase(resp.status) + "\r\n";
      if (!resp.contentType.empty()) out += "Content-Type: " + resp.contentType + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      // An answer to HEAD states the body's length but leaves the body out; the client would take
      // those bytes for the next answer.
      if (req.method != "HEAD") out += resp.body;
      if (!sendAll(fd, out) || close) goto done;
    }
  }
done:
  {
    // Removal and close share the lock, so Stop cannot shut down a descriptor number that already
    // belongs to something else.
    std::lock_guard lk(mu_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
    ::close(fd);
  }
}

}  // namespace vyn::tests::fakes
