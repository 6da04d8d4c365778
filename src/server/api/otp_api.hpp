#pragma once
// The one-time code API's work apart from the RPC layer: a signed call (client packing) proves its caller,
// who must own or administer the target, and carries a time stamp within the request allotment that is
// taken once (a captured call cannot be sent again while its time is good). A code is issued only from a
// definition of the call's target whose objects the caller could have named at its creation and whose writer
// could grant them (CheckDefinitionGrants), however the definition came onto the target. Definitions made or
// updated here carry the KMS key's proof of the account that made them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "src/auth/authorizer.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/otp/def.hpp"
#include "src/otp/meta_helper.hpp"
#include "src/otp/store.hpp"
#include "src/server/api/checks.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::server::api {

// Whether an address has at least editor rights on a content object or manages a group.
using EditRightsFunc = std::function<errors::Result<bool>(const format::id::ID&, const eth::Address&)>;

struct OtpApiEnv {
  trans::ClientMaker makeClient;
  // The target's code store over the KMS account's transaction manager; none on a node without a KMS.
  std::function<errors::Result<std::shared_ptr<otp::MetaHelper>>(const format::id::ID& target)> makeStore;
  std::optional<eth::Address> kmsAddress;  // none: not a KMS
  format::id::ID kmsId;
  std::shared_ptr<const auth::SecpTrustProvider> trustProvider;
  EditRightsFunc checkEditRights;
  otp::MakeIssuerUserAddressFunc makeIssuerUserAddress;
  std::chrono::seconds allot{900};
  std::shared_ptr<ReplayGuard> replay;  // also the clock of the time check
  const log::Log* lg = nullptr;
};

// "" gives no values; else a JSON array's values (null gives none too).
errors::Result<std::vector<otp::Json>> unpackJSONParams(const std::string& text);

// Whether who owns the target or administers it: "caller is not owner of target and target does not support
// admin interface" or "account '<who>' is not currently an admin of target '<target>'" when not.
errors::Result<void> CheckOwnerOrAdmin(const trans::ClientMaker& makeClient, const format::id::ID& target,
                                       const eth::Address& who);

// What a redemption of the definition grants, judged where no caller is known: the party that wrote the
// definition must, as owner or administrator of the target, hold on every object it names ("qid", each
// "gid") the rights that creation asks of its caller; else "invalid OTP definition - no owner or admin of
// target '<target>' may grant its objects". That party is the maker recorded by a definition made through
// this API, as far as the KMS key's proof over the definition and its maker holds (kmsAddress signs it); the
// target's owner stands for a definition without a proof that holds (its owner chose whoever may write its
// metadata). Nothing else named in the definition or its target counts, and never the KMS account, which
// administers targets to make definitions for callers whose rights it checked. A definition without "qid"
// and "gid" grants nothing to judge; with either in a form that cannot be judged it is refused.
errors::Err CheckDefinitionGrants(const otp::OTPDef& def, const trans::ClientMaker& makeClient,
                                  const EditRightsFunc& editRights, const std::optional<eth::Address>& kmsAddress);

class OtpApi {
 public:
  explicit OtpApi(OtpApiEnv env) : env_(std::move(env)) {}

  errors::Result<std::string> CreateOTPInstance(const std::string& target, int32_t defType, const std::string& paramsJSON,
                                                int64_t max, int64_t tsMillis, const eth::Bytes& sig) const;
  errors::Result<std::string> UpdateOTPInstance(const std::string& target, const std::string& otpId,
                                                const std::string& cmd, const std::string& maybeParamsJSON,
                                                int64_t tsMillis, const eth::Bytes& sig) const;
  errors::Result<otp::OTPResult> IssueOTPCode(const std::string& target, const std::string& otpId,
                                              const std::string& maybeParamsJSON, int64_t tsMillis,
                                              const eth::Bytes& sig) const;
  errors::Result<otp::OTPDefResult> GetOTPInfo(const std::string& target, const std::string& otpId) const;
  struct ListResult {
    std::vector<otp::OTPDefResult> Defs;
    int64_t Total = 0;
  };
  errors::Result<ListResult> ListOTPInfo(const std::string& target, int64_t off, int64_t max) const;

  errors::Result<void> checkOwnerOrAdmin(const format::id::ID& target, const eth::Address& who) const;

 private:
  struct Caller {
    format::id::ID target;
    eth::Address addr;
  };
  errors::Result<Caller> otpPreamble(const std::string& target, std::vector<ethutils::Param> covered, int64_t tsMillis,
                                     const eth::Bytes& sig) const;
  errors::Result<std::shared_ptr<otp::MetaHelper>> store(const format::id::ID& target) const;
  // The check handed to the definition logic: the caller's editor rights on an object.
  otp::CheckRightsFunc rightsOf(const eth::Address& caller) const;

  OtpApiEnv env_;
};

}  // namespace vyn::server::api
