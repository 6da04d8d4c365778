#pragma once
// The HTTP client of the content-node requests, over libcurl. A client is shared by the whole process and
// safe for use by many tasks at once; it never retries. Two settings exist:
//   Rest()    keeps one cookie store across its requests and follows no redirect: a 3xx reply with a
//             location fails with "auto redirect is disabled";
//   Default() keeps no cookies and follows up to 10 redirects in a row.
// Neither bounds a whole request (uploads and downloads may be long); a connection that cannot be opened
// within 30 s, or that moves less than one byte a second for two minutes, fails. A reply body is held in
// memory whole, so it is capped (kMaxReplyBody unless the client or the request says less): a longer one
// fails the request with "reply body larger than <n> bytes".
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

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;               // a header with an empty value is sent empty
  std::optional<std::string> body;  // a body of known length
  Reader bodyReader;             // else a streamed body, sent chunked without a declared length
  size_t maxReplyBody = 0;       // 0: the client's cap
  std::chrono::milliseconds timeout{0};  // the whole request, besides the client's limits; 0: none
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
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds stallTimeout{120};
    std::chrono::milliseconds totalTimeout{0};  // the whole request; 0: unbounded
    size_t maxReplyBody = kMaxReplyBody;
    std::string protocols;  // the URL schemes allowed ("http,https"); empty: any the library has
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

  // Sends the request and reads the whole reply. Transport failures read as `<Method> "<url>": <reason>`;
  // a request that runs out of time (stall limit, connect limit, time limit) fails as a record of kind
  // K::Timeout naming the URL.
  errors::Result<HttpResponse> Do(const HttpRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status code ("" when unknown).
std::string_view StatusText(long status);

// Whether a URL text parses (scheme and host present); the parser's message otherwise.
errors::Err ParseURL(std::string_view url);

}  // namespace vyn::client::api
