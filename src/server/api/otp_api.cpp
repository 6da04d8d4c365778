/*
 * Checks signed requests about one-time codes before the definition logic touches a target's
 * store, and reads definitions back for listing. A signed request first passes one shared step
 * that recovers its signer, tests that account against the target contract and admits the call by
 * its time; only then is the store opened, the parameters unpacked and the definition logic
 * called. The read requests skip that step and need just a target that parses and a store. Chain
 * clients and stores are opened per call and closed by scope guards, so the state kept between
 * calls is what the environment object holds.
 */
#include "src/server/api/otp_api.hpp"

#include <algorithm>

#include "eth/common/json_text.hpp"
#include "src/blockchain/ethmodel/views.hpp"
#include "src/contracts/build/IAdmin.hpp"
#include "src/contracts/build/Ownable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/otp/definition.hpp"
#include "src/otp/requests.hpp"

namespace vyn::server::api {

namespace id = format::id;
namespace cb = contracts::build;
using eth::Address;

namespace {

errors::Err fail(std::string text) { return errors::Str(std::move(text)); }

// Closes the store on every way out.
struct StoreCloser {
  // May be null, in which case nothing is closed. The result of Close is dropped because a
  // destructor has no way to return it.
  std::shared_ptr<otp::MetaHelper> s;
  ~StoreCloser() {
    if (s) (void)s->Close();
  }
};

}  // namespace

// Empty text has to be answered before the parser runs, since it is not a JSON document. As an
// example, ["a",2] gives two values in their order, while {} is an error because only arrays and
// null are taken.
errors::Result<std::vector<otp::Json>> unpackJSONParams(const std::string& text) {
  std::vector<otp::Json> out;
  if (text.empty()) return out;
  auto read = eth::readJsonText<otp::Json>(text);
  // Too deep nesting gets its own message, and this branch must stay ahead of the general one
  // below, which would report it as a bad character and repeat the whole text.
  if (!read && read.error() == eth::JsonTextFault::tooDeep)
    return std::unexpected(fail("invalid JSON parameters: " + eth::nestingError()));
  if (!read) return std::unexpected(fail("invalid character in JSON parameters: " + text));
  otp::Json j = std::move(*read);
  if (j.is_null()) return out;
  if (!j.is_array()) return std::unexpected(fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type []interface {}"));
  for (auto& v : j) out.push_back(v);
  return out;
}

// Asks the chain in up to three steps: the owner, then whether the contract has the admin method,
// then the admin answer. An owner match ends the check at once, so a contract without an admin
// interface still works for its owner. The client is made for this call alone and closed on each
// return after it.
errors::Result<void> CheckOwnerOrAdmin(const trans::ClientMaker& makeClient, const id::ID& target, const Address& who) {
  auto c = makeClient();
  if (!c) return std::unexpected(c.error());
  trans::ClientCloser closer(*c);
  auto addr = ethutils::IdToAddress(target);
  if (!addr) return std::unexpected(addr.error());
  auto own = cb::NewOwnable(*addr, *c);
  if (!own) return std::unexpected(fail(own.error().message));
  auto owner = own->Owner(nullptr);
  if (owner.err) return std::unexpected(fail(owner.err->message));
  if (owner.value == who) return {};
  // Probed before the call, so that a contract lacking the method is reported as having no admin
  // interface instead of through whatever error the call itself would give.
  auto has = blockchain::ethmodel::DeployedContractHasMethod(*trans::ViewClient(*c), *addr, "24d7806c");
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(fail("caller is not owner of target and target does not support admin interface"));
  auto adm = cb::NewIAdmin(*addr, *c);
  if (!adm) return std::unexpected(fail(adm.error().message));
  auto is = adm->IsAdmin(nullptr, who);
  bool yes = false;
  if (is.err) {
    // An error of the invalid call kind counts as the answer "not an admin" and falls through to
    // the refusal below. Other errors are returned with their own text, so a failed lookup is not
    // mistaken for a missing right.
    if (!ethutils::InvalidCallError(*is.err)) return std::unexpected(fail(is.err->message));
  } else {
    yes = is.value;
  }
  if (!yes)
    return std::unexpected(fail("account '" + who.hex() + "' is not currently an admin of target '" + target.String() + "'"));
  return {};
}

namespace {

// The owner of the contract at an id's address; none when it has no readable owner.
std::optional<Address> ownerOf(const trans::ClientMaker& makeClient, const id::ID& obj) {
  // Each failure here, from an id that gives no address to a failed call, becomes "none", as does
  // the zero address, which must not turn into a candidate that grants something.
  auto addr = ethutils::IdToAddress(obj);
  if (!addr) return std::nullopt;
  auto c = makeClient();
  if (!c) return std::nullopt;
  trans::ClientCloser closer(*c);
  auto own = cb::NewOwnable(*addr, *c);
  if (!own) return std::nullopt;
  auto owner = own->Owner(nullptr);
  if (owner.err || owner.value == Address{}) return std::nullopt;
  return owner.value;
}

}  // namespace

// Collects the accounts that may stand behind the definition and accepts it as soon as one of them
// passes both tests: owner or admin of the target, and rights on the named objects. A null result
// means granted.
errors::Err CheckDefinitionGrants(const otp::OTPDef& def, const trans::ClientMaker& makeClient,
                                  const EditRightsFunc& editRights, const std::optional<Address>& kmsAddress) {
  // Judged whatever form "qid" or "gid" takes: checkObjectsRights refuses a form it cannot judge.
  if (!def.Params.contains("qid") && !def.Params.contains("gid")) return nullptr;

  // Who wrote it: the maker the KMS key vouches for, else the target's owner.
  std::vector<Address> candidates;
  // Leaves out missing addresses, the KMS account and repeats. With a proven maker M and an owner
  // O the list becomes M, O; when M is also the owner it holds M once; when the KMS account owns
  // the target and no maker is proven it stays empty, and the definition is refused.
  auto consider = [&](std::optional<Address> a) {
    if (a && a != kmsAddress && std::find(candidates.begin(), candidates.end(), *a) == candidates.end())
      candidates.push_back(*a);
  };
  if (kmsAddress) consider(otp::ProvenDefMaker(def, *kmsAddress));
  consider(ownerOf(makeClient, def.TargetId));

  for (const auto& who : candidates) {
    // A candidate that fails here, even through a chain error, is passed over and the next is
    // tried, so callers see only the general refusal at the end.
    if (!CheckOwnerOrAdmin(makeClient, def.TargetId, who)) continue;
    // One candidate has to pass for the whole definition. Rights are not pooled: if M may edit
    // only the first object and O only the second, neither passes.
    auto granted = def.checkObjectsRights([&](const id::ID& obj) -> errors::Err {
      auto ok = editRights(obj, who);
      if (!ok) return ok.error();
      return *ok ? nullptr : fail("no rights");
    });
    if (!granted) return nullptr;
  }
  return fail("invalid OTP definition - no owner or admin of target '" + def.TargetId.String() +
              "' may grant its objects");
}

// The covered values must be those the client signed, in the same order and types, with the time
// stamp among them. A difference does not show up as a bad signature: another address is
// recovered, and the owner or admin check then refuses it.
errors::Result<OtpApi::Caller> OtpApi::otpPreamble(const std::string& target, std::vector<ethutils::Param> covered,
                                                   int64_t tsMillis, const eth::Bytes& sig) const {
  auto call = recoverSignedCall(sig, covered, Packing::Client);
  if (!call) return std::unexpected(call.error());
  auto tid = id::Parse(target);
  if (!tid) return std::unexpected(tid.error());
  if (auto r = checkOwnerOrAdmin(*tid, call->signer); !r) return std::unexpected(r.error());
  // Admission comes last so that a call refused above is not recorded as used. Once admitted it is
  // spent, and if a later step fails the client has to sign a new call. Without a guard only the
  // age of the time stamp is checked.
  if (env_.replay) {
    if (auto r = env_.replay->Admit(*call, tsMillis, env_.allot); !r) return std::unexpected(r.error());
  } else if (auto r = checkIAT(tsMillis, env_.allot, SystemMillis()); !r) {
    return std::unexpected(r.error());
  }
  return Caller{*tid, call->signer};
}

errors::Result<void> OtpApi::checkOwnerOrAdmin(const id::ID& target, const Address& who) const {
  return CheckOwnerOrAdmin(env_.makeClient, target, who);
}

// The returned function holds this object's pointer and a copy of the address, so it must not
// outlive the OtpApi. A failed lookup is passed on as its own error, separate from the refusal for
// lacking rights.
otp::CheckRightsFunc OtpApi::rightsOf(const Address& caller) const {
  return [this, caller](const id::ID& obj) -> errors::Err {
    auto ok = env_.checkEditRights(obj, caller);
    if (!ok) return ok.error();
    if (!*ok)
      return fail("invalid operation - caller addr '" + caller.hex() + "' must have at least editor rights on target object '" +
                  obj.String() + "'");
    return nullptr;
  };
}

errors::Result<std::shared_ptr<otp::MetaHelper>> OtpApi::store(const id::ID& target) const {
  if (!env_.makeStore || !env_.kmsAddress) return std::unexpected(fail("must be KMS instance to manage OTP"));
  return env_.makeStore(target);
}

errors::Result<std::string> OtpApi::CreateOTPInstance(const std::string& target, int32_t defType,
                                                      const std::string& paramsJSON, int64_t max, int64_t tsMillis,
                                                      const eth::Bytes& sig) const {
  // Tested before the preamble so that a node without a KMS refuses without using up the signed
  // call.
  if (!env_.kmsAddress || !env_.makeStore) return std::unexpected(fail("must be KMS instance to create OTP"));
  auto c = otpPreamble(target, {target, defType, paramsJSON, max, tsMillis}, tsMillis, sig);
  if (!c) return std::unexpected(c.error());
  const auto code = c->target.code();
  if (code != id::QSpace && code != id::Tenant && code != id::Group)
    return std::unexpected(fail("invalid type for target: currently space, tenant and group are supported"));
  // The caller has already passed this check; now the KMS account must pass it too, because the
  // store works through that account's transactions.
  if (auto r = checkOwnerOrAdmin(c->target, *env_.kmsAddress); !r) return std::unexpected(r.error());
  auto s = store(c->target);
  if (!s) return std::unexpected(s.error());
  StoreCloser closer{*s};
  auto params = unpackJSONParams(paramsJSON);
  if (!params) return std::unexpected(params.error());
  if (!env_.trustProvider) return std::unexpected(fail("must be KMS instance to create OTP"));
  auto def = otp::MakeNewOTPDef(**s, rightsOf(c->addr), c->target, otp::OTPCode(defType), *params, max, env_.kmsId,
                                c->addr, env_.trustProvider.get());
  if (!def) return std::unexpected(def.error());
  // A text value of "xpx" is put in front of the returned ID: "xpx:B" gives "B:" followed by the
  // ID. The stored definition keeps the bare ID, which is why GetOTPInfo strips such a prefix.
  if (auto it = def->Params.find("xpx"); it != def->Params.end())
    if (const std::string* t = it->second.Text()) return *t + ":" + def->ID;
  return def->ID;
}

errors::Result<std::string> OtpApi::UpdateOTPInstance(const std::string& target, const std::string& otpId,
                                                      const std::string& cmd, const std::string& maybeParamsJSON,
                                                      int64_t tsMillis, const eth::Bytes& sig) const {
  const log::Log& lg = env_.lg ? *env_.lg : log::Default();
  lg.Info("updating OTP", "target ID", target, "OTP ID", otpId);
  // The command and its parameters are part of what is signed, so a signature made for one update
  // does not prove the caller of a different one.
  auto c = otpPreamble(target, {target, otpId, cmd, maybeParamsJSON, tsMillis}, tsMillis, sig);
  if (!c) return std::unexpected(c.error());
  auto s = store(c->target);
  if (!s) return std::unexpected(s.error());
  StoreCloser closer{*s};
  auto params = unpackJSONParams(maybeParamsJSON);
  if (!params) return std::unexpected(params.error());
  if (!env_.trustProvider) return std::unexpected(fail("must be KMS instance to manage OTP"));
  return otp::UpdateOTP(*env_.trustProvider, otpId, cmd, *params, **s, rightsOf(c->addr), c->addr);
}

errors::Result<otp::OTPResult> OtpApi::IssueOTPCode(const std::string& target, const std::string& otpId,
                                                    const std::string& maybeParamsJSON, int64_t tsMillis,
                                                    const eth::Bytes& sig) const {
  const log::Log& lg = env_.lg ? *env_.lg : log::Default();
  lg.Info("getting OTP", "target ID", target, "OTP ID", otpId);
  auto c = otpPreamble(target, {target, otpId, maybeParamsJSON, tsMillis}, tsMillis, sig);
  if (!c) return std::unexpected(c.error());
  auto s = store(c->target);
  if (!s) return std::unexpected(s.error());
  StoreCloser closer{*s};
  auto params = unpackJSONParams(maybeParamsJSON);
  if (!params) return std::unexpected(params.error());
  if (!env_.trustProvider) return std::unexpected(fail("must be KMS instance to manage OTP"));
  // The definition as read from the target must be the target's own, naming only objects that the caller
  // could have named when creating it and that its writer may grant: a definition written to the target's
  // metadata directly passed no such check.
  const Caller caller = *c;
  // The order decides which refusal the caller sees. The last two checks judge different accounts:
  // if admin A may edit object X but owner O may not, and O wrote a definition of X without a
  // proof, A passes the caller check, yet the only candidate is O and no code is issued.
  auto checkDef = [this, caller](const otp::OTPDef& d) -> errors::Err {
    if (auto e = otp::checkDefTarget(d, caller.target)) return e;
    if (auto e = d.checkObjectsRights(rightsOf(caller.addr))) return e;
    return CheckDefinitionGrants(d, env_.makeClient, env_.checkEditRights, env_.kmsAddress);
  };
  return otp::GetOTPToken(otpId, *params, **s, env_.makeIssuerUserAddress, *env_.trustProvider, checkDef);
}

errors::Result<otp::OTPDefResult> OtpApi::GetOTPInfo(const std::string& target, const std::string& otpId) const {
  auto tid = id::Parse(target);
  if (!tid) return std::unexpected(tid.error());
  auto s = store(*tid);
  if (!s) return std::unexpected(s.error());
  StoreCloser closer{*s};
  auto defs = (*s)->ListOTPDefs();
  if (!defs) return std::unexpected(defs.error());
  std::string want = otpId;
  // Accepts the ID as creation returned it or bare: "B:abc" is looked up as "abc", and "abc" is
  // left alone because its second character is no colon.
  if (want.size() >= 2 && want[1] == ':') want = want.substr(2);
  for (auto& d : *defs)
    if (d.ID == want) return d;
  return std::unexpected(fail("OTP ID not found: " + want));
}

errors::Result<OtpApi::ListResult> OtpApi::ListOTPInfo(const std::string& target, int64_t off, int64_t max) const {
  if (off < 0 || max < 0) return std::unexpected(fail("invalid offset or count: both must be 0 or more"));
  auto tid = id::Parse(target);
  if (!tid) return std::unexpected(tid.error());
  auto s = store(*tid);
  if (!s) return std::unexpected(s.error());
  StoreCloser closer{*s};
  auto defs = (*s)->ListOTPDefs();
  if (!defs) return std::unexpected(defs.error());
  const int64_t n = int64_t(defs->size());
  // An offset equal to the count is already past the end. A target without definitions therefore
  // gives this error even for offset 0.
  if (off >= n)
    return std::unexpected(fail("requested offset exceeds returned results - result count " + std::to_string(n)));
  ListResult out;
  out.Total = n;
  // Total keeps the full count whatever the page holds. With 5 definitions, offset 3 and max 10,
  // the page has indexes 3 and 4; max 0 gives an empty page with Total 5. The check for negative
  // values above keeps the cast to size_t in range.
  for (int64_t i = off; i < n && int64_t(out.Defs.size()) < max; ++i) out.Defs.push_back((*defs)[size_t(i)]);
  return out;
}

}  // namespace vyn::server::api
