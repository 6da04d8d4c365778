#pragma once
// The one-time code endpoint of the key HTTP service: "/otp/<op>/<target id>[/<definition id>]". It reads
// the request, answers cross-origin preflights, validates and executes the request, maps errors to HTTP
// statuses (the error text as the whole body), and for a redeemed N-times password records the access and
// answers with the access token ("tok", "qid", "oid" as JSON, the body being its standard Base64).
//
// The endpoint is transport-neutral: the HTTP server hands it a request record and writes back the reply
// record. Password presentations are limited per client and per code (an AttemptLimiter whose scope is the
// code's target and definition id), so a password cannot be found by trying; a presentation still being
// judged counts against the limits, so concurrent guesses count as guesses in sequence do.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/otp/requests.hpp"
#include "src/otp/store.hpp"
#include "src/util/syncutil/attempt_limiter.hpp"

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

using util::syncutil::AttemptLimiter;

// Answers one read request; limiter may be null (no limit). A password presentation past the limits is
// answered 429.
HTTPReply HandleRequest(IOtpServiceBase& sb, RequestSpec rs, AttemptLimiter* limiter);
// The route handler: an unreadable request is answered 400 without a body.
HTTPReply HandleHTTPRequest(IOtpServiceBase& sb, const HTTPRequest& r, AttemptLimiter* limiter);

}  // namespace vyn::otp
