/*
 * Turns claims into Base64 JSON text and back. A Make function fills a token and Encode writes it;
 * on the way in, decodePart undoes the outer form and readBase takes the four shared claims, after
 * which the group and fund decoders read their own payload. Those two expect the first part alone,
 * without a dot or signature. ExtractAuth accepts the signed form as well and keeps the signature
 * and the hash it covers, both of which VerifyAuth needs, so VerifyAuth is meant for a token that
 * ExtractAuth returned.
 */
#include "src/otp/tokens.hpp"

#include "src/auth/authorizer.hpp"
#include "src/otp/store.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::otp {

namespace enc = util::encoding;

namespace {

// The key names here must match those in readBase, or a token written by Encode would lose claims
// when read back.
Json baseJson(const BaseOTToken& t) {
  Json j = Json::object();
  j["iid"] = t.IssuerIDStr;
  j["iat"] = t.IssuedAt;
  j["id"] = t.ID;
  j["ord"] = t.Ord;
  return j;
}

errors::Result<std::string> encode(const Json& j) {
  auto s = util::jsonutil::Marshal(j);
  if (!s) return std::unexpected(Fail(s.error()));
  return enc::Base64Encode(enc::asBytes(*s));
}

errors::Err claimType(std::string_view key) {
  return Fail("invalid token claims: \"" + std::string(key) + "\" has the wrong type");
}

// The JSON object of a token's first part.
errors::Result<Json> decodePart(std::string_view part) {
  auto raw = enc::Base64Decode(part);
  if (!raw) return std::unexpected(Fail(raw.error()));
  auto j = util::jsonutil::Parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!j) return std::unexpected(Fail(j.error()));
  // An array or a plain value is valid JSON too, but it has no keys to find, so without this check
  // it would read as a token with every claim left out.
  if (!j->is_object()) return std::unexpected(Fail("invalid token claims: an object is required"));
  return *j;
}

// A claim that is absent or null keeps the field's default, so "{}" gives empty texts, time 0 and
// ordinal 0; a claim of the wrong type is an error.
errors::Err readBase(const Json& j, BaseOTToken& t) {
  if (auto it = j.find("iid"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return claimType("iid");
    t.IssuerIDStr = it->get<std::string>();
  }
  if (auto it = j.find("iat"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return claimType("iat");
    // A larger unsigned value would turn negative in the conversion to int64_t below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return claimType("iat");
    t.IssuedAt = it->get<int64_t>();
  }
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return claimType("id");
    t.ID = it->get<std::string>();
  }
  if (auto it = j.find("ord"); it != j.end() && !it->is_null()) {
    // Refuses negative and fractional numbers, and values over 32 bits: 4294967296 would otherwise
    // be cut to 0, the ordinal of a different code.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return claimType("ord");
    t.Ord = uint32_t(it->get<uint64_t>());
  }
  return nullptr;
}

}  // namespace

errors::Result<std::string> OTPAuthToken::Encode() const {
  Json j = baseJson(*this);
  j["otp"] = OTP;
  if (!UID.empty()) j["uid"] = UID;
  return encode(j);
}

errors::Result<std::string> OTGroupAssertsToken::Encode() const {
  Json j = baseJson(*this);
  j["grp"] = Json(GroupIds);
  return encode(j);
}

errors::Result<std::string> OTFundToken::Encode() const {
  Json j = baseJson(*this);
  j["max"] = MaxAmountStr;
  return encode(j);
}

// The issuer is the text of the definition's target id; the other two Make functions take the
// issuer text from their caller. UID stays empty here, so Encode leaves it out unless the caller
// sets it.
OTPAuthToken MakeOTPAuthToken(const OTPDef& otpDef, int64_t iatMillis, uint32_t otpOrd, std::string otpStr) {
  OTPAuthToken t;
  t.IssuerIDStr = otpDef.TargetId.String();
  t.IssuedAt = iatMillis;
  t.ID = otpDef.ID;
  t.Ord = otpOrd;
  t.OTP = std::move(otpStr);
  return t;
}

OTFundToken MakeFundToken(std::string issuerIdStr, std::string otpId, uint32_t otpOrd, int64_t iatMillis,
                          const eth::BigInt& maxAmount) {
  OTFundToken t;
  t.IssuerIDStr = std::move(issuerIdStr);
  t.IssuedAt = iatMillis;
  t.ID = std::move(otpId);
  t.Ord = otpOrd;
  // Carried as decimal text because a BigInt can exceed what a JSON number holds exactly.
  t.MaxAmountStr = maxAmount.toDecimal();
  return t;
}

OTGroupAssertsToken MakeGroupsToken(std::string issuerIdStr, std::string otpId, uint32_t otpOrd, int64_t iatMillis,
                                    std::vector<std::string> groupIds) {
  OTGroupAssertsToken t;
  t.IssuerIDStr = std::move(issuerIdStr);
  t.IssuedAt = iatMillis;
  t.ID = std::move(otpId);
  t.Ord = otpOrd;
  t.GroupIds = std::move(groupIds);
  return t;
}

errors::Result<OTGroupAssertsToken> DecodeGroupsToken(std::string_view encToken) {
  auto j = decodePart(encToken);
  if (!j) return std::unexpected(j.error());
  OTGroupAssertsToken t;
  if (auto e = readBase(*j, t)) return std::unexpected(e);
  if (auto it = j->find("grp"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(claimType("grp"));
    for (const auto& g : *it) {
      // One element that is not a string fails the whole token; a missing "grp" gives an empty
      // list instead.
      if (!g.is_string()) return std::unexpected(claimType("grp"));
      t.GroupIds.push_back(g.get<std::string>());
    }
  }
  return t;
}

errors::Result<OTFundToken> DecodeFundToken(std::string_view encToken) {
  auto j = decodePart(encToken);
  if (!j) return std::unexpected(j.error());
  OTFundToken t;
  if (auto e = readBase(*j, t)) return std::unexpected(e);
  if (auto it = j->find("max"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(claimType("max"));
    t.MaxAmountStr = it->get<std::string>();
  }
  return t;
}

errors::Result<BaseOTToken> ExtractAuth(std::string_view encToken) {
  if (encToken.size() > 6 && encToken.starts_with("Bearer ")) encToken.remove_prefix(7);
  std::vector<std::string_view> parts;
  // Splits at every dot: "a" gives one part, "a.b" two, and "a." also two, the second being empty.
  // "a.b.c" gives three and is refused below.
  while (true) {
    auto dot = encToken.find('.');
    parts.push_back(encToken.substr(0, dot));
    if (dot == std::string_view::npos) break;
    encToken.remove_prefix(dot + 1);
  }
  if (parts.size() > 2) return std::unexpected(Fail("invalid token format"));
  auto j = decodePart(parts[0]);
  if (!j) return std::unexpected(j.error());
  BaseOTToken t;
  if (auto e = readBase(*j, t)) return std::unexpected(e);
  // Hashes the Base64 text as received, not the parsed claims: writing the JSON again could change
  // its spacing or key order, and the signature would no longer match.
  t.TokenHash = eth::keccak256(parts[0]);
  if (parts.size() == 2) {
    // The signature is wrapped twice: Base64 around a prefixed text, which FromString then parses.
    auto sigText = enc::Base64Decode(parts[1]);
    if (!sigText) return std::unexpected(Fail(sigText.error()));
    auto sig =
        format::sign::FromString(std::string_view(reinterpret_cast<const char*>(sigText->data()), sigText->size()));
    if (!sig) return std::unexpected(sig.error());
    t.Sig = std::move(*sig);
  }
  return t;
}

errors::Err BaseOTToken::VerifyAuth(IMetaSegmentHelper& otpHelper, const CheckIATFunc& checkIAT) const {
  if (auto e = checkIAT(IssuedAt)) return e;
  auto used = otpHelper.CheckOTPBitOrd(ID, Ord);
  if (!used) return used.error();
  if (*used) return Fail("otp has already been used: " + ID + ", " + std::to_string(Ord));
  if (!Sig.IsNil()) {
    // The signer's address is recovered from the signature and the hash. If the first part is
    // altered, the hash changes and recovery yields another address or fails, so the administrator
    // check does not find the original signer.
    auto signer = auth::SigToAddress(Sig, eth::BytesView(TokenHash.data(), TokenHash.size()));
    if (!signer) return signer.error();
    auto admin = otpHelper.CheckAdminAddr(*signer);
    if (!admin) return admin.error();
    if (!*admin) return Fail("invalid auth - signator is not admin");
  }
  return nullptr;
}

}  // namespace vyn::otp
