#pragma once
// The HTTP client of the content-node requests, over the process's one HTTP client (eth/net). A client is
// shared by the whole process and safe for use by many tasks at once; it never retries. Two settings exist:
//   Rest()    keeps one cookie store across its requests and follows no redirect: a 3xx reply with a
//             location fails with "auto redirect is disabled";
//   Default() keeps no cookies and follows up to 10 redirects in a row.
// Neither bounds a whole request (uploads and downloads may be long); a connection that cannot be opened
// within 30 s, or that moves less than one byte a second for two minutes, fails. A reply body is held in
// memory whole, so it is capped (kMaxReplyBody unless the client or the request says less): a longer one
// fails the request with "reply body larger than <n> bytes". Clients of their own (Options) can narrow the
// schemes of requests and of redirects, cap the requests in flight, keep secrets of the query out of every
// text they show and bypass proxies.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"

namespace vyn::client::api {

// A byte source: fills the buffer with up to its size and answers the count; 0 means the end.
using Reader = std::function<errors::Result<size_t>(std::span<uint8_t> buf)>;
// A byte sink: takes the bytes given; an error stops the copy.
using Writer = std::function<errors::Err(eth::BytesView bytes)>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest reply body a client keeps by default (the ranged part reads take 2 MiB at a time).
inline constexpr size_t kMaxReplyBody = size_t(32) << 20;

// A request that could not be sent, or whose reply could not be received: the method ("Get"), the address
// as shown (secret query values left out, see HttpClient::Options::secretQuery), the transport's reason
// and its class. Prints as `<Method> "<url>": <reason>`.
class UrlError final : public errors::ErrorValue {
 public:
  // UnknownAuthority: the server's certificate was not accepted; UnsupportedScheme: the request or a
  // redirect named a scheme the client does not allow.
  enum class Reason { Other, TooManyRedirects, UnsupportedScheme, UnknownAuthority, Timeout };
  UrlError(std::string op, std::string url, std::string message, Reason reason)
      : op_(std::move(op)), url_(std::move(url)), message_(std::move(message)), reason_(reason) {}
  std::string Message() const override { return op_ + " \"" + url_ + "\": " + message_; }
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  const std::string& Inner() const { return message_; }
  Reason reason() const { return reason_; }

 private:
  std::string op_, url_, message_;
  Reason reason_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;               // a header with an empty value is sent empty
  std::optional<std::string> body;  // a body of known length
  Reader bodyReader;             // else a streamed body, sent chunked without a declared length
  size_t maxReplyBody = 0;       // 0: the client's cap
  // The whole request, besides the client's limits; 0: none. The request is the work of the unit the calling
  // thread runs (eth/common/unit.hpp): its abort or deadline ends the request at once, and a wait for a free
  // connection too, without being asked; a task's work runs inside an eth::StopUnit of its stop token.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  Headers headers;         // of the last reply (after redirects), names as sent
  std::string body;
  // The first value of a header (names compared without case); "" when absent.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  struct Options {
    bool cookies = false;
    long maxRedirects = 0;  // 0: redirects are not followed and fail the request
    std::chrono::seconds connectTimeout{30};   // 0: the library's own (300 s)
    std::chrono::seconds stallTimeout{120};    // 0: none
    std::chrono::milliseconds totalTimeout{0};  // the whole request; 0: unbounded
    size_t maxReplyBody = kMaxReplyBody;
    std::string protocols;  // the URL schemes allowed ("http,https"); empty: any the library has
    // The schemes a redirect may lead to ("https"); empty: those of `protocols`.
    std::string redirectProtocols;
    // Query parameters whose values are secrets ("access_key"): error texts and notices show the URL
    // with their values left out.
    std::vector<std::string> secretQuery;
    // At most this many requests in flight (and so connections in use); a further request waits for one
    // to end, within its time limit. 0: no cap.
    int maxConnections = 0;
    std::chrono::seconds maxIdle{0};  // a pooled connection idle longer is not reused; 0: the library's (118 s)
    bool noProxy = false;             // true: straight to the server, whatever proxy the environment names
    // true: a reply body past the cap is cut there and the request answers with the part read.
    bool cutLongReply = false;
    // true: a request that runs out of time fails as a UrlError of reason Timeout, like every other
    // transport failure, instead of a record of kind K::Timeout.
    bool timeoutAsUrlError = false;
  };
  explicit HttpClient(Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  static HttpClient& Rest();
  static HttpClient& Default();

  // A program that waits on servers in front of a person (the administrators' tool) can shorten the stall
  // limit, and be told of requests that go unanswered: every `after` without the reply complete, `notice`
  // gets the method, the URL and the time waited so far. Both apply to requests that start afterwards.
  using SlowNotice = std::function<void(std::string_view method, std::string_view url, std::chrono::seconds waited)>;
  void SetStallTimeout(std::chrono::seconds stall);
  void SetSlowNotice(std::chrono::seconds after, SlowNotice notice);

  // Sends the request and reads the whole reply. Transport failures are a UrlError; a request that runs
  // out of time (stall limit, connect limit, time limit, waiting for a connection) fails as a record of kind
  // K::Timeout naming the URL (see Options::timeoutAsUrlError); one its caller gave up (its unit, the
  // process's stop) as a record of kind K::Cancelled whose cause is the UrlError.
  errors::Result<HttpResponse> Do(const HttpRequest& req);

  // The URL as this client's errors and notices show it (see Options::secretQuery).
  std::string Shown(std::string_view url) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status code ("" when unknown).
std::string_view StatusText(long status);

// Percent-encodes a path segment or query value (all but letters, digits and "-._~").
std::string Escape(std::string_view s);

// Whether a URL text parses (scheme and host present); the parser's message otherwise.
errors::Err ParseURL(std::string_view url);

// The scheme and host of "scheme://[user@]host[:port][/...]", lower-cased, the brackets of an IPv6 host
// left out ("HTTP://[::1]:80/" gives "http" and "::1"); far enough to judge where a secret would go. None
// when the text has no "://" or an unclosed "["; the host may be empty.
struct SchemeHost {
  std::string scheme, host;
};
std::optional<SchemeHost> SplitSchemeHost(std::string_view url);

// Whether a URL may carry a secret (a bearer token, a key in its query): https, or http to a loopback host
// (127.0.0.0/8, ::1 or "localhost").
bool SecureOrLoopback(std::string_view url);

}  // namespace vyn::client::api
