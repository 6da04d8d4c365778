#pragma once
// Where one-time code state lives, as the code logic sees it: the state of one target contract
// (IMetaHelper and its subset IMetaSegmentHelper) and what the package needs of the node service
// (IOtpServiceBase).
//
// State on the target contract, every bytes32 ident being the bytes of a text left-aligned and zero-filled
// (cut after 32 bytes):
//   definition record   metadata under the definition id's bytes: the definition's JSON
//   definition list     string list "_OTPDEF_ID_LIST_" of the tenant contract: the definition ids
//   issue counter       ident "QOTP<id>:SEGDIG", slot 0: codes issued = ordinal of the next code
//   redemption counter  ident "<id>:<ord / 8>", slot ord % 8 (types 1, 4 and 5)
//   used bits           ident "<id>:<ord / 256>", bit ord % 256 (types 2 and 3; set by the tenant contract)
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bigint.hpp"
#include "eth/common/bytes.hpp"
#include "src/auth/authorizer.hpp"
#include "src/errors/errors.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/format/id/id.hpp"
#include "src/otp/def.hpp"

namespace vyn::otp {

class IOTPContext;

using Ident = std::array<uint8_t, 32>;
using Selector = std::array<uint8_t, 4>;

// The bytes32 ident of a text.
Ident IdentOf(eth::BytesView text);
inline Ident IdentOf(std::string_view text) { return IdentOf(eth::asBytes(text)); }

// "QOTP<id>:SEGDIG": the issue counter's ident text (the id itself begins with "QOTP").
std::string IssueCounterKey(std::string_view otpId);
// "<id>:<group>": the ident text of a group of redemption counters (ord / 8) or used bits (ord / 256).
std::string SegmentKey(std::string_view otpId, uint64_t group);

inline constexpr std::string_view kOTPDefListKey = "_OTPDEF_ID_LIST_";

// What code checks and code issue use of a target's state.
class IMetaSegmentHelper {
 public:
  virtual ~IMetaSegmentHelper() = default;
  // cnt increments of a counter sent back to back; the counter's value after them when it started at 0.
  virtual errors::Result<uint32_t> AddSegmentCounter(eth::BytesView counterKey, uint8_t ord, uint32_t cnt) = 0;
  virtual errors::Result<bool> CheckAdminAddr(const eth::Address& addr) = 0;
  // Whether the used bit of the ordinal is set.
  virtual errors::Result<bool> CheckOTPBitOrd(std::string_view otpId, uint32_t ord) = 0;
  // The metadata under a key; empty when none.
  virtual errors::Result<eth::Bytes> GetFunc(eth::BytesView storeKey) = 0;
  virtual errors::Result<uint32_t> GetSegmentCounter(eth::BytesView counterKey, uint8_t ord) = 0;
  // One increment, waited for; answers the counter's value before it.
  virtual errors::Result<uint32_t> IncSegmentCounter(eth::BytesView counterKey, uint8_t ord) = 0;
};

// The whole state of one target.
class IMetaHelper : public IMetaSegmentHelper {
 public:
  // Runs a registered function module of the tenant with a signed token (through the KMS account).
  virtual errors::Err CallFuncUintAddr(const format::id::ID& tenantId, const Selector& func4Bytes,
                                       const eth::BigInt& callUint, const eth::Address& callAddr,
                                       std::string_view encToken, eth::BytesView sigBytes) = 0;
  // Releases the helper's chain client; always succeeds.
  virtual errors::Err Close() = 0;
  // Removes a definition: list item, record, issue counter and every ordinal group.
  virtual errors::Err DeleteOTP(const OTPDef& def) = 0;
  virtual errors::Result<eth::Address> DeployTenant(const std::string& tenantName, const eth::Address& spaceAddr,
                                                    const eth::Address& ownerAddr,
                                                    const std::optional<eth::Address>& maybeAdminGroupAddr) = 0;
  // The target's definitions with their issue counts, by create time, then id.
  virtual errors::Result<std::vector<OTPDefResult>> ListOTPDefs() = 0;
  // Writes a new definition and lists it when the target supports the list.
  virtual errors::Err StoreDefFunc(eth::BytesView storeKey, eth::BytesView storeVal) = 0;
  // Rewrites a definition.
  virtual errors::Err StoreFunc(eth::BytesView storeKey, eth::BytesView storeVal) = 0;
};

using MetaHelperPtr = std::shared_ptr<IMetaHelper>;

// Maps (issuer text, user text) to the address of the outside user's key that the KMS derives for them.
using MakeIssuerUserAddressFunc =
    std::function<errors::Result<eth::Address>(std::string_view issuer, std::string_view userId)>;

// What the one-time code package needs of the node service.
class IOtpServiceBase {
 public:
  virtual ~IOtpServiceBase() = default;
  // The id reported as "oid" in a redemption's reply.
  virtual std::string GetExternalOTPId(std::string_view otpId) = 0;
  // The KMS authority in its narrow form.
  virtual errors::Result<std::shared_ptr<const auth::SecpTrustProvider>> GetOTPTrustProvider() = 0;
  // The state of a target over the KMS account's transaction manager.
  virtual errors::Result<MetaHelperPtr> MakeHelper(const format::id::ID& tenantId) = 0;
  virtual errors::Result<eth::Address> MakeIssuerUserAddress(std::string_view issuer, std::string_view userId) = 0;
  // Merges the per-password state of a ticket (type 5) code; empty for a password it does not know.
  virtual errors::Result<Json> MergeNtpState(std::string_view tenantId, std::string_view identifier,
                                             std::string_view otpId, const Json& state) = 0;
  // Records the access of a redeemed code in the access-charge queue and answers the access token that the
  // KMS signs for it: the content request of the access side (its chain client, call context, authority,
  // charge store and library-to-tenant mapper are the service's), given the validated code context.
  virtual errors::Result<format::authtoken::TokenPtr> RecordOTPRedemption(const IOTPContext& cxt) = 0;
  // Whether what a redemption of the definition grants (a read token on its "qid" content, asserting its
  // "gid" groups) could be granted by the party that wrote it. Asked at every redemption, with the
  // definition as stored: a definition may have reached the target's metadata without the checks of its
  // creation, or been rewritten after its codes were issued.
  virtual errors::Err CheckDefinitionGrants(const OTPDef& def) = 0;
};

}  // namespace vyn::otp
