#pragma once
// One-time code definitions: the record that describes a family of codes of one target object, its stored
// JSON form, and the records of an issued code.
//
// A definition is stored as JSON in its target contract's metadata under its own id. Every key is always
// written, in the order id, ts, ti, de, ki, mx, ss, pm; the parameters "pm" are written as an object in key
// order. Codes are never stored: the code of an ordinal is computed again from the definition, the ordinal
// and key material that only the KMS derives.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/otp/params.hpp"

namespace vyn::otp {

// Code types.
using OTPCode = uint8_t;
inline constexpr OTPCode OTPCodePassword = 1;     // password token plus a numeric PIN
inline constexpr OTPCode OTPCodeGroups = 2;       // group-membership token
inline constexpr OTPCode OTPCodeFund = 3;         // funding token
inline constexpr OTPCode OTPCodeNTP = 4;          // password redeemable "ntp" times, with a user id
inline constexpr OTPCode OTPCodeExternalNTP = 5;  // password bound to an outside transaction id (ticket id)

// Request operations, named by a word of the request path.
using OTPOpCode = uint8_t;
inline constexpr OTPOpCode OTPOpTenant = 1;  // "ten": deploy a tenant
inline constexpr OTPOpCode OTPOpGroups = 2;  // "grp": join groups
inline constexpr OTPOpCode OTPOpFund = 3;    // "fnd": funding
inline constexpr OTPOpCode OTPOpNTP = 4;     // "ntp": redeem an N-times password
inline constexpr OTPOpCode OTPOpNFT = 5;     // "nft": accepted in the path, no operation

// The check that the caller has at least editor rights on an object named by a definition.
using CheckRightsFunc = std::function<errors::Err(const format::id::ID&)>;

struct OTPDef;
// A check of a whole definition as it was read, before anything is done with it.
using CheckDefFunc = std::function<errors::Err(const OTPDef&)>;

struct OTPDef {
  std::string ID;            // "id": "QOTP" + Base58 of 8 random bytes
  int64_t CreateMillis = 0;  // "ts"
  format::id::ID TargetId;   // "ti": the target object
  OTPCode Def = 0;           // "de"
  format::id::ID KmsId;      // "ki": the KMS that derives the codes' keys
  int64_t Max = 0;           // "mx": most codes issued; 0 = no limit (not applied to type 5)
  int64_t SegSize = 0;       // "ss": always 0
  otp::Params Params;        // "pm"

  // The stored JSON form.
  errors::Result<std::string> Write() const;
  Json ToJson() const;

  // Merges update parameters: "sen" and "qid" are refused; "xpx" may only be removed (an empty text);
  // "max" sets Max; every other key replaces or adds its entry. Stops at the first refusal; entries merged
  // before it stay changed.
  errors::Err mergeUpdate(const otp::Params& updateParams);
  // Calls the rights check for every object the definition names, in each form its readers take: the "qid"
  // text, and every group of "gid" as a comma-separated text or a list of texts. Any other form of either
  // key is refused: what the checks cannot judge grants nothing.
  errors::Err checkObjectsRights(const CheckRightsFunc& checkRights) const;
  // Parses key-colon-value parameters into Params (in memory only).
  errors::Err processParams(const std::vector<Json>& maybeParams);

  friend bool operator==(const OTPDef&, const OTPDef&) = default;
};

// A definition with the number of codes issued so far.
struct OTPDefResult : OTPDef {
  int64_t CurrentCnt = 0;  // "cnt"
  Json ToJson() const;
  errors::Result<std::string> Write() const;
};

// The issued code of one ordinal. JSON: "token", "factor", "user_id", each left out when empty.
struct OTPResult {
  std::string Token;
  std::string Factor;
  std::string UserId;
  int64_t initNTPCount = -1;  // preset redemption count of a type-4 code; -1 for none; never written
  Json ToJson() const;
};

// The record from the JSON of a definition; the members of an OTPDefResult ("cnt") are read when present.
errors::Result<OTPDef> DefFromJson(const Json& j);
errors::Result<OTPDefResult> DefResultFromJson(const Json& j);
// The stored bytes of a definition back into the record; empty bytes (no metadata under that key) fail
// with "unknown ID or invalid OTP definition".
errors::Result<OTPDef> DefFromWrite(std::string_view writeDef);

// A new definition id: "QOTP" followed by the Base58 text of 8 bytes from the system's random source.
errors::Result<std::string> NewOTPDefId();

}  // namespace vyn::otp
