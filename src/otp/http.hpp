#pragma once
// The one-time code endpoint of the key HTTP service: "/otp/<op>/<target id>[/<definition id>]". It reads
// the request, answers cross-origin preflights, validates and executes the request, maps errors to HTTP
// statuses (the error text as the whole body), and for a redeemed N-times password records the access and
// answers with the access token ("tok", "qid", "oid" as JSON, the body being its standard Base64).
//
// The endpoint is transport-neutral: the HTTP server hands it a request record and writes back the reply
// record. Password presentations are limited per client and per code (AttemptLimiter), so a password
// cannot be found by trying.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/otp/requests.hpp"
#include "src/otp/store.hpp"

namespace vyn::otp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as the server read it.
struct HTTPRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;  // in order; repeated names repeat
  std::string remoteAddr;
  std::string body;             // as read; more than kMaxRequestBody bytes is refused
  bool bodyIncomplete = false;  // the server could not read the whole body
};

struct HTTPReply {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// Failed password presentations allowed per client address and per code within a window; past either
// limit a presentation is refused with 429 until the window has passed. The clock is injectable.
class AttemptLimiter {
 public:
  struct Config {
    size_t perClient = 10;  // failures of one client (its host, any port)
    size_t perCode = 100;   // failures against one definition, from all clients
    std::chrono::seconds window{60};
    size_t maxTracked = 100000;  // keys kept per kind; expired ones are dropped first
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  AttemptLimiter() : AttemptLimiter(Config{}) {}
  explicit AttemptLimiter(Config cfg, Clock clock = std::chrono::steady_clock::now)
      : cfg_(cfg), clock_(std::move(clock)) {}

  bool Allow(std::string_view client, std::string_view code);
  void Failed(std::string_view client, std::string_view code);

 private:
  struct slot {
    std::chrono::steady_clock::time_point start;
    size_t failures = 0;
  };
  using table = std::map<std::string, slot, std::less<>>;
  bool within(const table& t, std::string_view key, size_t limit, std::chrono::steady_clock::time_point now) const;
  void add(table& t, std::string_view key, std::chrono::steady_clock::time_point now);

  Config cfg_;
  Clock clock_;
  std::mutex mu_;
  table clients_, codes_;
};

// The path: "/otp/" (else "invalid request prefix"), at least four "/" parts with the first empty (else
// "invalid request path"), a target id of a content space or a tenant (else "invalid space ID format"), an
// op word, and the definition id when there is a fifth part.
struct CrackedPath {
  OTPOpCode op = 0;
  format::id::ID target;
  std::string otpId;
};
errors::Result<CrackedPath> ValidateAndCrackOTPPath(std::string_view requestPath);

// The request record: decoded path, Authorization values, User-Agent, remote address and the body (more
// than 65536 bytes or an incomplete body fail).
errors::Result<RequestSpec> FromHTTPRequest(const HTTPRequest& r);

// Answers one read request; limiter may be null (no limit).
HTTPReply HandleRequest(IOtpServiceBase& sb, RequestSpec rs, AttemptLimiter* limiter);
// The route handler: an unreadable request is answered 400 without a body.
HTTPReply HandleHTTPRequest(IOtpServiceBase& sb, const HTTPRequest& r, AttemptLimiter* limiter);

}  // namespace vyn::otp
