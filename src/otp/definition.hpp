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
// parameter, so no caller can set it).
errors::Result<OTPDef> MakeNewOTPDef(IMetaHelper& store, const CheckRightsFunc& checkRightsFunc,
                                     const format::id::ID& targetId, OTPCode defType,
                                     const std::vector<Json>& defTypeParams, int64_t max,
                                     const format::id::ID& defKmsId,
                                     const std::optional<eth::Address>& maker = std::nullopt);

// The parameter under which a definition records the account that made it.
inline constexpr std::string_view kDefMakerParam = "cby";

// Updates a stored definition with key-colon-value parameters (mergeUpdate) and stores it. The objects
// that changed keys name ("gid") pass the same rights check as at creation before anything is stored.
errors::Result<OTPDef> UpdateOTPDef(OTPDef currentDef, const std::vector<Json>& newDefTypeParams, IMetaHelper& store,
                                    const CheckRightsFunc& checkRightsFunc);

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
