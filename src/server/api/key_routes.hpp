#pragma once
// The routes of the key HTTP service of a KMS node:
//   "/jwt/q/<content>"  an ID token of a bound OpenID provider exchanged for an access token to the content
//   "/jwt/wlt"          the key of the caller's external wallet, its account funded when low
//   "/otp/..."          one-time code redemptions
// each with and without the trailing slash. Failures answer a status and the error's text as the body.
//
// The service speaks plain HTTP, so "/jwt/wlt" hands out key material only to a client on the loopback
// interface (the server binds there by default); other clients get 403. Funding an external wallet is
// attempted at most once per interval for one identity: requests in between answer the key without
// funding again.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/channel/content_request.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/otp/http.hpp"
#include "src/otp/store.hpp"
#include "src/server/oauth_binding/binding_context.hpp"
#include "src/server/svc/key_server.hpp"

namespace vyn::server::api {

// What the routes need of the node service.
struct KeyRouteEnv {
  std::function<errors::Result<void>()> waitReady;
  std::function<errors::Result<channel::ContentRequest>()> makeContentRequest;
  std::function<const oauth_binding::BindingContext*()> bindingContext;
  channel::IssuerUserAddressMaker makeIssuerUserAddress;
  std::function<errors::Result<eth::PrivateKey>(std::string_view issuer, std::string_view user)> extractExternalUserKey;
  std::function<errors::Result<eth::Address>(std::string_view issuer)> issuerAddress;
  std::function<errors::Result<std::optional<eth::Address>>(const eth::Address& space, const eth::Address& issuer,
                                                            const eth::Address& user)>
      fundExtWallet;
  std::function<otp::IOtpServiceBase*()> otpService;
  std::function<int64_t()> nowMillis;  // none: the system clock
  std::chrono::milliseconds fundingInterval{60'000};
};

// The longest request target the one-time code routes read ("/otp/<version>/<op>/<ID>/<code ID>" and a query).
inline constexpr size_t kMaxOTPTarget = 2048;

// Whether "ip:port" names a loopback address (127.0.0.0/8 or ::1).
bool IsLoopbackRemote(std::string_view remoteAddr);

class KeyRoutes : public std::enable_shared_from_this<KeyRoutes> {
 public:
  explicit KeyRoutes(KeyRouteEnv env);
  // Adds the six patterns to the table; the table keeps this object alive.
  void Register(svc::KeyRouteTable& table);

  svc::KeyReply handleJWTRepRequest(const svc::KeyRequest& r) const;
  svc::KeyReply handleJWTWalletRequest(const svc::KeyRequest& r);
  svc::KeyReply handleOTPRequest(const svc::KeyRequest& r);

 private:
  int64_t now() const;
  // True when the identity may be funded now (and marks it so).
  bool takeFundingSlot(const std::string& identity);

  KeyRouteEnv env_;
  util::syncutil::AttemptLimiter otpLimiter_;  // password presentations per client and per code
  std::mutex fundMu_;
  std::map<std::string, int64_t> lastFunding_;  // identity -> time of its last funding attempt
};

}  // namespace vyn::server::api
