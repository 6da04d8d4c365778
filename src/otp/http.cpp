/*
 * Turns an HTTP request into an operation on one-time codes and its outcome into a reply. The
 * target is decoded and split into operation, space and code id, the service validates the
 * request, and only then is it executed. Password presentations also pass through the attempt
 * limiter, which is asked before validation and told the outcome after it. A redemption is
 * answered with an access token, other operations with their own result.
 */
#include "src/otp/http.hpp"

#include <algorithm>
#include <cctype>

#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::otp {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts are needed because tolower is undefined for negative values, which a plain char can
  // hold.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target, percent-decoded; a malformed escape fails.
errors::Result<std::string> decodedPath(std::string_view target) {
  // The query is cut off before decoding, so an encoded question mark stays part of the path.
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    // Both digits must lie inside the target, so a "%" or "%4" at the end fails like a bad digit.
    // For "%41" the result is 4 * 16 + 1 = 65, the letter A.
    const int hi = i + 2 < target.size() ? hexValue(target[i + 1]) : -1;
    const int lo = i + 2 < target.size() ? hexValue(target[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return std::unexpected(Fail("invalid URL escape \"" + std::string(target.substr(i, 3)) + "\""));
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

HTTPReply errorReply(int status, std::string text) {
  HTTPReply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

void corsHeaders(HTTPReply& r) {
  r.headers.insert(r.headers.begin(), {{"Access-Control-Allow-Origin", "*"},
                                       {"Access-Control-Allow-Headers", "Authorization,Content-Type"},
                                       {"Access-Control-Allow-Methods", "POST, OPTIONS"}});
}

}  // namespace

// The leading slash makes the first part empty, so the operation is the third part and the space
// the fourth. The code id is optional and stays empty when the path ends after the space.
errors::Result<CrackedPath> ValidateAndCrackOTPPath(std::string_view requestPath) {
  if (!requestPath.starts_with("/otp/")) return std::unexpected(Fail("invalid request prefix"));
  std::vector<std::string_view> parts;
  std::string_view rest = requestPath;
  while (true) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() < 4 || !parts[0].empty()) return std::unexpected(Fail("invalid request path"));
  auto target = format::id::Parse(parts[3]);
  if (!target || (target->code() != format::id::QSpace && target->code() != format::id::Tenant))
    return std::unexpected(Fail("invalid space ID format"));
  auto op = StrToOpCode(parts[2]);
  if (!op) return std::unexpected(op.error());
  CrackedPath out{*op, *target, {}};
  if (parts.size() >= 5) out.otpId = std::string(parts[4]);
  return out;
}

errors::Result<RequestSpec> FromHTTPRequest(const HTTPRequest& r) {
  if (r.bodyIncomplete) return std::unexpected(Fail("request body could not be read"));
  if (r.body.size() > kMaxRequestBody) return std::unexpected(Fail("request body too large"));
  auto path = decodedPath(r.target);
  if (!path) return std::unexpected(path.error());
  RequestSpec rs;
  rs.Method = r.method;
  rs.URLPath = std::move(*path);
  bool haveAgent = false;
  // Header names are compared without regard to case. Every Authorization value is kept, in order,
  // but only the first User-Agent.
  for (const auto& [k, v] : r.headers) {
    if (iequals(k, "Authorization")) rs.AuthTokens.push_back(v);
    if (!haveAgent && iequals(k, "User-Agent")) {
      rs.UserAgent = v;
      haveAgent = true;
    }
  }
  rs.RemoteAddr = r.remoteAddr;
  rs.BodyBytes = r.body;
  return rs;
}

namespace {

// Gives the status and body only; HandleRequest adds the headers, so each return here gets them.
HTTPReply handle(IOtpServiceBase& sb, RequestSpec rs, AttemptLimiter* limiter) {
  // Answered before the path is looked at, since a browser's preflight needs only the CORS
  // headers.
  if (iequals(rs.Method, "OPTIONS")) return HTTPReply{204, {}, {}};
  auto path = ValidateAndCrackOTPPath(rs.URLPath);
  if (!path) return errorReply(400, errors::message(path.error()));

  // A password presentation is claimed before it is judged and counts until it is: concurrent guesses
  // cannot all pass the limit before the first of them has been counted.
  const bool presentsPassword = path->op == OTPOpNTP || path->op == OTPOpNFT;
  // Stays default-constructed without a limiter or for other operations, yet Failed and Done are
  // still called on it, so both must work in that state.
  AttemptLimiter::Attempt attempt;
  if (presentsPassword && limiter) {
    // Attempts are counted per client host and code definition together, so failures on one
    // definition do not block the host on another.
    attempt = limiter->Begin(AttemptLimiter::HostOf(rs.RemoteAddr), path->target.String() + "/" + path->otpId);
    if (!attempt.Allowed()) return errorReply(429, "too many failed attempts - try again later");
  }

  auto v = HandleRequestValidate(sb, std::move(rs), path->op, path->target, path->otpId);
  if (v.err) {
    // Only an authorization failure is reported as a failed guess; a malformed request gets 400
    // instead.
    if (v.authFailure) {
      attempt.Failed();
      return errorReply(403, "authorization validation failure: " + errors::message(v.err));
    }
    return errorReply(400, "invalid or malformed request: " + errors::message(v.err));
  }
  attempt.Done();
  auto result = v.rh->Execute();
  if (!result) {
    const int status = IsNTPValidationFailure(result.error()) ? 403 : 500;
    return errorReply(status, errors::message(result.error()));
  }
  // For a redemption the text returned by Execute is not sent. The body becomes the Base64 of a
  // JSON object with the token, content id and external code id.
  if (path->op != OTPOpNTP) return HTTPReply{200, {}, std::move(*result)};

  // The redemption's access: recorded by the service, which answers the access token.
  auto token = sb.RecordOTPRedemption(*v.rh->MaybeContext());
  if (!token) return errorReply(500, errors::message(token.error()));
  auto text = (*token)->Encode();
  if (!text) return errorReply(500, errors::message(text.error()));
  Json legacy = Json::object();
  legacy["tok"] = *text;
  legacy["qid"] = (*token)->GetQID().String();
  legacy["oid"] = sb.GetExternalOTPId(v.rh->MaybeOTPId());
  auto js = util::jsonutil::Marshal(legacy);
  if (!js) return errorReply(500, js.error());
  return HTTPReply{200, {}, util::encoding::Base64Encode(util::encoding::asBytes(*js))};
}

}  // namespace

HTTPReply HandleRequest(IOtpServiceBase& sb, RequestSpec rs, AttemptLimiter* limiter) {
  HTTPReply r = handle(sb, std::move(rs), limiter);
  // An empty body, as in the 204 reply, gets no content type. The CORS headers go on error replies
  // as well, so a browser page can read the error text.
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  corsHeaders(r);
  return r;
}

HTTPReply HandleHTTPRequest(IOtpServiceBase& sb, const HTTPRequest& r, AttemptLimiter* limiter) {
  auto rs = FromHTTPRequest(r);
  if (!rs) return HTTPReply{400, {}, {}};
  return HandleRequest(sb, std::move(*rs), limiter);
}

}  // namespace vyn::otp
