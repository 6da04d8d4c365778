#pragma once
// Test helpers of the endpoints' tests: raw clients over TCP and Unix sockets that send what a test gives them
// byte for byte and read what comes back, with a deadline on every wait.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "eth/common/fd_testing.hpp"
#include "eth/common/unit.hpp"

namespace eth::testing {

// Calls that hold their worker until the test opens the gate (60 s at most): hold() whatever their unit says,
// holdInUnit() in a wait of their unit (eth::waitInUnit), which its abort ends too.
struct CallGate {
  std::mutex mu;
  std::condition_variable_any cv;
  int holding = 0;
  bool open = false;
  void hold() { holdWith(false); }
  void holdInUnit() { holdWith(true); }
  void holdWith(bool inUnit) {
    std::unique_lock lk(mu);
    ++holding;
    cv.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (inUnit) eth::waitInUnit(cv, lk, until, [&] { return open; });
    else cv.wait_until(lk, until, [&] { return open; });
    --holding;
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int held() {
    std::lock_guard lk(mu);
    return holding;
  }
  bool waitHolding(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return holding >= n; });
  }
};

// Writes all of `s` (false when the peer went).
inline bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// Everything the peer sends until it closes (or `limit` passes, or `until` has come).
inline std::string readAll(int fd, std::chrono::seconds limit = std::chrono::seconds(20), std::string_view until = {}) {
  timeval tv{int(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, size_t(n));
    if (!until.empty() && out.find(until, out.size() > size_t(n) + until.size() ? out.size() - size_t(n) - until.size() : 0) !=
                              std::string::npos)
      break;
  }
  return out;
}

// Sends one raw HTTP request and returns the whole response.
inline std::string rawHttp(uint16_t port, const std::string& request) {
  int fd = connectTcp(port);
  if (fd < 0) return "connect failed";
  sendAll(fd, request);
  std::string out = readAll(fd);
  close(fd);
  return out;
}

// Whether the peer closes the connection within `wait` (what it sends before is read and dropped).
inline bool closedByPeer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(wait.count())) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

inline int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::strcpy(ua.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A WebSocket connection by hand that sends one call (under 126 bytes) and then reads nothing.
inline int wsSendOnly(uint16_t port, const std::string& msg) {
  int fd = connectTcp(port);
  std::string hs = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (fd < 0 || write(fd, hs.data(), hs.size()) != ssize_t(hs.size())) return -1;
  char buf[1024];
  if (read(fd, buf, sizeof buf) <= 0) return -1;  // the 101 answer
  // A masked text frame (zero mask) carrying the call.
  std::string frame{char(0x81), char(0x80 | msg.size())};
  frame += std::string(4, '\0');
  frame += msg;
  if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) return -1;
  return fd;
}

}  // namespace eth::testing
