/*
 * Answers the key service's HTTP requests: a provider's token is exchanged for a content token, a
 * wallet key is handed out, or a one-time code is redeemed. Register ties three handlers to their
 * paths, and the handlers reach the node only through the functions in env_, so they can run
 * without a real service. A failed step ends the request with a status and a text. Between
 * requests the object keeps just the last funding times, guarded by fundMu_, and the limiter for
 * one-time codes.
 */
#include "src/server/api/key_routes.hpp"

#include <cctype>

#include "src/ethutils/conversions.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/server/api/checks.hpp"
#include "src/server/trans/call_abort.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::api {

using svc::KeyReply;
using svc::KeyRequest;
using svc::TextReply;

namespace {

// Matches in any letter case, so "options" counts too. The length test comes first because the
// loop reads exactly seven characters, and the cast is needed because toupper is undefined for
// negative char values.
bool isOptions(std::string_view m) {
  if (m.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i)
    if (std::toupper(static_cast<unsigned char>(m[i])) != "OPTIONS"[i]) return false;
  return true;
}

// Two digits for each byte, the high half first, so 0x0a gives "0a". Leading zeros stay, and the
// text is always twice as long as the input.
std::string hexLower(eth::BytesView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

bool IsLoopbackRemote(std::string_view remote) {
  std::string_view host = remote;
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    // In "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket the rest of the text is taken.
    host = host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  if (host == "::1") return true;
  if (host.starts_with("::ffff:")) host.remove_prefix(7);
  return host.starts_with("127.");
}

KeyRoutes::KeyRoutes(KeyRouteEnv env) : env_(std::move(env)) {}

int64_t KeyRoutes::now() const { return env_.nowMillis ? env_.nowMillis() : SystemMillis(); }

// The object must already be owned by a shared_ptr, or shared_from_this throws.
void KeyRoutes::Register(svc::KeyRouteTable& table) {
  auto self = shared_from_this();
  // The waits below a route (chain sends, tenant lookups) end with the request: the key server runs each as a
  // unit of the runtime.
  auto q = [self](const KeyRequest& r) { return self->handleJWTRepRequest(r); };
  auto w = [self](const KeyRequest& r) { return self->handleJWTWalletRequest(r); };
  auto o = [self](const KeyRequest& r) { return self->handleOTPRequest(r); };
  table.Handle("/jwt/q/", q);
  table.Handle("/jwt/q", q);
  table.Handle("/jwt/wlt/", w);
  table.Handle("/jwt/wlt", w);
  table.Handle("/otp/", o);
  table.Handle("/otp", o);
}

KeyReply KeyRoutes::handleJWTRepRequest(const KeyRequest& r) const {
  const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", "*"},
                                                                 {"Access-Control-Allow-Headers", "Authorization"}};
  // Error replies carry the cross-origin headers too; without them a browser would hide the status
  // and text from the calling page.
  auto reply = [&](int status, std::string body) {
    KeyReply out = TextReply(status, std::move(body));
    out.headers.insert(out.headers.begin(), cors.begin(), cors.end());
    return out;
  };
  // Answered before the authorization check because a browser's preflight request carries no
  // Authorization header.
  if (isOptions(r.method)) return reply(200, "");
  if (env_.waitReady) {
    if (auto ok = env_.waitReady(); !ok) return reply(500, errors::NoTraceText(ok.error()));
  }
  if (!r.HasHeader("Authorization")) return reply(403, "no authorization header provided");
  const auto auth = r.Values("Authorization");
  if (!env_.makeContentRequest) return reply(500, "authorization failure - this service is not a KMS");
  auto cr = env_.makeContentRequest();
  if (!cr) return reply(500, errors::NoTraceText(cr.error()));
  constexpr std::string_view kPrefix = "/jwt/q/";
  // "/jwt/q" without the slash is routed here as well and ends at this check. It also protects the
  // substr below, which throws when the path is shorter than the prefix.
  if (!r.path.starts_with(kPrefix)) return reply(400, "invalid request prefix");
  auto content = ethutils::UnkStringToAddress(std::string_view(r.path).substr(kPrefix.size()));
  if (!content) return reply(400, "invalid content ID format");
  const oauth_binding::BindingContext* bc = env_.bindingContext ? env_.bindingContext() : nullptr;
  auto tok = cr->HandleJWTGroupRequest(1, auth, *content, bc, std::nullopt, env_.makeIssuerUserAddress);
  // A refused exchange is 403, while a granted token that cannot be encoded is a failure of the
  // node, 500.
  if (!tok) return reply(403, errors::NoTraceText(tok.error()));
  auto text = (*tok)->Encode();
  if (!text) return reply(500, errors::NoTraceText(text.error()));
  return reply(200, *text);
}

// Test and mark happen under one lock, so of two simultaneous requests for an identity only one
// gets the slot. With the default 60000 ms, a slot taken at 100000 is refused at 159999 and free
// at 160000. The time is read before the lock, so it may be slightly older than the stored one;
// the negative difference is below the interval and also refuses.
bool KeyRoutes::takeFundingSlot(const std::string& identity) {
  const int64_t t = now();
  std::lock_guard lk(fundMu_);
  // Entries older than the interval no longer matter.
  if (lastFunding_.size() > 10000)
    std::erase_if(lastFunding_, [&](const auto& e) { return t - e.second >= env_.fundingInterval.count(); });
  auto it = lastFunding_.find(identity);
  if (it != lastFunding_.end() && t - it->second < env_.fundingInterval.count()) return false;
  lastFunding_[identity] = t;
  return true;
}

KeyReply KeyRoutes::handleJWTWalletRequest(const KeyRequest& r) {
  auto reply = [&](int status, std::string body) {
    KeyReply out = TextReply(status, std::move(body));
    out.headers.insert(out.headers.begin(), {{"Access-Control-Allow-Origin", "*"},
                                             {"Access-Control-Allow-Headers", "Authorization,Content-Type"},
                                             {"Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS"}});
    return out;
  };
  if (isOptions(r.method)) return reply(200, "");
  const std::string authz = r.Header("Authorization");
  // "Bearer undefined" is what a script sends when its token variable is unset, so it counts as no
  // header.
  if (!r.HasHeader("Authorization") || authz == "Bearer undefined") return reply(403, "no authorization header provided");
  // The reply carries a private key over plain HTTP: only a client on this machine may have it.
  if (!IsLoopbackRemote(r.remoteAddr)) return reply(403, "wallet keys are only given to local clients");

  const oauth_binding::BindingContext* bc = env_.bindingContext ? env_.bindingContext() : nullptr;
  auto vt = oauth_binding::FindAndValidateBindings(authz, bc);
  if (!vt) return reply(500, errors::NoTraceText(vt.error()));
  // Only the first binding decides the issuer and the space.
  const auto& binding = *vt->Bindings.front();
  if (!env_.extractExternalUserKey || !env_.issuerAddress || !env_.fundExtWallet)
    return reply(500, "authorization failure - this service is not a KMS");
  auto key = env_.extractExternalUserKey(binding.Issuer, vt->UserId);
  if (!key) return reply(500, errors::NoTraceText(key.error()));

  // The space address is the end of the ID's payload, aligned to the right: of 22 bytes the first
  // two are dropped, and 18 bytes would fill positions 2 to 19.
  eth::Address space;
  const eth::BytesView payload = binding.SpaceId.Bytes();
  const size_t n = std::min<size_t>(payload.size(), 20);
  std::copy(payload.end() - n, payload.end(), space.begin() + (20 - n));
  const eth::Address user = key->address();

  // Looked up before the funding slot is taken, like the key above, so a failure here does not use
  // up the identity's interval.
  auto issuer = env_.issuerAddress(binding.Issuer);
  if (!issuer) return reply(500, errors::NoTraceText(issuer.error()));

  // Stays empty when funding is skipped or yields no address; the key is sent all the same.
  std::string walletAddr;
  // The line break keeps issuer and user apart, so "ab" with "c" and "a" with "bc" are different
  // identities. The slot stays taken when funding fails, so a repeat within the interval gets the
  // key without a new attempt.
  if (takeFundingSlot(binding.Issuer + "\n" + vt->UserId)) {
    auto funded = env_.fundExtWallet(space, *issuer, user);
    if (!funded) return reply(500, errors::NoTraceText(funded.error()));
    if (*funded) walletAddr = (*funded)->lowerHex();
  }
  std::string body = "{\"ExtWalletAddr\":";
  util::jsonutil::appendQuoted(body, walletAddr);
  body += ",\"UserSKHex\":";
  util::jsonutil::appendQuoted(body, hexLower(key->view()));
  body += "}";
  auto out = reply(200, std::move(body));
  out.headers.emplace_back("Content-Type", "application/json");
  return out;
}

KeyReply KeyRoutes::handleOTPRequest(const KeyRequest& r) {
  otp::IOtpServiceBase* sb = env_.otpService ? env_.otpService() : nullptr;
  // The path carries a space or tenant ID and a code's ID: a target past any such path is refused before
  // anything in it is decoded.
  if (r.target.size() > kMaxOTPTarget) return TextReply(400, "invalid request path");
  // Comes after the length check, so an overlong target gets 400 even on a node without this
  // service.
  if (!sb) return TextReply(500, "authorization failure - this service is not a KMS");
  otp::HTTPRequest hr{r.method, r.target, r.headers, r.remoteAddr, r.body, false};
  // The limiter is a member because its counts must carry over from one request to the next.
  auto rep = otp::HandleHTTPRequest(*sb, hr, &otpLimiter_);
  return KeyReply{rep.status, std::move(rep.headers), std::move(rep.body)};
}

}  // namespace vyn::server::api
