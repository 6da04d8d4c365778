#pragma once
// The operations on one-time code definitions: parameters by code type, creation, update, the report on
// issued and redeemed codes, and the code of one ordinal when it is issued.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/auth/trust_provider.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/otp/def.hpp"
#include "src/otp/store.hpp"

namespace vyn::otp {

// The target's definitions with their counts (the store's ListOTPDefs).
using ListOTPDefsFunc = std::function<errors::Result<std::vector<OTPDefResult>>()>;
// Reads one counter of the target.
using GetSegmentCounterFunc = std::function<errors::Result<uint32_t>(eth::BytesView counterKey, uint8_t slot)>;

// The parameters of a code type from the caller's values: type 1 {"sen": number}, type 2 {"gp": group id
// texts}, type 3 {"ma": decimal text}, types 4 and 5 the key-colon-value map; with listOTPDefs (creation)
// a type-5 definition gets a one-character prefix "xpx" unique among the target's type-5 definitions.
// A sensitivity below 1 is refused (it would make every password empty).
errors::Result<Params> MakeDefTypeParams(OTPCode defType, const std::vector<Json>& defTypeParams,
                                         const ListOTPDefsFunc* listOTPDefs);

// Creates and stores a definition: id, parameters, KMS id ("kms" or defKmsId), rights on the objects it
// names ("qid", "gid"), then the record through the store's StoreDefFunc. A definition that names objects
// records the account whose rights were checked, when given, as "cby" (checksummed hex; not a key-colon-value
// parameter, so no caller can set it). With a prover (the KMS key) every definition with a maker records it
// and carries the prover's proof of it (ProveDefMaker).
errors::Result<OTPDef> MakeNewOTPDef(IMetaHelper& store, const CheckRightsFunc& checkRightsFunc,
                                     const format::id::ID& targetId, OTPCode defType,
                                     const std::vector<Json>& defTypeParams, int64_t max,
                                     const format::id::ID& defKmsId,
                                     const std::optional<eth::Address>& maker = std::nullopt,
                                     const auth::SecpTrustProvider* prover = nullptr);

// The parameter under which a definition records the account that made it.
inline constexpr std::string_view kDefMakerParam = "cby";
// The parameter under which a definition carries the KMS key's proof of its maker: the hex of the signature
// (R || S || V) of ProofDigest. Neither is a key-colon-value parameter: no caller sets them.
inline constexpr std::string_view kDefProofParam = "cbp";

// What the proof signs: Keccak-256 of a fixed label and the definition's stored JSON without the proof
// (its maker included), so any change of the definition, its maker or the target it is stored under voids it.
errors::Result<eth::Hash32> ProofDigest(const OTPDef& d);
// Records maker as the definition's maker, with the prover's signature over the result.
errors::Err ProveDefMaker(OTPDef& d, const eth::Address& maker, const auth::SecpTrustProvider& prover);
// The maker that the definition records, when its proof is a signature of signer over it as it is; none for
// a definition without a proof, or whose proof does not hold (it was written or changed by other means).
std::optional<eth::Address> ProvenDefMaker(const OTPDef& d, const eth::Address& signer);

// Updates a stored definition with key-colon-value parameters (mergeUpdate) and stores it. The objects
// that changed keys name ("gid") pass the same rights check as at creation before anything is stored.
// With a prover and the updating account the stored result carries a new proof: of its maker so far when
// the update names no objects and the definition's proof held, else of the updating account.
errors::Result<OTPDef> UpdateOTPDef(OTPDef currentDef, const std::vector<Json>& newDefTypeParams, IMetaHelper& store,
                                    const CheckRightsFunc& checkRightsFunc,
                                    const std::optional<eth::Address>& updater = std::nullopt,
                                    const auth::SecpTrustProvider* prover = nullptr);

// The JSON report {"CntIssued", "CntRedeemed", ["PasswordResult",] "TotalRedemptions"} of a definition;
// "pwd" among the parameters asks for the redemptions of that password (-1 when it matches no code).
errors::Result<std::string> report(OTPDef def, const auth::SecpTrustProvider& tp, const std::vector<Json>& maybeParams,
                                   const GetSegmentCounterFunc& getSegmentCounter);

// The code of ordinal otpOrd issued at iatMillis.
errors::Result<OTPResult> makeOTPType(OTPDef& otpDef, int64_t iatMillis, uint32_t otpOrd,
                                      const std::vector<Json>& maybeParams,
                                      const MakeIssuerUserAddressFunc& makeIssuerUserAddress,
                                      const auth::SecpTrustProvider& tp);

}  // namespace vyn::otp
