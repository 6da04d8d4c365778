/*
 * Reads a definition's parameters as typed values and derives from them the inputs for passwords
 * and PINs. The public getters check the name first, then look the value up through find and
 * convert it; the getMaybe readers skip the name check and serve the computations at the end.
 * Failures come back as results, and the optional getters replace an absent or wrongly typed value
 * with a default.
 */
#include "src/otp/context.hpp"

namespace vyn::otp {

namespace {

errors::Err badName(std::string_view name) { return Fail("invalid context parameter name: " + std::string(name)); }
// The getters that parse 64-bit numbers from text report a bad name with this wording instead of
// badName's.
errors::Err badStrName(std::string_view name) { return Fail("invalid / unknown param name: " + std::string(name)); }
errors::Err notString(std::string_view name) {
  return Fail("invalid type for parameter - expected string: " + std::string(name));
}

}  // namespace

// Returns a pointer into the definition's own map, or null when absent; do not keep it across a
// change to the parameters.
const ParamValue* Context::find(std::string_view name) const {
  auto it = def_->Params.find(name);
  return it == def_->Params.end() ? nullptr : &it->second;
}

errors::Result<std::string> Context::GetString(std::string_view name) const {
  if (!IsParamKey(name)) return std::unexpected(badName(name));
  auto* v = find(name);
  // A missing parameter and one that is not a text give the same error.
  if (!v || !v->Text()) return std::unexpected(notString(name));
  return *v->Text();
}

errors::Result<std::string> Context::GetStringOpt(std::string_view name, std::string_view def) const {
  if (!IsParamKey(name)) return std::unexpected(badName(name));
  auto* v = find(name);
  // A value of another type also yields the default; only a bad name fails.
  if (!v || !v->Text()) return std::string(def);
  return *v->Text();
}

errors::Result<std::vector<std::string>> Context::GetStringsOpt(std::string_view name) const {
  if (!IsParamKey(name)) return std::unexpected(badName(name));
  std::vector<std::string> out;
  auto* v = find(name);
  if (!v) return out;
  if (auto* t = v->Text()) {
    std::string_view s = *t;
    while (true) {
      // Empty pieces are kept and nothing is trimmed: "a,,b" gives "a", "" and "b". Without a
      // comma the whole text is the single element.
      auto comma = s.find(',');
      out.emplace_back(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    return out;
  }
  // A list is taken as it is when it holds texts only.
  if (auto* j = v->AsJson(); j && j->is_array()) {
    for (const auto& e : *j) {
      // One element that is not a text discards those already collected and gives an empty list,
      // not an error.
      if (!e.is_string()) return std::vector<std::string>{};
      out.push_back(e.get<std::string>());
    }
  }
  return out;
}

errors::Result<format::id::ID> Context::GetIDParam(std::string_view name) const {
  auto s = GetString(name);
  if (!s) return std::unexpected(s.error());
  return format::id::Parse(*s);
}

errors::Result<uint64_t> Context::GetStrUint64(std::string_view name) const {
  if (!IsParamKey(name)) return std::unexpected(badStrName(name));
  auto* v = find(name);
  // The number must be stored as text; a value without a text form fails here before any parsing.
  if (!v || !v->Text()) return std::unexpected(Fail("invalid param storage format: " + std::string(name)));
  return ParseUint64(*v->Text());
}

errors::Result<uint64_t> Context::GetStrUint64Opt(std::string_view name, uint64_t def) const {
  if (!IsParamKey(name)) return std::unexpected(badStrName(name));
  auto* v = find(name);
  // The default covers an absent or non-text value. A text is still parsed, and a parse failure is
  // returned rather than hidden by the default.
  if (!v || !v->Text()) return def;
  return ParseUint64(*v->Text());
}

errors::Result<int64_t> Context::GetStrInt64(std::string_view name) const {
  if (!IsParamKey(name)) return std::unexpected(badStrName(name));
  auto* v = find(name);
  if (!v || !v->Text()) return std::unexpected(Fail("invalid param storage format: " + std::string(name)));
  return ParseInt64(*v->Text());
}

errors::Result<uint32_t> Context::GetUint32(std::string_view name) const {
  if (!IsParamKey(name)) return std::unexpected(badName(name));
  auto* v = find(name);
  // As with GetString, absent and wrongly typed values share one error.
  if (!v || !v->U32())
    return std::unexpected(Fail("invalid type for parameter - expected uint32: " + std::string(name)));
  return *v->U32();
}

errors::Result<uint64_t> Context::GetUint64(std::string_view name) const {
  if (!IsParamKey(name)) return std::unexpected(badName(name));
  auto* v = find(name);
  if (!v || !v->U64())
    return std::unexpected(Fail("invalid type for parameter - expected uint64: " + std::string(name)));
  return *v->U64();
}

errors::Result<int64_t> Context::getMaybeNum(std::string_view name, std::optional<int64_t> def) const {
  auto* v = find(name);
  if (!v) {
    // The default applies to an absent value only; a present one that does not parse fails even
    // when a default was given.
    if (def) return *def;
    return std::unexpected(Fail("missing required numeric param: " + std::string(name)));
  }
  // Going through the printed form lets numbers and numeric texts be read alike.
  auto n = ParseInt64(v->Print());
  if (!n) return std::unexpected(Fail("failed to parse numeric param value: " + errors::message(n.error())));
  return *n;
}

errors::Result<eth::Bytes> Context::getMaybeBytes(std::string_view name) const {
  auto* v = find(name);
  if (!v) return eth::Bytes{};
  if (auto* t = v->Text()) return eth::Bytes(t->begin(), t->end());
  return std::unexpected(Fail("invalid type conversion to []byte for param '" + std::string(name) + "'"));
}

errors::Result<PasswordParams> Context::getOTPPasswordParams(bool emailInContext) const {
  PasswordParams p;
  const std::string issuer = def_->TargetId.String();
  // The target id bytes come first and "eml" follows with no separator. These bytes are hashed
  // into each password, so another order or an added separator would invalidate codes already
  // issued.
  p.context.assign(issuer.begin(), issuer.end());
  if (emailInContext) {
    auto eml = getMaybeBytes("eml");
    // An absent "eml" is no error and adds nothing; only a value that is not a text fails.
    if (!eml) return std::unexpected(eml.error());
    p.context.insert(p.context.end(), eml->begin(), eml->end());
  }
  auto sen = getMaybeNum("sen", std::nullopt);
  if (!sen) return std::unexpected(sen.error());
  if (*sen < 1) return std::unexpected(Fail("invalid OTP sensitivity - must be at least 1: " + std::to_string(*sen)));
  p.sensitivity = *sen;
  auto pnd = getMaybeNum("pnd", MinPINDigits);
  if (!pnd) return std::unexpected(pnd.error());
  // Nine is the limit because getPINFromOrd holds 10^pinDigits in 32 bits: 1,000,000,000 fits, ten
  // times that does not.
  if (*pnd < 0 || *pnd > 9)
    return std::unexpected(Fail("invalid OTP PIN digits - must be 0 to 9: " + std::to_string(*pnd)));
  p.pinDigits = *pnd;
  return p;
}

// A null return means the redemption is allowed. The count may arrive as a JSON number, a uint32
// or a decimal text, and each is brought to 32 bits before the comparison.
errors::Err Context::validateNTPCount(const ParamValue& maybeCount) const {
  uint32_t count = 0;
  if (maybeCount.IsJsonNumber()) {
    auto n = ParseInt64(maybeCount.Print());
    if (!n) return n.error();
    count = uint32_t(*n);
  } else if (auto u = maybeCount.U32()) {
    count = *u;
  } else {
    auto n = ParseInt64(maybeCount.Print());
    if (!n) return n.error();
    count = uint32_t(*n);
  }
  auto ntp = GetStrUint64Opt("ntp", 1);
  if (!ntp) return ntp.error();
  const uint32_t max = uint32_t(*ntp);
  // With "ntp" 3, a count of 2 passes because 3 >= 3, and a count of 3 fails because 3 < 4.
  if (max >= uint32_t(count + 1)) return nullptr;
  return Fail("NTP password redemptions exceed configured maximum: " + std::to_string(max));
}

}  // namespace vyn::otp
