/*
 * Sends one JSON-RPC request and turns the answer into a generic value, nothing or an error.
 * CallRpcUrl settles the time limit, refuses control characters and picks the transport by the
 * endpoint's scheme. Over HTTP the body is assembled here, fetched by the process's client and
 * read by readAnswer. Over IPC a non-blocking Unix socket goes through connect, send and receive,
 * with one deadline for all three and a poll that an abort can wake. Each IPC call opens its own
 * socket and closes it on return.
 */
#include "src/server/trans/rpc_url.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <stop_token>

#include "eth/net/http_client.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/json_scan.hpp"
#include "eth/rpc/runtime.hpp"
#include "eth/rpc/stream_client.hpp"
#include "src/server/trans/call_abort.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::trans {

namespace {

using util::jsonutil::GoValue;

// The scheme of a URL text ("" when it has none): a letter, then letters, digits, "+", "-" or ".", then ":".
std::string schemeOf(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return std::string(url.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The checks go from the outside in: valid JSON, an object, its error, then its result. An answer
// with both an error and a result therefore fails.
errors::Result<std::optional<GoValue>> readAnswer(std::string_view body, long status) {
  auto v = util::jsonutil::DecodeWhole(body);
  std::string problem;
  if (!v) problem = v.error();
  else if (v->kind != GoValue::Kind::Map) problem = "json: cannot read a JSON-RPC answer from a JSON value that is not an object";
  if (!problem.empty()) {
    // 502 / 100 is 5, so the status is added to the text; 204 / 100 is 2 and adds nothing, and
    // neither does 0.
    if (status != 0 && status / 100 != 2) problem += " (HTTP status " + std::to_string(status) + ")";
    return std::unexpected(errors::Str(problem));
  }
  if (const GoValue* e = v->find("error"); e && !e->isNull())
    return std::unexpected(errors::Str("RPC method failure: " + util::jsonutil::Text(*e, util::jsonutil::Numbers::Float)));
  const GoValue* r = v->find("result");
  if (!r || r->isNull()) return std::optional<GoValue>();
  return std::optional<GoValue>(*r);
}

errors::Result<std::optional<GoValue>> callHttp(const std::string& url, std::string_view method,
                                                 const std::vector<GoValue>& params, std::chrono::milliseconds timeout) {
  std::string scheme = lower(schemeOf(url));
  if (scheme != "http" && scheme != "https")
    return std::unexpected(errors::Str("Post \"" + url + "\": unsupported protocol scheme \"" + scheme + "\""));
  // The method name is written as a JSON string: whatever it holds cannot change the request's shape.
  std::string body = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":";
  util::jsonutil::appendQuoted(body, method, false);
  body += ",\"params\":[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) body += ",";
    body += util::jsonutil::Marshal(params[i]);
  }
  body += "]}";

  // The process's reply bound and the call's time limit; the wait ends as well once the unit this thread runs is
  // aborted (the client reads it).
  eth::net::Request req{.method = "POST", .url = url, .headers = {"Content-Type: application/json"}, .body = body};
  req.timeout = timeout;
  auto reply = eth::net::fetch(req);
  if (!reply) {
    const std::string op = "Post \"" + url + "\"";
    if (reply.error().why == eth::net::Why::Aborted) return std::unexpected(CallAbortedError(op));
    return std::unexpected(errors::Str(op + ": " + reply.error().text));
  }
  return readAnswer(reply->body, reply->status);
}

// One request over an IPC socket, read and written without blocking: each wait ends at the time limit or as
// soon as the unit this thread runs is aborted (its stop token wakes the poll), so no thread of its own is
// needed to end it.
errors::Result<std::optional<GoValue>> callIpc(const std::string& path, std::string_view method,
                                                const std::vector<GoValue>& params, std::chrono::milliseconds timeout) {
  const std::string what = "call " + std::string(method) + " over IPC " + path;
  sockaddr_un addr{};
  // The path must leave room for a closing zero byte, which the zeroed addr supplies; on Linux
  // sun_path holds 108 bytes, so 107 is the longest path.
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(errors::Str(what + ": socket path too long"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Fixed once for connect, send and receive together, so a slow first step leaves less time for
  // the next ones.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The abort is tested first, so it is the reason given when the deadline has passed as well.
  auto ended = [&]() -> std::optional<std::string> {
    if (eth::unitAborted()) return "execution aborted";
    if (std::chrono::steady_clock::now() >= deadline) return "timed out after " + std::to_string(timeout.count()) + " ms";
    return std::nullopt;
  };

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errors::Str(what + ": " + std::strerror(errno)));
  // The abort of the unit wakes the wait at once: its stop token rings this descriptor.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Must be declared before byUnit: locals are destroyed in reverse, so the stop callback is gone
  // before its descriptor is closed. In the other order a late abort could write to a descriptor
  // number already reused elsewhere.
  struct Closer {
    int fd, wake;
    ~Closer() {
      ::close(fd);
      if (wake >= 0) ::close(wake);
    }
  } closer{fd, wake};
  // Runs on the thread that requests the stop, or on this one if the stop came before
  // registration. The count is never read back, so wake stays readable and an abort between two
  // waits still ends the next poll at once.
  auto ring = [wake]() noexcept {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  };
  std::optional<std::stop_callback<decltype(ring)>> byUnit;
  if (auto t = eth::unitStopToken(); t.stop_possible() && wake >= 0) byUnit.emplace(t, ring);
  // Waits until fd is ready for `events`; the reason when the wait was ended instead.
  auto await = [&](short events) -> std::optional<std::string> {
    for (;;) {
      if (auto why = ended()) return why;
      pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the deadline. The clamp
      // keeps a passed deadline from going negative, which poll takes as no limit, and splits a
      // wait of 120 s into rounds of at most 60,000 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(p, wake >= 0 ? 2 : 1, int(std::clamp<int64_t>(left.count(), 0, 60'000)));
      if (n > 0 && p[0].revents) return std::nullopt;
      if (n < 0 && errno != EINTR) return std::string(std::strerror(errno));
    }
  };

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(errors::Str(what + ": " + std::strerror(errno)));
    if (auto why = await(POLLOUT)) return std::unexpected(errors::Str(what + ": " + *why));
    // Readiness tells only that the attempt has ended; SO_ERROR holds how it ended, with 0 for
    // success.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(errors::Str(what + ": " + std::strerror(err)));
  }

  std::vector<std::string> raw;
  raw.reserve(params.size());
  for (const auto& p : params) raw.push_back(util::jsonutil::Marshal(p));
  const std::string request = eth::rpc::requestText(1, std::string(method), raw) + "\n";
  // A send may take only part of the request, so sent moves on by what was taken. MSG_NOSIGNAL
  // turns a closed peer into an EPIPE error instead of a signal that by default ends the process.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(errors::Str(what + ": " + std::strerror(errno)));
    if (auto why = await(POLLOUT)) return std::unexpected(errors::Str(what + ": " + *why));
  }

  // The answer: the first JSON object on the stream.
  std::string in;
  // Kept as an offset and not a view, because appending to in can move its bytes; the view is made
  // anew for each search.
  size_t begin = std::string::npos;
  eth::rpc::BracketExtent extent;
  std::optional<size_t> len;
  char buf[64 << 10];
  while (!len) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return std::unexpected(errors::Str(what + ": connection closed before the answer"));
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return std::unexpected(errors::Str(what + ": " + std::strerror(errno)));
      if (auto why = await(POLLIN)) return std::unexpected(errors::Str(what + ": " + *why));
      continue;
    }
    // The bound is tested after the append, so in may pass it by at most one buffer of 65,536
    // bytes before the call fails.
    in.append(buf, size_t(n));
    // The same bound as a reply over HTTP.
    if (const size_t bound = eth::net::maxReplyBytes(); in.size() > bound)
      return std::unexpected(errors::Str(what + ": answer larger than " + std::to_string(bound) + " bytes"));
    if (begin == std::string::npos) {
      begin = in.find_first_not_of(" \t\r\n");
      if (begin == std::string::npos) continue;
      if (in[begin] != '{') return std::unexpected(errors::Str(what + ": the answer is not a JSON object"));
    }
    // Stays empty while the object is incomplete, which keeps the loop reading; bytes after the
    // object are left out of the answer.
    len = extent.find(std::string_view(in).substr(begin));
  }
  auto r = eth::rpc::parseResponse(std::string_view(in).substr(begin, *len));
  if (!r) return std::unexpected(errors::Str(r.error().message));
  auto v = util::jsonutil::DecodeWhole(*r);
  if (!v) return std::unexpected(errors::Str(v.error()));
  if (v->isNull()) return std::optional<GoValue>();
  return std::optional<GoValue>(std::move(*v));
}

}  // namespace

errors::Result<std::optional<GoValue>> CallRpcUrl(std::string_view endpoint, std::string_view method,
                                                  const std::vector<GoValue>& params, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) timeout = eth::net::callTimeout();
  std::string url(endpoint);
  // Tested before the transport is chosen, so it covers socket paths too, where a zero byte would
  // cut the path short. The unsigned type lets UTF-8 bytes from 0x80 up pass.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(errors::Str("parse \"" + url + "\": invalid control character in URL"));
  if (schemeOf(url).empty()) return callIpc(url, method, params, timeout);
  return callHttp(url, method, params, timeout);
}

}  // namespace vyn::server::trans
