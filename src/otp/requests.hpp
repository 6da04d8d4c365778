#pragma once
// One-time code requests: the validation of a code request and its execution by operation (deploying a
// tenant, adding an address to groups, transferring a fund, redeeming an N-times password), the issue of
// the next code of a definition, and the maintenance commands of N-times definitions.
//
// Count limits hold under concurrent requests. An issue from a definition with a maximum, and a
// redemption of one password, are serialised in this process (per definition, per password ordinal), and
// the value that the on-chain increment answers is checked again: an increment that overtook the limit
// anyway (another process writing the same counters) issues no code and grants no access.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/format/sign/sign.hpp"
#include "src/otp/context.hpp"
#include "src/otp/def.hpp"
#include "src/otp/store.hpp"
#include "src/util/syncutil/named_locks.hpp"

namespace vyn::otp {

// A body is read up to this many bytes.
inline constexpr size_t kMaxRequestBody = 65536;
// Tokens are accepted within this distance of the node's clock (either way).
inline constexpr int64_t kTokenIATWindowSeconds = 43200;

// One code request as the HTTP endpoint read it.
struct RequestSpec {
  std::string Method;
  std::string URLPath;
  std::vector<std::string> AuthTokens;  // every Authorization value, in order
  std::string UserAgent;
  std::string RemoteAddr;  // host and port
  std::string BodyBytes;

  // The body as a JSON object, decoded on first use and kept; a decode error keeps nothing.
  errors::Result<const Json*> GetBodyJson();

 private:
  std::optional<Json> bodyJson;
};

// "ten", "grp", "fnd", "ntp", "nft"; anything else "unknown OTP op code name: <text>".
errors::Result<OTPOpCode> StrToOpCode(std::string_view codeStr);

// Standard Base64 of the first 20 bytes of Keccak-256(userAgent || remoteAddr).
std::string makeBasicDeviceId(std::string_view userAgent, std::string_view remoteAddr);

// An "iat" in milliseconds within 12 hours of now (cut to whole seconds); else "call timestamp is invalid -
// too old or to soon".
errors::Err checkIAT(int64_t tsMillis);
errors::Err checkIATAt(int64_t tsMillis, int64_t nowMillis);

// "vat" and "exp" texts (milliseconds) against now.
errors::Err validateTimeConstraints(const Context& cxt, int64_t nowMillis);

struct ValidatedRequest;

// A validated request.
class baseRequestHandler {
 public:
  // Carries the request out; answers the reply bytes (may be empty).
  errors::Result<std::string> Execute();

  OTPOpCode Code() const { return code; }
  // The code context of a password request (ops 4 and 5).
  const std::shared_ptr<Context>& MaybeContext() const { return maybeContext; }
  const std::string& MaybeOTPId() const { return maybeOTPId; }

 private:
  friend struct ValidatedRequest;
  friend ValidatedRequest HandleRequestValidate(IOtpServiceBase& sb, RequestSpec rs, OTPOpCode code,
                                                const format::id::ID& targetId, std::string maybeOTPId);

  std::shared_ptr<Context> maybeContext;
  IOtpServiceBase* sb = nullptr;
  OTPOpCode code = 0;
  format::id::ID targetId;
  std::string maybeOTPId;
  std::string maybeAccessToken;
  RequestSpec rs;
  // Held from the redemption's count check to its increment.
  util::syncutil::NamedLocks<std::string>::Unlocker redemptionLock;
};

struct ValidatedRequest {
  std::unique_ptr<baseRequestHandler> rh;
  bool authFailure = false;  // answer 403 rather than 400
  errors::Err err;
};

ValidatedRequest HandleRequestValidate(IOtpServiceBase& sb, RequestSpec rs, OTPOpCode code,
                                       const format::id::ID& targetId, std::string maybeOTPId);

// The token parts (without "Bearer ") and, with requireSig, the signature of the second part.
struct TokenParts {
  std::vector<std::string> parts;
  format::sign::Sig sig;
};
errors::Result<TokenParts> preProcToken(std::string_view encTokenStr, bool requireSig);

// Issues the next code of a definition. checkDef (when given) judges the definition as read before any
// counter is touched: the code API checks there that the caller could have made it.
errors::Result<OTPResult> GetOTPToken(std::string_view otpId, const std::vector<Json>& maybeParams,
                                      IMetaSegmentHelper& otpHelper,
                                      const MakeIssuerUserAddressFunc& makeIssuerUserAddress,
                                      const auth::SecpTrustProvider& tp, const CheckDefFunc& checkDef = {});

// The definition must be one of the target's own: its "ti" is the target that the request names (its
// metadata was read there). Else "OTP definition does not belong to the request target: <ti>".
errors::Err checkDefTarget(const OTPDef& def, const format::id::ID& targetId);

// "delete", "report", "update" or "cancel" (any case) on an N-times definition; another command fails with
// "unknown OTP update command: <cmd>". checkRights guards the objects that an update names; with the
// updating account, a stored update carries tp's proof of its maker (UpdateOTPDef).
errors::Result<std::string> UpdateOTP(const auth::SecpTrustProvider& tp, std::string_view otpId, std::string_view cmd,
                                      const std::vector<Json>& maybeParams, IMetaHelper& store,
                                      const CheckRightsFunc& checkRights,
                                      const std::optional<eth::Address>& updater = std::nullopt);

// Errors of a refused redemption in execution (answered with 403 by the HTTP endpoint).
class NTPValidationFailure final : public errors::ErrorValue {
 public:
  explicit NTPValidationFailure(std::string reason) : text_("NTP validation failure: " + std::move(reason)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};
bool IsNTPValidationFailure(const errors::Err& e);

}  // namespace vyn::otp
