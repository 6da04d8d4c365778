#pragma once
// Test helpers of the endpoints' tests: raw clients over TCP and Unix sockets that send what a test gives them
// byte for byte and read what comes back, with a deadline on every wait.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Spins until the calling thread has spent `ms` of its own processor time, or its unit is aborted: it polls the
// unit's abort (its turn point) all the while.
inline void spinCpu(int64_t ms) {
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  };
  for (const auto end = cpuNow() + ms; cpuNow() < end && !eth::unitAborted();) {
  }
}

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

// A masked text frame (zero mask) carrying `msg`, as a WebSocket client sends it.
inline std::string wsFrame(std::string_view msg) {
  std::string frame{char(0x81)};
  if (msg.size() < 126) {
    frame += char(0x80 | msg.size());
  } else if (msg.size() < 65536) {
    frame += char(0x80 | 126);
    for (int i = 1; i >= 0; --i) frame += char((msg.size() >> (8 * i)) & 0xff);
  } else {
    frame += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += char((uint64_t(msg.size()) >> (8 * i)) & 0xff);
  }
  frame += std::string(4, '\0');
  frame += msg;
  return frame;
}

// A WebSocket connection by hand, its handshake done: its socket, or -1.
inline int wsConnect(uint16_t port) {
  int fd = connectTcp(port);
  std::string hs = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (fd < 0 || write(fd, hs.data(), hs.size()) != ssize_t(hs.size())) return -1;
  char buf[1024];
  if (read(fd, buf, sizeof buf) <= 0) return -1;  // the 101 answer
  return fd;
}

// Sends one raw HTTP request, ends the sending side (a server that waits for a next request then closes) and
// returns all that comes back.
inline std::string rawHttpThenEnd(uint16_t port, const std::string& request) {
  int fd = connectTcp(port);
  if (fd < 0) return "connect failed";
  sendAll(fd, request);
  shutdown(fd, SHUT_WR);
  std::string out = readAll(fd);
  close(fd);
  return out;
}

// A request head that one reader could take otherwise than the session does, as an endpoint's test sends it.
struct HeadRow {
  std::string what;
  std::string request;  // head and body; the plain request hidden in a chunk where one reading finds it
  int status = 0;       // of the one answer; 0: the endpoint's answer to the plain request
  bool anyBody = false;  // of status 0: the plain request's status, whatever the body (a target that differs)
};

// The head limit of the endpoints (the session's default): a chunked body's trailer is held to it too.
inline constexpr size_t kEndpointHeadLimit = 64 * 1024;

// For the plain request `method target` with the header fields `fields` (each ending in CRLF) and the body
// `body` on localhost:port: transfer codings the parser does not frame as chunked alone, with and without a
// Content-Length, each with the plain request in its chunk (read by Content-Length, the chunk's size line is
// the body and the plain request the next one; read as empty, the chunk is); targets in absolute form with a
// backslash, which a WHATWG URL reader takes for another host; and the forms served as the plain request is:
// a chunked body, and the target in absolute form, routed by its path. Then what RFC 9112 asks of every head:
// an HTTP/1.0 request framed by chunks closes the connection after it (the plain request sent after it on the
// same connection is not answered); HTTP/1.1 without Host, and a Host that names no host (a port outside 1 to
// 65535 among them), are refused, HTTP/1.0 without Host served; targets whose path or query is outside RFC 3986
// are refused in origin form as in absolute form, while a query's other printable characters are taken; and a
// trailer is held to the head limit (served at it, 431 one byte past it, and for a field too long to keep).
inline std::vector<HeadRow> headRows(std::string_view method, std::string_view target, std::string_view fields,
                                     std::string_view body, uint16_t port) {
  const std::string authority = "localhost:" + std::to_string(port);
  auto head = [&](std::string_view t) { return std::string(method) + " " + std::string(t) + " HTTP/1.1\r\nHost: " + authority + "\r\n" + std::string(fields); };
  auto sized = [](std::string_view b) { return "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + std::string(b); };
  auto hex = [](size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx\r\n", n);
    return std::string(buf);
  };
  const std::string plain = head(target) + sized(body);
  const std::string inChunk = hex(plain.size()) + plain + "\r\n0\r\n\r\n";
  const std::string lengthOfSizeLine = "Content-Length: " + std::to_string(hex(plain.size()).size()) + "\r\n";
  std::vector<HeadRow> rows;
  for (const auto& [coding, status] : std::vector<std::pair<std::string, int>>{
           {"x;y, chunked", 400}, {"gzip;q=1, chunked", 400}, {"identity;a=b, chunked", 400}, {"gzip, chunked", 501}}) {
    rows.push_back({"Transfer-Encoding: " + coding + ", beside a length", head(target) + "Transfer-Encoding: " + coding +
                        "\r\n" + lengthOfSizeLine + "\r\n" + inChunk, 400});
    rows.push_back({"Transfer-Encoding: " + coding, head(target) + "Transfer-Encoding: " + coding + "\r\n\r\n" + inChunk, status});
  }
  rows.push_back({"Transfer-Encoding: chunked, beside a length",
                  head(target) + "Transfer-Encoding: chunked\r\n" + lengthOfSizeLine + "\r\n" + inChunk, 400});
  const std::string chunks = body.empty() ? "0\r\n\r\n" : hex(body.size()) + std::string(body) + "\r\n0\r\n\r\n";
  rows.push_back({"Transfer-Encoding: chunked", head(target) + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 0});
  const std::string path = target.starts_with("/") ? std::string(target) : "/" + std::string(target);
  rows.push_back({"a backslash before userinfo", head("http://evil.example\\@" + authority + path) + sized(body), 400});
  rows.push_back({"a backslash for the second slash", head("http:/\\evil.example" + path) + sized(body), 400});
  rows.push_back({"the absolute form", head("http://" + authority + path) + sized(body), 0});

  // HTTP/1.0 framed by chunks, asking to keep the connection, then the plain request: only the first is answered
  // (served as the plain request is, but for a WebSocket upgrade, which HTTP/1.0 has not).
  const bool upgrade = fields.find("Upgrade: websocket") != std::string_view::npos;
  const std::string http10 = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\nHost: " + authority +
                             "\r\nConnection: keep-alive\r\n" + std::string(fields);
  if (!upgrade)
    rows.push_back({"HTTP/1.0, chunked, keep-alive, then another request",
                    http10 + "Transfer-Encoding: chunked\r\n\r\n" + chunks + plain, 0});
  // The Host field.
  auto withHost = [&](std::string_view version, std::optional<std::string_view> host) {
    return std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n" +
           (host ? "Host: " + std::string(*host) + "\r\n" : std::string()) + std::string(fields);
  };
  rows.push_back({"HTTP/1.1 without Host", withHost("HTTP/1.1", std::nullopt) + sized(body), 400});
  if (!upgrade) rows.push_back({"HTTP/1.0 without Host", withHost("HTTP/1.0", std::nullopt) + sized(body), 0});
  for (const char* host : {"127.0.0.1:abc", "localhost:99999", "localhost:65536", "localhost:0", "localhost:",
                           "a b/c@d", "user@localhost", "[::1", "[::g]", "[::1]x", "local host", ""}) {
    rows.push_back({std::string("HTTP/1.1, Host \"") + host + "\"", withHost("HTTP/1.1", host) + sized(body), 400});
    rows.push_back({std::string("HTTP/1.0, Host \"") + host + "\"", withHost("HTTP/1.0", host) + sized(body), 400});
  }
  rows.push_back({"Host with the port 65535", withHost("HTTP/1.1", "localhost:65535") + sized(body), 0});
  rows.push_back({"Host as an IPv6 address", withHost("HTTP/1.1", "[::1]:" + std::to_string(port)) + sized(body), 0});
  rows.push_back({"Host as an IPv4 address", withHost("HTTP/1.1", "127.0.0.1") + sized(body), 0});
  // Targets: the path and query rules in both forms.
  const size_t q = path.find('?');
  const std::string pathOnly = path.substr(0, q), query = q == std::string::npos ? "" : path.substr(q + 1);
  auto withQuery = [&](std::string_view more) { return pathOnly + "?" + query + (query.empty() ? "" : "&") + std::string(more); };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a backslash in the path", pathOnly + "\\b" + (q == std::string::npos ? "" : "?" + query)},
      {"a bad escape and a fragment in the path", pathOnly + "%zz#frag"},
      {"a fragment", path + "#frag"},
      {"a bad escape in the path", pathOnly + "%4"},
      {"a byte above 0x7f in the path", pathOnly + "\xff"},
      {"a control in the path", pathOnly + "\x7f"},
      {"a backslash in the query", withQuery("a=\\")},
      {"a bad escape in the query", withQuery("a=%zz")},
      {"a byte above 0x7f in the query", withQuery("a=\xc3\xa9")},
      {"a control in the query", withQuery("a=\x01")},
  };
  for (const auto& [what, t] : refused) {
    rows.push_back({what + ", origin form", head(t) + sized(body), 400});
    rows.push_back({what + ", absolute form", head("http://" + authority + t) + sized(body), 400});
  }
  const std::string rawQuery = withQuery("q={\"a\":[1]}|^`<>");
  rows.push_back({"the characters clients send unencoded in a query, origin form", head(rawQuery) + sized(body), 0, true});
  rows.push_back({"the characters clients send unencoded in a query, absolute form",
                  head("http://" + authority + rawQuery) + sized(body), 0, true});
  // A trailer at the head limit, one byte past it, and a field too long for the parser to keep.
  auto withTrailer = [&](size_t trailerBytes) {
    // "X-T: " + value + CRLF, then the empty line.
    const std::string field = "X-T: " + std::string(trailerBytes - 4 - 5, 't') + "\r\n";
    const std::string lastChunk = body.empty() ? "0\r\n" : hex(body.size()) + std::string(body) + "\r\n0\r\n";
    return head(target) + "Transfer-Encoding: chunked\r\n\r\n" + lastChunk + field + "\r\n";
  };
  rows.push_back({"a trailer at the head limit", withTrailer(kEndpointHeadLimit), 0});
  rows.push_back({"a trailer one byte past the head limit", withTrailer(kEndpointHeadLimit + 1), 431});
  rows.push_back({"a trailer field of 65,534 bytes", withTrailer(65534 + 5 + 4), 431});
  return rows;
}

// The status of an answer ("HTTP/1.1 200 OK": 200), 0 when there is none.
inline int answerStatus(std::string_view answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::atoi(std::string(answer.substr(9, 3)).c_str()) : 0;
}

// What went otherwise than each row says on the server at `port` (each row on a connection of its own): one
// answer, of the row's status, or, for status 0, the status and body of `plain`'s answer. Empty when all held.
inline std::string headRowFaults(uint16_t port, const std::vector<HeadRow>& rows, const std::string& plain) {
  auto bodyOf = [](const std::string& a) { return a.substr(std::min(a.size(), a.find("\r\n\r\n"))); };
  const std::string usual = rawHttpThenEnd(port, plain);
  std::string faults;
  for (const HeadRow& row : rows) {
    const std::string got = rawHttpThenEnd(port, row.request);
    size_t answers = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
    const bool ok = answers == 1 && (row.status ? answerStatus(got) == row.status
                                                : answerStatus(got) == answerStatus(usual) &&
                                                      (row.anyBody || bodyOf(got) == bodyOf(usual)));
    if (!ok) faults += row.what + ": want " + std::to_string(row.status ? row.status : answerStatus(usual)) + ", got\n" + got + "\n";
  }
  return faults;
}

// A WebSocket connection by hand that sends one call and then reads nothing.
inline int wsSendOnly(uint16_t port, const std::string& msg) {
  int fd = wsConnect(port);
  if (fd < 0 || !sendAll(fd, wsFrame(msg))) return -1;
  return fd;
}

// Reads the messages a stream endpoint sends until `count` have come (fewer when the peer closes, or when
// `limit` passes): the text messages of a WebSocket (a close frame ends them), or the lines of IPC.
inline std::vector<std::string> readMessages(int fd, size_t count, bool websocket,
                                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> out;
  std::string in, message;
  size_t at = 0;  // what of `in` has been taken apart
  auto next = [&]() -> int {  // 1: a frame or line taken; 0: more input needed; -1: the end
    if (!websocket) {
      auto nl = in.find('\n', at);
      if (nl == std::string::npos) return 0;
      out.push_back(in.substr(at, nl - at));
      at = nl + 1;
      return 1;
    }
    if (in.size() - at < 2) return 0;
    const auto b0 = uint8_t(in[at]), b1 = uint8_t(in[at + 1]);
    size_t head = 2, len = b1 & 0x7f;
    const size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (in.size() - at < head + extra) return 0;
    if (extra) {
      len = 0;
      for (size_t i = 0; i < extra; ++i) len = len << 8 | uint8_t(in[at + 2 + i]);
      head += extra;
    }
    if (in.size() - at < head + len) return 0;
    if ((b0 & 0x0f) == 0x8) return -1;
    const bool control = b0 & 0x08;  // a ping or pong between the frames of the messages
    if (!control) message.append(in, at + head, len);
    at += head + len;
    if (control) return 1;
    if (b0 & 0x80) out.push_back(std::move(message)), message.clear();
    return 1;
  };
  char buf[65536];
  while (out.size() < count) {
    int step = 0;
    while (out.size() < count && (step = next()) == 1) {
    }
    if (out.size() >= count || step < 0) break;
    in.erase(0, at);
    at = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  return out;
}

}  // namespace eth::testing
