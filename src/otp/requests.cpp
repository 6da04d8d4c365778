/*
 * Validates requests that carry a one-time password or a signed token, executes them, and issues
 * and updates the codes themselves. HandleRequestValidate checks the credentials and packs what it
 * learnt into a handler, whose Execute then does the work, so validation must come first. For
 * counted codes the handler also carries a lock from the count check to the increment. Redemption
 * and issuing both follow the same pattern: lock, read the counter, increment it, then judge the
 * value the increment answered, because the locks hold only within this process while the counters
 * can have other writers.
 */
#include "src/otp/requests.hpp"

#include <algorithm>
#include <chrono>

#include "eth/common/keccak.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/ethutils/factory.hpp"
#include "src/log/log.hpp"
#include "src/otp/codes.hpp"
#include "src/otp/definition.hpp"
#include "src/otp/tokens.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::otp {

namespace enc = util::encoding;

namespace {

const log::Log& lg() {
  static const log::Log& l = log::Get("/tamrin/otp");
  return l;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Serialises the count check and the increment of one counter in this process.
util::syncutil::NamedLocks<std::string>& counterLocks() {
  // One set of locks serves issuing and redemption; the key prefixes "issue/" and "ntp/" keep the
  // two apart.
  static util::syncutil::NamedLocks<std::string> locks;
  return locks;
}

// Closes a helper on every way out.
struct helperCloser {
  // Not owned. Declare the closer after the object that owns the helper: locals are destroyed in
  // reverse order, so Close then runs while the helper still exists.
  IMetaHelper* h;
  ~helperCloser() {
    if (h) h->Close();
  }
};

// A definition that does not exist can arrive as empty bytes without an error, so it is
// DefFromWrite that has to judge them.
errors::Result<OTPDef> readDef(IMetaSegmentHelper& h, std::string_view otpId) {
  auto raw = h.GetFunc(eth::asBytes(otpId));
  if (!raw) return std::unexpected(raw.error());
  return DefFromWrite(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

// The key names one single code, so redemptions of different ordinals do not wait for each other.
std::string redemptionKey(const OTPDef& d, std::string_view otpId, uint32_t ord) {
  return "ntp/" + d.TargetId.String() + "/" + std::string(otpId) + "/" + std::to_string(ord);
}

// A text member of a request body: absent or null is empty; another type is an error.
errors::Result<std::string> bodyText(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return std::unexpected(Fail(std::string("invalid request body: \"") + key + "\" must be a string"));
  return it->get<std::string>();
}

// A body's address: 40 hexadecimal digits with an optional "0x"; anything else is refused.
errors::Result<eth::Address> bodyAddress(const Json& body, const char* key) {
  auto s = bodyText(body, key);
  if (!s) return std::unexpected(s.error());
  auto a = eth::parseAddress(*s);
  if (!a) return std::unexpected(Fail(std::string("invalid address in request: \"") + key + "\": " + *s));
  return *a;
}

errors::Result<Json> bodyOf(std::string_view bytes) {
  auto j = util::jsonutil::Parse(bytes);
  if (!j) return std::unexpected(Fail(j.error()));
  // The handlers look members up by key, so lists and plain values are refused here once for all
  // of them.
  if (!j->is_object()) return std::unexpected(Fail("invalid request body: a JSON object is required"));
  return *j;
}

}  // namespace

// Parses on the first call and keeps the result. The pointer leads into this object: it must not
// be used after the RequestSpec is moved or destroyed. A failed parse is not remembered, so the
// next call tries again.
errors::Result<const Json*> RequestSpec::GetBodyJson() {
  if (bodyJson) return &*bodyJson;
  auto j = bodyOf(BodyBytes);
  if (!j) return std::unexpected(j.error());
  bodyJson = std::move(*j);
  return &*bodyJson;
}

errors::Result<OTPOpCode> StrToOpCode(std::string_view codeStr) {
  static constexpr std::pair<std::string_view, OTPOpCode> kWords[] = {
      {"ten", OTPOpTenant}, {"grp", OTPOpGroups}, {"fnd", OTPOpFund}, {"ntp", OTPOpNTP}, {"nft", OTPOpNFT}};
  // The match is exact, including case; "NTP" is an unknown name.
  for (auto [w, c] : kWords)
    if (codeStr == w) return c;
  return std::unexpected(Fail("unknown OTP op code name: " + std::string(codeStr)));
}

// Hashes the user agent followed by the remote address and keeps the first 20 bytes of the digest.
// The result depends on both, so the same program calling from another address counts as another
// device.
std::string makeBasicDeviceId(std::string_view userAgent, std::string_view remoteAddr) {
  eth::Keccak256 k;
  k.update(eth::asBytes(userAgent));
  k.update(eth::asBytes(remoteAddr));
  auto h = k.finish();
  return enc::Base64Encode(enc::BytesView(h.data(), 20));
}

// Compares whole seconds in both directions, so a timestamp ahead of the clock is treated like one
// behind it. A difference equal to the window still passes. Milliseconds are cut off first: 1000
// and 1999 both fall in second 1 and differ by 0.
errors::Err checkIATAt(int64_t tsMillis, int64_t nowMillis) {
  const int64_t ts = tsMillis / 1000, now = nowMillis / 1000;
  const int64_t diff = now > ts ? now - ts : ts - now;
  if (diff > kTokenIATWindowSeconds) return Fail("call timestamp is invalid - too old or to soon");
  return nullptr;
}

errors::Err checkIAT(int64_t tsMillis) { return checkIATAt(tsMillis, nowMillis()); }

// Both limits are in the unit of now, which the caller passes in milliseconds. The start is
// included and the end is not: with vat 1000 and exp 2000 a password is good from 1000 to 1999. A
// definition without these parameters has no time limit.
errors::Err validateTimeConstraints(const Context& cxt, int64_t now) {
  const auto& p = cxt.Def().Params;
  if (auto it = p.find("vat"); it != p.end() && it->second.Text()) {
    auto vat = cxt.GetStrInt64("vat");
    if (!vat) return vat.error();
    if (now < *vat) return Fail("password is not yet valid. VAT: " + std::to_string(*vat));
  }
  if (auto it = p.find("exp"); it != p.end() && it->second.Text()) {
    auto exp = cxt.GetStrInt64("exp");
    if (!exp) return exp.error();
    // An exp of 0 is reached at any present time, which is how the cancel command of UpdateOTP
    // disables a definition.
    if (now >= *exp) return Fail("password is no longer valid. EXP: " + std::to_string(*exp));
  }
  return nullptr;
}

// The cast gives null for a null error as well as for other error types, so both answer false.
bool IsNTPValidationFailure(const errors::Err& e) { return dynamic_cast<const NTPValidationFailure*>(e.get()); }

namespace {

// What a successful password check hands on. The lock travels with the context because it has to
// be held until the redemption has been counted.
struct ntpValidated {
  std::shared_ptr<Context> cxt;
  util::syncutil::NamedLocks<std::string>::Unlocker lock;
  OTPDef stored;  // the definition as read, before the request's values were set into it
};

// Finds out what a password stands for and leaves the findings in the definition's parameters. For
// a counted code, the password leads to its ordinal, whose counter is locked and compared with the
// limit. For an external code, the password is compared here only if the request names a
// transaction ID; otherwise the decision falls in handleNTPExec, when the state is merged. The
// time limits apply to both kinds.
errors::Result<ntpValidated> handleNTPValidation(IMetaSegmentHelper& otpHelper, const auth::SecpTrustProvider& tp,
                                                 const format::id::ID& targetId, std::string_view otpId,
                                                 RequestSpec& rs) {
  auto body = rs.GetBodyJson();
  if (!body) return std::unexpected(body.error());
  auto pw = (*body)->find("_PASSWORD");
  if (pw == (*body)->end() || !pw->is_string())
    return std::unexpected(Fail("expected _PASSWORD string attribute in request map"));
  const std::string password = pw->get<std::string>();
  std::optional<std::string> email;
  // The email is optional, and a member of another type is treated as absent, unlike the password,
  // which must be a text.
  if (auto e = (*body)->find("_EMAIL"); e != (*body)->end() && e->is_string()) email = e->get<std::string>();

  auto d = readDef(otpHelper, otpId);
  if (!d) return std::unexpected(d.error());
  // Checked before any counter or key is used, so a definition of another target cannot be
  // redeemed through this one.
  if (auto e = checkDefTarget(*d, targetId)) return std::unexpected(e);
  // A copy to work on: the request's values go into def, while *d stays as read and becomes the
  // stored member below.
  auto def = std::make_shared<OTPDef>(*d);
  if (email) def->Params.insert_or_assign("eml", *email);
  // The context shares def instead of copying it. Parameters set later, such as "ord" and "pwd",
  // are therefore visible through the context when the handler executes.
  auto cxt = std::make_shared<Context>(def);
  const std::string target = def->TargetId.String();
  const std::string user = email.value_or("");
  ntpValidated out{cxt, {}, std::move(*d)};

  if (def->Def == OTPCodeExternalNTP) {
    if (auto tid = (*body)->find("_TID"); tid != (*body)->end() && tid->is_string()) {
      auto pp = cxt->getOTPPasswordParams(false);
      if (!pp) return std::unexpected(pp.error());
      auto kb = getKeyBytes(def->ID, tp);
      if (!kb) return std::unexpected(kb.error());
      // Generates the password that belongs to this transaction ID and compares the two; no
      // counter is involved.
      auto want = genTIDPassword(tid->get<std::string>(), pp->sensitivity, kb->aes, pp->context);
      if (!want) return std::unexpected(want.error());
      if (*want != password)
        return std::unexpected(Fail("provided password is invalid - does not match transaction ID"));
    }
  } else {
    auto pp = cxt->getOTPPasswordParams(true);
    if (!pp) return std::unexpected(pp.error());
    auto issued = otpHelper.GetSegmentCounter(eth::asBytes(IssueCounterKey(def->ID)), 0);
    if (!issued) return std::unexpected(issued.error());
    // The issue counter says how many ordinals have been handed out. The answer is the ordinal
    // behind the password, and that ordinal selects the redemption counter.
    auto ord = verifyNTP(def->ID, pp->context, tp, pp->sensitivity, *issued, password);
    if (!ord) {
      lg().Info("NTP validation failed - invalid password", "target ID", target, "OTP ID", def->ID, "user ID?", user,
                "OTP sensitivity", pp->sensitivity, "PWD len", int64_t(password.size()));
      return std::unexpected(ord.error());
    }
    // Must come before the counter is read. Otherwise two requests with the same password could
    // both see a count below the limit and both go on.
    out.lock = counterLocks().Lock(redemptionKey(*def, otpId, *ord));
    // Eight counters share a group: ordinal 13 is slot 5 of group 1.
    auto count = otpHelper.GetSegmentCounter(eth::asBytes(SegmentKey(def->ID, *ord / 8)), uint8_t(*ord % 8));
    if (!count) return std::unexpected(count.error());
    if (auto e = cxt->validateNTPCount(ParamValue::U32(*count))) {
      lg().Info("NTP validation failed - redemption maximum reached", "target ID", target, "OTP ID", def->ID,
                "user ID?", user, "OTP def max", int64_t(*count));
      return std::unexpected(Fail("NTP password redemptions exceed configured maximum: " + std::to_string(*count)));
    }
    // Stored as a native 32-bit number because GetUint32 in handleNTPExec accepts only that form;
    // a JSON number would be refused there.
    def->Params.insert_or_assign("ord", ParamValue::U32(*ord));
  }
  if (auto e = validateTimeConstraints(*cxt, nowMillis())) {
    lg().Info("NTP validation failed - time constraint violation", "target ID", target, "OTP ID", def->ID, "user ID?",
              user, "err", errors::NoTraceText(e));
    return std::unexpected(e);
  }
  // Kept for handleNTPExec, which sends the password of an external code along with the state to
  // merge.
  def->Params.insert_or_assign("pwd", password);
  return out;
}

}  // namespace

// Answers either a handler ready for Execute or an error. authFailure is set when the password,
// the definition's grants or the token's verification is refused. Errors before that point, such
// as a missing token or one from another issuer, do not set it.
ValidatedRequest HandleRequestValidate(IOtpServiceBase& sb, RequestSpec rs, OTPOpCode code,
                                       const format::id::ID& targetId, std::string maybeOTPId) {
  ValidatedRequest out;
  auto helper = sb.MakeHelper(targetId);
  if (!helper) {
    out.err = helper.error();
    return out;
  }
  // This helper serves validation only and is closed on return; Execute makes its own.
  helperCloser closer{helper->get()};
  auto rh = std::make_unique<baseRequestHandler>();
  rh->sb = &sb;
  rh->code = code;
  rh->targetId = targetId;
  rh->maybeOTPId = maybeOTPId;

  if (code == OTPOpNTP || code == OTPOpNFT) {
    auto tp = sb.GetOTPTrustProvider();
    if (!tp) {
      out.err = tp.error();
      return out;
    }
    // rs is passed by reference, so the body parsed in there stays cached in it and moves into the
    // handler with it below.
    auto v = handleNTPValidation(**helper, **tp, targetId, maybeOTPId, rs);
    if (!v) {
      out.err = v.error();
      out.authFailure = true;
      return out;
    }
    // What the code would grant must be grantable by someone who may define codes on the target, however
    // the definition came to be there.
    if (auto e = sb.CheckDefinitionGrants(v->stored)) {
      lg().Info("NTP validation failed - definition grants refused", "target ID", targetId.String(), "OTP ID",
                maybeOTPId, "err", errors::NoTraceText(e));
      out.err = e;
      out.authFailure = true;
      return out;
    }
    // Set after the grants check and before rs is moved away, since it reads two of its fields.
    // Execute takes the device ID back out of the context.
    v->cxt->Def().Params.insert_or_assign("did", makeBasicDeviceId(rs.UserAgent, rs.RemoteAddr));
    rh->maybeContext = std::move(v->cxt);
    // Moved into the handler so that the lock outlives this function and still covers the
    // increment.
    rh->redemptionLock = std::move(v->lock);
  } else {
    if (rs.AuthTokens.empty()) {
      out.err = Fail("invalid auth - no token provided");
      return out;
    }
    // Only the first token counts; further ones are ignored.
    auto tok = ExtractAuth(rs.AuthTokens[0]);
    if (!tok) {
      out.err = tok.error();
      return out;
    }
    // The helper that verifies the token belongs to targetId, so the token has to name that same
    // target before its verification means anything for this request.
    if (tok->IssuerIDStr != targetId.String()) {
      out.err = Fail("invalid authorization request - token issuer does not match request");
      return out;
    }
    // The callback adds the age check, so a token whose issue time lies outside the window is
    // refused too.
    if (auto e = tok->VerifyAuth(**helper, [](int64_t iat) { return checkIAT(iat); })) {
      out.err = e;
      out.authFailure = true;
      return out;
    }
    // Kept as received, including a "Bearer " prefix, which preProcToken removes during execution.
    rh->maybeAccessToken = rs.AuthTokens[0];
  }
  // Comes last because the steps above still read the tokens and the device fields from rs.
  rh->rs = std::move(rs);
  out.rh = std::move(rh);
  return out;
}

// Splits a token at its dots after removing an optional "Bearer " prefix: "Bearer a.b" gives the
// parts "a" and "b". There is at least one part, even for an empty text, so callers may read
// parts[0]. Without requireSig the number of parts is not checked and sig keeps its default.
errors::Result<TokenParts> preProcToken(std::string_view encTokenStr, bool requireSig) {
  if (encTokenStr.starts_with("Bearer ")) encTokenStr.remove_prefix(7);
  TokenParts out;
  while (true) {
    auto dot = encTokenStr.find('.');
    // Without a dot, find answers npos and substr takes the whole rest, which makes it the last
    // part.
    out.parts.emplace_back(encTokenStr.substr(0, dot));
    if (dot == std::string_view::npos) break;
    encTokenStr.remove_prefix(dot + 1);
  }
  if (!requireSig) return out;
  if (out.parts.size() != 2) return std::unexpected(Fail("invalid auth token - signature required"));
  // The second part is Base64 around the text form of a signature, hence the two decoding steps.
  // This only parses the signature; it does not verify it.
  auto text = enc::Base64Decode(out.parts[1]);
  if (!text) return std::unexpected(Fail(text.error()));
  auto sig = format::sign::FromString(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!sig) return std::unexpected(sig.error());
  out.sig = std::move(*sig);
  return out;
}

namespace {

// Deploys a tenant under the target's address and answers a JSON object with the new address in
// "taddr". The token and the body are checked completely before the deployment, so a malformed
// request changes nothing on the chain.
errors::Result<std::string> handleTenantExec(const eth::Address& target, std::string_view token, std::string_view body,
                                             IMetaHelper& h) {
  auto tp = preProcToken(token, true);
  if (!tp) return std::unexpected(tp.error());
  auto j = bodyOf(body);
  if (!j) return std::unexpected(j.error());
  auto name = bodyText(*j, "tname");
  if (!name) return std::unexpected(name.error());
  auto owner = bodyAddress(*j, "oaddr");
  if (!owner) return std::unexpected(owner.error());
  auto tenant = h.DeployTenant(*name, target, *owner, std::nullopt);
  if (!tenant) return std::unexpected(tenant.error());
  Json reply = Json::object();
  reply["taddr"] = eth::toChecksumHex(*tenant);
  auto s = util::jsonutil::Marshal(reply);
  if (!s) return std::unexpected(Fail(s.error()));
  return *s;
}

// The shared last step of ops 2 and 3: the tenant's function module called with the signed token.
errors::Result<std::string> callTenantFunc(const std::string& issuer, const ethutils::Selector& sel,
                                           const eth::BigInt& value, const eth::Address& addr, const TokenParts& tp,
                                           IMetaHelper& h) {
  auto tenant = format::id::Parse(issuer);
  if (!tenant) return std::unexpected(tenant.error());
  // The first part is the token without its signature; the signature goes along separately as
  // bytes. Success answers an empty text, so these operations have no reply body.
  if (auto e = h.CallFuncUintAddr(*tenant, sel, value, addr, tp.parts[0], tp.sig.Bytes())) return std::unexpected(e);
  return std::string();
}

errors::Result<std::string> handleGroupsExec(std::string_view token, std::string_view body, IMetaHelper& h) {
  auto tp = preProcToken(token, true);
  if (!tp) return std::unexpected(tp.error());
  auto g = DecodeGroupsToken(tp->parts[0]);
  if (!g) return std::unexpected(g.error());
  auto j = bodyOf(body);
  if (!j) return std::unexpected(j.error());
  auto addr = bodyAddress(*j, "addAddr");
  if (!addr) return std::unexpected(addr.error());
  // The called function also takes a number, which this operation has no use for and passes as 0.
  // The tenant is the token's issuer, which validation has already matched with the request's
  // target.
  return callTenantFunc(g->IssuerIDStr, ethutils::Ag4Bytes(), eth::BigInt(0), *addr, *tp, h);
}

errors::Result<std::string> handleFundExec(std::string_view token, std::string_view body, IMetaHelper& h) {
  auto tp = preProcToken(token, true);
  if (!tp) return std::unexpected(tp.error());
  auto f = DecodeFundToken(tp->parts[0]);
  if (!f) return std::unexpected(f.error());
  auto j = bodyOf(body);
  if (!j) return std::unexpected(j.error());
  auto to = bodyAddress(*j, "toAddr");
  if (!to) return std::unexpected(to.error());
  auto amtStr = bodyText(*j, "amtStr");
  if (!amtStr) return std::unexpected(amtStr.error());
  // A view into amtStr, which has to stay alive and unchanged until the amount is parsed.
  std::string_view digits = *amtStr;
  // One leading plus sign is accepted: "+25" is paid as 25.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto amount = eth::BigInt::fromDecimal(digits);
  // A negative amount cannot be paid: refused like any other invalid amount.
  if (!amount || amount->sign() < 0)
    return std::unexpected(Fail("invalid amount string param in handleFundExec: " + *amtStr));
  return callTenantFunc(f->IssuerIDStr, ethutils::Tt4Bytes(), *amount, *to, *tp, h);
}

// Counts the redemption and decides whether it still fits the limits; an empty text means that it
// does. External codes are counted in a state kept by the service, which is merged with this
// redemption and then checked. Other codes are counted on the target's segment counters. Refusals
// for a wrong password or an exceeded limit are NTPValidationFailure, which IsNTPValidationFailure
// tells from technical errors.
errors::Result<std::string> handleNTPExec(baseRequestHandler& rh, IMetaHelper& h, IOtpServiceBase& sb,
                                          const std::string& otpId, const std::string& deviceId) {
  const auto& cxt = rh.MaybeContext();
  const OTPDef& def = cxt->Def();
  const std::string target = def.TargetId.String();
  if (def.Def == OTPCodeExternalNTP) {
    auto pwd = cxt->GetPassword();
    if (!pwd) return std::unexpected(pwd.error());
    Json state = Json::object();
    // The part this request contributes: one redemption and one device, keyed by its ID.
    state["ntp"] = 1;
    state["did"] = Json::object({{deviceId, true}});
    auto merged = sb.MergeNtpState(target, *pwd, otpId, state);
    if (!merged) return std::unexpected(merged.error());
    // An empty merge result means that there is no state for this password, so it is reported as a
    // wrong passcode and not as a technical error.
    if (merged->is_null() || merged->empty())
      return std::unexpected(std::make_shared<NTPValidationFailure>("invalid passcode"));
    if (def.Params.contains("ntp")) {
      auto it = merged->find("ntp");
      // A state without a count is taken as 0. The count stays in its JSON form here, whereas the
      // counters below give a native 32-bit number.
      ParamValue count = it == merged->end() ? ParamValue(Json(0)) : ParamValue(*it);
      if (cxt->validateNTPCount(count)) {
        lg().Info("NTP validation failed - redemption maximum reached", "target ID", target, "OTP ID", otpId,
                  "OTP def max", count.Print());
        return std::unexpected(std::make_shared<NTPValidationFailure>(
            "password redemptions exceed configured maximum: " + def.Params.at("ntp").Print()));
      }
    }
    if (def.Params.contains("nid")) {
      auto nid = cxt->GetStrUint64("nid");
      if (!nid) return std::unexpected(nid.error());
      auto it = merged->find("did");
      if (it == merged->end() || !it->is_object())
        return std::unexpected(Fail("should not happen - device ID map missing from state"));
      // Devices are keys of a map, so one that returns does not add an entry. With nid 2, two
      // entries pass and a third is refused.
      if (it->size() > *nid)
        return std::unexpected(
            std::make_shared<NTPValidationFailure>("device count exceeds configured maximum: " + std::to_string(*nid)));
    }
    return std::string();
  }
  // Set by handleNTPValidation; a context that did not go through it has no ordinal, and the call
  // ends here.
  auto ord = cxt->GetUint32("ord");
  if (!ord) return std::unexpected(ord.error());
  // The same group and slot whose count was read during validation, with the lock taken there
  // still held.
  auto before = h.IncSegmentCounter(eth::asBytes(SegmentKey(otpId, *ord / 8)), uint8_t(*ord % 8));
  if (!before) return std::unexpected(before.error());
  // The increment answers the count before it: past the limit (a writer outside this process got there
  // first), this redemption grants nothing.
  if (cxt->validateNTPCount(ParamValue::U32(*before))) {
    lg().Info("NTP validation failed - redemption maximum reached", "target ID", target, "OTP ID", otpId, "OTP def max",
              int64_t(*before));
    // Read again for the message only; if it cannot be read, the message falls back to 1.
    auto ntp = cxt->GetStrUint64Opt("ntp", 1);
    return std::unexpected(std::make_shared<NTPValidationFailure>("password redemptions exceed configured maximum: " +
                                                                  std::to_string(ntp ? uint32_t(*ntp) : 1)));
  }
  return std::string();
}

}  // namespace

// Does the work that HandleRequestValidate has cleared, with a helper of its own. It relies on the
// fields set there: a token for the tenant, groups and fund operations, a context for NTP.
errors::Result<std::string> baseRequestHandler::Execute() {
  auto target = ethutils::IdToAddress(targetId);
  if (!target) return std::unexpected(target.error());
  auto helper = sb->MakeHelper(targetId);
  if (!helper) return std::unexpected(helper.error());
  helperCloser closer{helper->get()};
  errors::Result<std::string> out = std::string();
  switch (code) {
    case OTPOpTenant:
      out = handleTenantExec(*target, maybeAccessToken, rs.BodyBytes, **helper);
      break;
    case OTPOpGroups:
      out = handleGroupsExec(maybeAccessToken, rs.BodyBytes, **helper);
      break;
    case OTPOpFund:
      out = handleFundExec(maybeAccessToken, rs.BodyBytes, **helper);
      break;
    case OTPOpNTP: {
      // A missing or unreadable device ID becomes an empty text instead of failing the redemption.
      auto did = maybeContext->GetStringOpt("did", "");
      out = handleNTPExec(*this, **helper, *sb, maybeOTPId, did ? *did : std::string());
      break;
    }
    default:
      out = std::unexpected(Fail("should not happen - unknown OTP op code: " + std::to_string(code)));
  }
  // Released only after the redemption has been counted, so the next request waiting for the same
  // code reads the new count.
  redemptionLock.Unlock();
  return out;
}

// Null when the definition names the same target as the request.
errors::Err checkDefTarget(const OTPDef& def, const format::id::ID& targetId) {
  if (def.TargetId != targetId)
    return Fail("OTP definition does not belong to the request target: " + def.TargetId.String());
  return nullptr;
}

// Issues one code: reads the definition, takes the next ordinal from the issue counter and makes
// the code for that ordinal. For NTP codes it may also set the redemption counter in advance, so
// that fewer redemptions remain than the definition allows.
errors::Result<OTPResult> GetOTPToken(std::string_view otpId, const std::vector<Json>& maybeParams,
                                      IMetaSegmentHelper& otpHelper,
                                      const MakeIssuerUserAddressFunc& makeIssuerUserAddress,
                                      const auth::SecpTrustProvider& tp, const CheckDefFunc& checkDef) {
  auto d = readDef(otpHelper, otpId);
  if (!d) return std::unexpected(d.error());
  // The optional check runs before a counter is touched, so a refused definition uses up no
  // ordinal.
  if (checkDef)
    if (auto e = checkDef(*d)) return std::unexpected(e);
  OTPDef def = std::move(*d);
  const std::string issueKey = IssueCounterKey(def.ID);
  // A maximum of 0 means no limit, and external codes are not limited here at all; neither takes
  // the lock.
  const bool limited = def.Def != OTPCodeExternalNTP && def.Max != 0;
  const uint32_t max = uint32_t(def.Max);
  auto overMax = [&] { return Fail("OTP count has reached current defined maximum: max " + std::to_string(def.Max)); };
  util::syncutil::NamedLocks<std::string>::Unlocker lock;
  if (limited) {
    lock = counterLocks().Lock("issue/" + def.TargetId.String() + "/" + def.ID);
    auto count = otpHelper.GetSegmentCounter(eth::asBytes(issueKey), 0);
    if (!count) return std::unexpected(count.error());
    // Ordinals start at 0, so a maximum of 3 allows the counts 0, 1 and 2.
    if (*count >= max) return std::unexpected(overMax());
  }
  // The ordinal is used up from here on: if a later step fails, it is skipped and not handed out
  // again.
  auto ord = otpHelper.IncSegmentCounter(eth::asBytes(issueKey), 0);
  // The ordinal now belongs to this call alone, so making the code does not need the lock.
  lock.Unlock();
  if (!ord) return std::unexpected(ord.error());
  // The increment answers the ordinal it took: one at or past the maximum was taken by a writer outside
  // this process in the meantime, and no code is issued for it.
  if (limited && *ord >= max) return std::unexpected(overMax());
  auto res = makeOTPType(def, nowMillis(), *ord, maybeParams, makeIssuerUserAddress, tp);
  if (!res) return std::unexpected(res.error());
  // A negative initNTPCount means that no initial count was asked for.
  if (def.Def == OTPCodeNTP && res->initNTPCount >= 0) {
    // Context wants a shared pointer, but def is a local variable, so the deleter does nothing.
    // This holds only because the context is a temporary that is gone before def.
    std::shared_ptr<OTPDef> ref(&def, [](OTPDef*) {});
    auto ntp = Context(ref).GetStrUint64Opt("ntp", 1);
    if (!ntp) return std::unexpected(ntp.error());
    const uint32_t n = uint32_t(*ntp), start = uint32_t(res->initNTPCount);
    // Presets the counter with the redemptions already taken away: with ntp 3 and a start of 1 it
    // begins at 2. If the start is not below the limit, there is nothing to add.
    if (start < n) {
      auto v = otpHelper.AddSegmentCounter(eth::asBytes(SegmentKey(def.ID, *ord / 8)), uint8_t(*ord % 8), n - start);
      if (!v) return std::unexpected(v.error());
      // The addition answers the new total. The slot of a fresh ordinal should have been 0, so a
      // different total means that something had already been counted there.
      if (*v != n - start) return std::unexpected(Fail("failed to set initial OTP count"));
    }
  }
  return res;
}

// Runs one command on an existing NTP definition; the command's case does not matter. An update
// answers the definition as rewritten, a report answers its text, and a deletion answers an empty
// text.
errors::Result<std::string> UpdateOTP(const auth::SecpTrustProvider& tp, std::string_view otpId, std::string_view cmd,
                                      const std::vector<Json>& maybeParams, IMetaHelper& store,
                                      const CheckRightsFunc& checkRights, const std::optional<eth::Address>& updater) {
  auto d = readDef(store, otpId);
  if (!d) return std::unexpected(d.error());
  if (d->Def != OTPCodeNTP && d->Def != OTPCodeExternalNTP)
    return std::unexpected(Fail("update only currently implemented for NTP type"));
  std::string c(cmd);
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  // Shared by update and cancel. The trust provider is handed on only when an updater is given.
  auto updated = [&](const std::vector<Json>& params) -> errors::Result<std::string> {
    auto u = UpdateOTPDef(*d, params, store, checkRights, updater, updater ? &tp : nullptr);
    if (!u) return std::unexpected(u.error());
    return u->Write();
  };
  if (c == "delete") {
    if (auto e = store.DeleteOTP(*d)) return std::unexpected(e);
    return std::string();
  }
  // A report only needs to read counters, so it receives a function for that and not the store
  // itself.
  if (c == "report")
    return report(*d, tp, maybeParams, [&store](eth::BytesView k, uint8_t s) { return store.GetSegmentCounter(k, s); });
  if (c == "update") return updated(maybeParams);
  // An ordinary update that sets the expiry to 0. Unlike a deletion it does not call DeleteOTP;
  // afterwards validateTimeConstraints refuses every password of the definition.
  if (c == "cancel") return updated({Json("exp:0")});
  return std::unexpected(Fail("unknown OTP update command: " + std::string(cmd)));
}

}  // namespace vyn::otp
