/*
 * Creates, signs, updates and reports on definitions, and makes the code of a given ordinal.
 * Creation and update both turn raw values into parameters through MakeDefTypeParams, check the
 * rights on named objects, add the maker's proof after all other changes and store the JSON last.
 * That order matters because the proof signs the whole written definition except itself. report
 * and makeOTPType read parameters through a Context over the definition; values merged there
 * affect the result of the call but are not stored by either function.
 */
#include "src/otp/definition.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/otp/codes.hpp"
#include "src/otp/context.hpp"
#include "src/otp/tokens.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::otp {

namespace {

// assignPrefix hands out free prefixes in this order, "1" first. With 58 characters, at most 58
// definitions can get distinct prefixes.
constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A finite 64-bit float in decimal notation (an optional sign, digits, fraction and exponent).
std::optional<double> parseFloat(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so a plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The end pointer must reach the end of the text, or "8a" would pass as 8. The finite test is
  // needed because from_chars also reads "inf" and "nan".
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// A base-10 integer of any size with an optional sign.
std::optional<eth::BigInt> parseBigDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return eth::BigInt::fromDecimal(s);
}

// One bad entry fails the whole list, so callers never get a partial set. Order and duplicates are
// kept, and an empty list gives an empty result.
errors::Result<std::vector<std::string>> groupIdsOf(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (!v.is_string()) return std::unexpected(Fail("invalid parameter type for groups OTP def: " + PrintJson(v)));
    const auto& s = v.get_ref<const std::string&>();
    auto id = format::id::Parse(s);
    // Parsing alone is not enough: a well-formed id of another kind, such as a tenant, is refused
    // as well.
    if (!id || id->code() != format::id::Group)
      return std::unexpected(Fail("invalid group parameter for groups OTP - not a valid group ID: " + s));
    out.push_back(s);
  }
  return out;
}

// Takes exactly one value, so an empty list and a pair both fail before any parsing. The result is
// a big integer, which keeps amounts beyond 64 bits exact.
errors::Result<eth::BigInt> maxAmountOf(const std::vector<Json>& values) {
  if (values.size() != 1)
    return std::unexpected(Fail("invalid parameters for funding OTP. expect 1, got " + std::to_string(values.size())));
  const std::string text = PrintJson(values[0]);
  auto n = parseBigDecimal(text);
  if (!n)
    return std::unexpected(
        Fail("invalid parameter for funding OTP. max amount should be valid integer string: " + text));
  return *n;
}

// Judges only what parses as an integer: "0" is refused, while a missing or non-integer value
// passes and is left to the later reader of the parameter.
errors::Err refuseLowSensitivity(const Params& p) {
  auto it = p.find("sen");
  if (it == p.end()) return nullptr;
  auto n = ParseInt64(it->second.Print());
  if (n && *n < 1)
    return Fail("invalid parameter for password OTP. 'sensitivity' should be at least 1: " + it->second.Print());
  return nullptr;
}

// Keeps prefixes of type-5 definitions distinct by their first character alone: with "ab" in use,
// a given "ax" is refused. When no prefix is given, the first free character is taken, so with "1"
// and "2" in use the result is "3". An "xpx" that is empty or not a text counts as not given and
// is replaced.
errors::Err assignPrefix(Params& params, const ListOTPDefsFunc& listOTPDefs) {
  auto defs = listOTPDefs();
  if (!defs) return defs.error();
  std::set<char> used;
  for (const auto& d : *defs) {
    if (d.Def != OTPCodeExternalNTP) continue;
    auto it = d.Params.find("xpx");
    if (it != d.Params.end() && it->second.Text() && !it->second.Text()->empty()) used.insert((*it->second.Text())[0]);
  }
  if (auto it = params.find("xpx"); it != params.end() && it->second.Text() && !it->second.Text()->empty()) {
    const std::string& given = *it->second.Text();
    if (used.contains(given[0])) return Fail("invalid NTP definition - prefix already used: " + given);
    return nullptr;
  }
  for (char c : kBase58Alphabet) {
    if (!used.contains(c)) {
      params.insert_or_assign("xpx", ParamValue(std::string(1, c)));
      return nullptr;
    }
  }
  return Fail("could not assign NTP prefix - no valid prefixes remaining");
}

}  // namespace

// The type decides how the values are read: one number for a password, group ids for groups, one
// integer for funding, and key-colon-value entries for types 4 and 5. Only the last two can
// therefore carry free keys such as "kms", "gid" or "qid".
errors::Result<Params> MakeDefTypeParams(OTPCode defType, const std::vector<Json>& defTypeParams,
                                         const ListOTPDefsFunc* listOTPDefs) {
  Params out;
  switch (defType) {
    case OTPCodePassword: {
      if (defTypeParams.size() != 1)
        return std::unexpected(
            Fail("invalid parameters for password OTP. expect 1, got " + std::to_string(defTypeParams.size())));
      const std::string text = PrintJson(defTypeParams[0]);
      auto sen = parseFloat(text);
      if (!sen)
        return std::unexpected(
            Fail("invalid parameter for password OTP. 'sensitivity' should be valid integer: " + text));
      if (*sen < 1)
        return std::unexpected(Fail("invalid parameter for password OTP. 'sensitivity' should be at least 1: " + text));
      out.emplace("sen", ParamValue(Json(*sen)));
      return out;
    }
    case OTPCodeGroups: {
      auto groups = groupIdsOf(defTypeParams);
      if (!groups) return std::unexpected(groups.error());
      // Kept as a JSON array, the form makeOTPType expects when a call brings no groups of its
      // own.
      out.emplace("gp", ParamValue(Json(*groups)));
      return out;
    }
    case OTPCodeFund: {
      auto amount = maxAmountOf(defTypeParams);
      if (!amount) return std::unexpected(amount.error());
      // Kept as decimal text so that its size is not bound by a JSON number; makeOTPType parses it
      // back with parseBigDecimal.
      out.emplace("ma", ParamValue(amount->toDecimal()));
      return out;
    }
    case OTPCodeNTP:
    case OTPCodeExternalNTP: {
      auto parsed = ParseParams(defTypeParams);
      if (!parsed) return std::unexpected(parsed.error());
      if (auto e = refuseLowSensitivity(*parsed)) return std::unexpected(e);
      // UpdateOTPDef passes no list on purpose of this test: a prefix assigned during an update
      // would be refused by mergeUpdate, which can only remove one.
      if (defType == OTPCodeExternalNTP && listOTPDefs)
        if (auto e = assignPrefix(*parsed, *listOTPDefs)) return std::unexpected(e);
      return parsed;
    }
    default:
      return std::unexpected(Fail("unknown OTP def type: " + std::to_string(defType)));
  }
}

errors::Result<OTPDef> MakeNewOTPDef(IMetaHelper& store, const CheckRightsFunc& checkRightsFunc,
                                     const format::id::ID& targetId, OTPCode defType,
                                     const std::vector<Json>& defTypeParams, int64_t max,
                                     const format::id::ID& defKmsId, const std::optional<eth::Address>& maker,
                                     const auth::SecpTrustProvider* prover) {
  auto id = NewOTPDefId();
  if (!id) return std::unexpected(id.error());
  ListOTPDefsFunc list = [&store] { return store.ListOTPDefs(); };
  auto params = MakeDefTypeParams(defType, defTypeParams, &list);
  if (!params) return std::unexpected(params.error());
  format::id::ID kmsId = defKmsId;
  // A "kms" text takes the place of the default KMS and also stays among the stored parameters. A
  // value that is not a text is passed over here and the default is kept.
  if (auto it = params->find("kms"); it != params->end() && it->second.Text()) {
    auto k = format::id::Parse(*it->second.Text());
    if (!k) return std::unexpected(k.error());
    kmsId = *k;
  }
  OTPDef d;
  d.ID = *id;
  d.CreateMillis = nowMillis();
  d.TargetId = targetId;
  d.Def = defType;
  d.KmsId = kmsId;
  d.Max = max;
  d.SegSize = 0;
  d.Params = std::move(*params);
  // Comes before signing and storing, so a refused definition is neither signed nor saved.
  if (auto e = d.checkObjectsRights(checkRightsFunc)) return std::unexpected(e);
  // With a prover, the maker is recorded and signed for. Without one, the address is recorded only
  // when the definition has "qid" or "gid", and no signature is made.
  if (maker && prover) {
    if (auto e = ProveDefMaker(d, *maker, *prover)) return std::unexpected(e);
  } else if (maker && (d.Params.contains("qid") || d.Params.contains("gid"))) {
    d.Params.insert_or_assign(std::string(kDefMakerParam), eth::toChecksumHex(*maker));
  }
  auto js = d.Write();
  if (!js) return std::unexpected(js.error());
  if (auto e = store.StoreDefFunc(eth::asBytes(d.ID), eth::asBytes(*js))) return std::unexpected(e);
  return d;
}

errors::Result<eth::Hash32> ProofDigest(const OTPDef& d) {
  OTPDef bare = d;
  // The proof is taken out because a signature cannot cover itself. The maker entry stays in, so
  // changing the maker breaks the proof.
  bare.Params.erase(std::string(kDefProofParam));
  // Signed in the form it reads back in, so the stored bytes check as they were signed.
  auto once = bare.Write();
  if (!once) return std::unexpected(once.error());
  // A new definition and one loaded from the store can hold the same value in different forms; a
  // pass through text brings both to one form and so to one digest.
  auto back = DefFromWrite(*once);
  if (!back) return std::unexpected(back.error());
  auto text = back->Write();
  if (!text) return std::unexpected(text.error());
  // The fixed first line keeps this hash apart from hashes of other signed data. Changing it would
  // make ProvenDefMaker reject the proofs already stored.
  return eth::keccak256("vynhub OTP definition maker proof\n" + *text);
}

// The maker goes in before the digest is taken, so that the signature covers it, and the proof
// goes in last. An older proof does no harm, as ProofDigest drops it. On failure the definition
// may already name the new maker without a matching proof, so it must not be stored then.
errors::Err ProveDefMaker(OTPDef& d, const eth::Address& maker, const auth::SecpTrustProvider& prover) {
  d.Params.insert_or_assign(std::string(kDefMakerParam), eth::toChecksumHex(maker));
  auto digest = ProofDigest(d);
  if (!digest) return digest.error();
  auto sig = prover.Sign(eth::BytesView(digest->data(), digest->size()));
  if (!sig) return sig.error();
  d.Params.insert_or_assign(std::string(kDefProofParam), eth::toHex(*sig));
  return nullptr;
}

// Gives the named maker only if the signature comes from signer, which is the address of the
// proving key and not of the maker. A missing, malformed or non-text entry gives no maker, and so
// does a change to the written definition after signing.
std::optional<eth::Address> ProvenDefMaker(const OTPDef& d, const eth::Address& signer) {
  auto m = d.Params.find(std::string(kDefMakerParam)), p = d.Params.find(std::string(kDefProofParam));
  if (m == d.Params.end() || p == d.Params.end() || !m->second.Text() || !p->second.Text()) return std::nullopt;
  auto maker = eth::parseAddress(*m->second.Text());
  auto sig = eth::fromHex(*p->second.Text());
  // A recoverable signature has 65 bytes: 32 each for r and s, and one recovery byte. The signer's
  // address is recovered from it, so no public key has to be stored.
  if (!maker || !sig || sig->size() != 65) return std::nullopt;
  auto digest = ProofDigest(d);
  if (!digest) return std::nullopt;
  auto who = eth::SigToAddress(eth::BytesView(digest->data(), digest->size()), *sig);
  if (!who || *who != signer) return std::nullopt;
  return *maker;
}

// Works on its own copy, so the caller's definition is untouched whatever happens, and a failure
// before the final call leaves the store as it was.
errors::Result<OTPDef> UpdateOTPDef(OTPDef currentDef, const std::vector<Json>& newDefTypeParams, IMetaHelper& store,
                                    const CheckRightsFunc& checkRightsFunc, const std::optional<eth::Address>& updater,
                                    const auth::SecpTrustProvider* prover) {
  std::optional<eth::Address> maker;
  if (updater && prover) {
    // Must run before the merge: changed parameters change the digest, and the old proof would no
    // longer match. If it does not hold, the updater is taken as the maker.
    maker = ProvenDefMaker(currentDef, eth::PubkeyToAddress(prover->GetPublicKey()));
    if (!maker) maker = updater;
  }
  auto params = MakeDefTypeParams(currentDef.Def, newDefTypeParams, nullptr);
  if (!params) return std::unexpected(params.error());
  if (auto e = currentDef.mergeUpdate(*params)) return std::unexpected(e);
  // The objects named by the changed keys need the caller's rights as they do at creation.
  OTPDef changed;
  // Only the keys of this update are gathered, not those already stored. An update of "max" alone
  // makes no rights call, while one of "gid" does.
  for (const auto& [k, v] : *params)
    if (k == "gid" || k == "qid") changed.Params.insert_or_assign(k, v);
  if (!changed.Params.empty()) {
    if (!checkRightsFunc) return std::unexpected(Fail("invalid operation - no rights check for the changed objects"));
    if (auto e = changed.checkObjectsRights(checkRightsFunc)) return std::unexpected(e);
    // Whoever changes the named objects becomes the maker, since the rights just checked were the
    // caller's and not those of the earlier maker.
    maker = updater;
  }
  // Signs again over the merged content. Without an updater or a prover no new proof is made, and
  // an old one stops matching once the content has changed.
  if (maker && prover)
    if (auto e = ProveDefMaker(currentDef, *maker, *prover)) return std::unexpected(e);
  auto js = currentDef.Write();
  if (!js) return std::unexpected(js.error());
  if (auto e = store.StoreFunc(eth::asBytes(currentDef.ID), eth::asBytes(*js))) return std::unexpected(e);
  return currentDef;
}

errors::Result<std::string> report(OTPDef def, const auth::SecpTrustProvider& tp, const std::vector<Json>& maybeParams,
                                   const GetSegmentCounterFunc& getSegmentCounter) {
  // The number of codes issued so far; it bounds the counting loop and the ordinals that verifyNTP
  // is given to search.
  auto issued = getSegmentCounter(eth::asBytes(IssueCounterKey(def.ID)), 0);
  if (!issued) return std::unexpected(issued.error());
  std::optional<int64_t> passwordResult;
  std::optional<uint32_t> passwordOrd;
  if (!maybeParams.empty()) {
    auto parsed = ParseParams(maybeParams);
    if (!parsed) return std::unexpected(parsed.error());
    // Refused keys are left out; the report goes on with the others.
    for (const auto& [k, v] : *parsed) {
      // Merged one key at a time because mergeUpdate stops at its first refusal; given the whole
      // map, it would lose the keys after a refused one.
      otp::Params one{{k, v}};
      (void)def.mergeUpdate(one);
    }
    // The context needs a shared pointer, so the definition is moved into one here and moved back
    // before the loop below uses its id.
    auto defPtr = std::make_shared<OTPDef>(std::move(def));
    Context cxt(defPtr);
    auto pwd = cxt.GetStringOpt("pwd", "");
    if (!pwd) return std::unexpected(pwd.error());
    if (!pwd->empty()) {
      auto pp = cxt.getOTPPasswordParams(true);
      if (!pp) return std::unexpected(pp.error());
      // A password that fails to verify does not end the report but shows as -1. For one that
      // verifies, the ordinal is kept and the loop fills in its redemption count.
      auto ord = verifyNTP(defPtr->ID, pp->context, tp, pp->sensitivity, *issued, *pwd);
      if (ord)
        passwordOrd = *ord;
      else
        passwordResult = -1;
    }
    def = std::move(*defPtr);
  }
  int64_t redeemed = 0, total = 0;
  for (uint32_t i = 0; i < *issued; ++i) {
    // Redemption counters sit eight to a segment: ordinal 19 is counter 3 of segment 2. The loop
    // makes one read per issued code, so its cost grows with the number issued.
    auto c = getSegmentCounter(eth::asBytes(SegmentKey(def.ID, i / 8)), uint8_t(i % 8));
    if (!c) return std::unexpected(c.error());
    if (passwordOrd && *passwordOrd == i) passwordResult = *c;
    // Counts codes used at least once, while total adds up all uses: counters 0, 2 and 1 give 2
    // redeemed and 3 in total.
    if (*c != 0) ++redeemed;
    total += *c;
  }
  Json j = Json::object();
  j["CntIssued"] = *issued;
  j["CntRedeemed"] = redeemed;
  if (passwordResult) j["PasswordResult"] = *passwordResult;
  j["TotalRedemptions"] = total;
  auto s = util::jsonutil::Marshal(j);
  if (!s) return std::unexpected(Fail(s.error()));
  return *s;
}

errors::Result<OTPResult> makeOTPType(OTPDef& otpDef, int64_t iatMillis, uint32_t otpOrd,
                                      const std::vector<Json>& maybeParams,
                                      const MakeIssuerUserAddressFunc& makeIssuerUserAddress,
                                      const auth::SecpTrustProvider& tp) {
  // The context refers to the caller's definition: merged parameters stay in memory only.
  std::shared_ptr<OTPDef> ref(&otpDef, [](OTPDef*) {});
  // The pointer above has an empty deleter, so the caller keeps ownership and the context must not
  // outlive this call.
  Context cxt(ref);
  OTPResult res;
  switch (otpDef.Def) {
    case OTPCodePassword: {
      // This type does not use maybeParams: the code follows from the definition, the ordinal and
      // the keys. The PIN is returned as Factor, apart from the token.
      auto pp = cxt.getOTPPasswordParams(true);
      if (!pp) return std::unexpected(pp.error());
      auto pwPin = generatePasswordAndPIN(otpOrd, otpDef.ID, pp->context, tp, pp->sensitivity, pp->pinDigits);
      if (!pwPin) return std::unexpected(pwPin.error());
      auto tok = MakeOTPAuthToken(otpDef, iatMillis, otpOrd, pwPin->first).Encode();
      if (!tok) return std::unexpected(tok.error());
      res.Token = *tok;
      res.Factor = formatPIN(pwPin->second, pp->pinDigits);
      return res;
    }
    case OTPCodeGroups: {
      std::vector<std::string> groups;
      // Groups given with the call are used in place of the stored "gp" list; the two are not
      // joined.
      if (!maybeParams.empty()) {
        auto g = groupIdsOf(maybeParams);
        if (!g) return std::unexpected(g.error());
        groups = std::move(*g);
      } else {
        auto it = otpDef.Params.find("gp");
        const Json* gp = it == otpDef.Params.end() ? nullptr : it->second.AsJson();
        if (!gp || !gp->is_array())
          return std::unexpected(Fail("should not happen - groups parameter should be string array"));
        auto g = groupIdsOf(std::vector<Json>(gp->begin(), gp->end()));
        if (!g) return std::unexpected(g.error());
        groups = std::move(*g);
      }
      auto tok = MakeGroupsToken(otpDef.TargetId.String(), otpDef.ID, otpOrd, iatMillis, std::move(groups)).Encode();
      if (!tok) return std::unexpected(tok.error());
      res.Token = *tok;
      return res;
    }
    case OTPCodeFund: {
      eth::BigInt amount;
      if (!maybeParams.empty()) {
        auto a = maxAmountOf(maybeParams);
        if (!a) return std::unexpected(a.error());
        amount = *a;
      } else {
        auto it = otpDef.Params.find("ma");
        if (it == otpDef.Params.end() || !it->second.Text())
          return std::unexpected(Fail("should not happen - stored max amount parameter should be string"));
        auto a = parseBigDecimal(*it->second.Text());
        if (!a) return std::unexpected(Fail("should not happen - stored max value in invalid integer string"));
        amount = *a;
      }
      auto tok = MakeFundToken(otpDef.TargetId.String(), otpDef.ID, otpOrd, iatMillis, amount).Encode();
      if (!tok) return std::unexpected(tok.error());
      res.Token = *tok;
      return res;
    }
    case OTPCodeNTP: {
      // Has to come before the context is read, which sees the merged values through the shared
      // definition. They remain in otpDef after the return, so a definition reused for another
      // ordinal still carries them.
      if (auto e = otpDef.processParams(maybeParams)) return std::unexpected(e);
      auto pp = cxt.getOTPPasswordParams(true);
      if (!pp) return std::unexpected(pp.error());
      auto kb = getKeyBytes(otpDef.ID, tp);
      if (!kb) return std::unexpected(kb.error());
      std::string password = genOrdPassword(otpOrd, pp->sensitivity, kb->aes, pp->context);
      // The user id is built from the address that the callback returns for this issuer and
      // password, so the password must be complete first.
      auto addr = makeIssuerUserAddress(otpDef.TargetId.String(), password);
      if (!addr) return std::unexpected(addr.error());
      // Without "cnt" the result is -1, the same mark for no preset count that OTPResult starts
      // with.
      auto cnt = cxt.getMaybeNum("cnt", -1);
      if (!cnt) return std::unexpected(cnt.error());
      res.Token = std::move(password);
      res.UserId = format::id::NewID(format::id::User, eth::BytesView(addr->data(), addr->size())).String();
      res.initNTPCount = *cnt;
      return res;
    }
    case OTPCodeExternalNTP: {
      if (auto e = otpDef.processParams(maybeParams)) return std::unexpected(e);
      auto eml = cxt.GetString("eml");
      if (!eml) return std::unexpected(eml.error());
      auto xord = cxt.GetStrUint64("xor");
      if (!xord) return std::unexpected(xord.error());
      // Built from the definition id, "eml" and "xor"; otpOrd plays no part in this type, so the
      // caller's "xor" is what tells two tickets of one user apart.
      const std::string tid = genTID(otpDef.ID, *eml, *xord);
      auto kb = getKeyBytes(otpDef.ID, tp);
      if (!kb) return std::unexpected(kb.error());
      // Passing false leaves "eml" out of the password context, which then holds only the issuer;
      // the user is already tied in through the ticket id.
      auto pp = cxt.getOTPPasswordParams(false);
      if (!pp) return std::unexpected(pp.error());
      auto password = genTIDPassword(tid, pp->sensitivity, kb->aes, pp->context);
      if (!password) return std::unexpected(password.error());
      res.Token = std::move(*password);
      res.Factor = tid;
      res.UserId = *eml;
      return res;
    }
    default:
      return std::unexpected(Fail("should not happen - unknown stored OTP def type: " + std::to_string(otpDef.Def)));
  }
}

}  // namespace vyn::otp
