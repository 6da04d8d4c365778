#pragma once
// One-time code tokens: a small JSON claim set (issuer, issue time, definition id, ordinal and the code
// type's payload) as standard Base64. A presented token may carry a signature: ".", then the standard
// Base64 of the signature's prefixed text, made over Keccak-256 of the first part's Base64 text.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/bigint.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/keccak.hpp"
#include "src/errors/errors.hpp"
#include "src/format/sign/sign.hpp"
#include "src/otp/def.hpp"

namespace vyn::otp {

class IMetaSegmentHelper;

struct BaseToken {
  std::string IssuerIDStr;  // "iid"
  int64_t IssuedAt = 0;     // "iat", milliseconds
  std::string ID;           // "id"
  format::sign::Sig Sig;    // read from a signed token; empty when unsigned
  eth::Hash32 TokenHash{};  // Keccak-256 of the first part as it stood in the token
};

// The issue-time rule handed to VerifyAuth: an error when the "iat" milliseconds are out of range.
using CheckIATFunc = std::function<errors::Err(int64_t)>;

struct BaseOTToken : BaseToken {
  uint32_t Ord = 0;  // "ord"

  // In order: the issue-time rule; the ordinal's used bit (set: "otp has already been used: <id>, <ord>");
  // for a signed token, the signer must be an administrator of the target ("invalid auth - signator is not
  // admin"). An unsigned token passes without an address check. Changes no state.
  errors::Err VerifyAuth(IMetaSegmentHelper& otpHelper, const CheckIATFunc& checkIAT) const;
};

struct OTPAuthToken : BaseOTToken {
  std::string OTP;  // "otp"
  std::string UID;  // "uid", left out when empty
  errors::Result<std::string> Encode() const;
};

struct OTGroupAssertsToken : BaseOTToken {
  std::vector<std::string> GroupIds;  // "grp"
  errors::Result<std::string> Encode() const;
};

struct OTFundToken : BaseOTToken {
  std::string MaxAmountStr;  // "max", decimal
  errors::Result<std::string> Encode() const;
};

OTPAuthToken MakeOTPAuthToken(const OTPDef& otpDef, int64_t iatMillis, uint32_t otpOrd, std::string otpStr);
OTFundToken MakeFundToken(std::string issuerIdStr, std::string otpId, uint32_t otpOrd, int64_t iatMillis,
                          const eth::BigInt& maxAmount);
OTGroupAssertsToken MakeGroupsToken(std::string issuerIdStr, std::string otpId, uint32_t otpOrd, int64_t iatMillis,
                                    std::vector<std::string> groupIds);

// Standard Base64, then JSON, of a token's first part.
errors::Result<OTGroupAssertsToken> DecodeGroupsToken(std::string_view encToken);
errors::Result<OTFundToken> DecodeFundToken(std::string_view encToken);

// Reads a presented token: an optional "Bearer " (exact case), the Base64 JSON claims (keys other than iid,
// iat, id and ord are ignored), an optional "." and Base64 signature text; more than two parts fail with
// "invalid token format".
errors::Result<BaseOTToken> ExtractAuth(std::string_view encToken);

}  // namespace vyn::otp
