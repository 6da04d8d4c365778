/*
 * Floods each client with an unending JSON string of 'a' bytes, over HTTP, WebSocket or a bare
 * stream, and counts what it sent. Starting binds a loopback TCP port or a Unix socket and runs an
 * acceptor thread, which gives each connection a serving thread. That thread waits for a request,
 * sends an opening, then repeats one chunk until the peer goes away or Stop sets the stopping
 * flag. The mutex guards the connection set and the thread list; the counters are atomic, so they
 * can be read during a flood.
 */
#include "tests/fakes/flood_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vyn::tests::fakes {

namespace {

std::string lastError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// The value of a header in a request head, names compared without case.
std::string headerOf(const std::string& head, std::string_view name) {
  // at stands on the line break before each header, so the request line is skipped.
  for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    const size_t end = head.find("\r\n", at + 2);
    std::string_view line(head.data() + at + 2, (end == std::string::npos ? head.size() : end) - at - 2);
    const size_t colon = line.find(':');
    // The colon's position must equal the name's length before std::equal runs, which keeps the
    // comparison inside the line.
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
    at = end;
  }
  return "";
}

// The WebSocket handshake answer: Base64 of the SHA-1 of the key plus the protocol's fixed GUID.
// The 20 digest bytes become 28 characters.
std::string acceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

}  // namespace

struct FloodServer::Impl {
  Kind kind = Kind::Http;
  // Content-Length claimed over HTTP; 0 sends none. The flood does not stop at this size.
  uint64_t announce = 0;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> written{0};
  std::atomic<int> accepted{0};
  std::mutex mu;
  // Descriptors stay here, still open, after their serving thread returns; Stop closes them.
  std::set<int> conns;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void serve(int fd) {
    // The request: its head over HTTP, any first bytes otherwise.
    std::string in;
    char buf[4096];
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms timeout lets an idle connection notice stopping.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
      if (kind == Kind::Stream || in.find("\r\n\r\n") != std::string::npos || in.size() > (64 << 10)) break;
    }
    // The string value is left open, so a client never sees a complete JSON document.
    const std::string start = R"({"jsonrpc":"2.0","id":1,"result":")";
    std::string head;
    std::string chunk(64 << 10, 'a');
    switch (kind) {
      case Kind::Http:
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
               (announce ? "Content-Length: " + std::to_string(announce) + "\r\n" : std::string("Connection: close\r\n")) +
               "\r\n" + start;
        break;
      case Kind::WebSocket: {
        head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
               acceptKey(headerOf(in, "Sec-WebSocket-Key")) + "\r\n\r\n";
        // Every frame carries 64 KiB: the first a text frame, the rest continuations, none final.
        auto frameHead = [](uint8_t opcode) {
          std::string h;
          h += char(opcode);  // FIN clear
          h += char(127);
          // Length marker 127 announces an eight-byte big-endian length: 65536 goes out as 00 00
          // 00 00 00 01 00 00.
          for (int i = 7; i >= 0; --i) h += char(((uint64_t(64) << 10) >> (8 * i)) & 0xff);
          return h;
        };
        // The JSON opening counts towards the first frame's payload: 34 bytes of it plus 65502 of
        // filler make 65536. This must precede the next line, which puts a frame head into chunk.
        head += frameHead(0x01) + start + chunk.substr(start.size());
        chunk = frameHead(0x00) + chunk;
        break;
      }
      case Kind::Stream: head = start; break;
    }
    if (!sendAll(fd, head)) return;
    written += head.size();
    while (!stopping && sendAll(fd, chunk)) written += chunk.size();
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      std::lock_guard lk(mu);
      // A connection accepted while Stop begins is closed without a thread, though already counted
      // in accepted.
      if (stopping) {
        ::close(fd);
        return;
      }
      conns.insert(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  std::string listenOn(const sockaddr* a, socklen_t len) {
    if (::bind(listenFd, a, len) != 0) return lastError("bind");
    if (::listen(listenFd, 64) != 0) return lastError("listen");
    acceptor = std::thread([this] { acceptLoop(); });
    return "";
  }
};

FloodServer::FloodServer() : impl_(std::make_unique<Impl>()) {}
FloodServer::~FloodServer() { Stop(); }

std::string FloodServer::StartTcp(Kind kind, uint64_t announce) {
  impl_->kind = kind;
  impl_->announce = announce;
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listenFd < 0) return lastError("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port, which getsockname reads back.
  if (auto err = impl_->listenOn(reinterpret_cast<const sockaddr*>(&a), sizeof a); !err.empty()) return err;
  socklen_t len = sizeof a;
  if (::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return lastError("getsockname");
  impl_->port = ntohs(a.sin_port);
  return "";
}

std::string FloodServer::StartUnix(Kind kind, const std::string& path) {
  impl_->kind = kind;
  sockaddr_un a{};
  // Rejecting equality keeps one byte for the terminating zero that the zeroed address supplies.
  if (path.size() >= sizeof(a.sun_path)) return "socket path too long";
  impl_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listenFd < 0) return lastError("socket");
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return impl_->listenOn(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

void FloodServer::Stop() {
  impl_->stopping = true;
  // Joined first, so no connection or thread can be added after the list is swapped out below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    // Wakes threads blocked in send to a client that has stopped reading; the flag alone would
    // not, and the joins would hang.
    for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lk(impl_->mu);
  // Closing waits for the joins, so no serving thread can use a descriptor number that has been
  // reused.
  for (int fd : impl_->conns) ::close(fd);
  impl_->conns.clear();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = -1;
}

int FloodServer::Port() const { return impl_->port; }
// Counts openings and chunks sent in full, WebSocket frame heads included; a chunk cut off midway
// adds nothing.
uint64_t FloodServer::Written() const { return impl_->written.load(); }
int FloodServer::Connections() const { return impl_->accepted.load(); }

}  // namespace vyn::tests::fakes
