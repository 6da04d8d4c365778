/*
 * Turns definitions and issued codes into JSON and back, and merges, checks and names definitions
 * in memory. Reading runs from DefFromWrite through DefFromJson, which takes each member through a
 * typed helper and stops at the first bad one; writing runs through ToJson and Marshal. An absent
 * or null member reads as its default, so a partial object still loads. mergeUpdate and
 * processParams change the definition in place, while checkObjectsRights only reads it and passes
 * the ids it finds to the caller's check.
 */
#include "src/otp/def.hpp"

#include <openssl/rand.h>

#include <cmath>

#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::otp {

namespace {

errors::Err jsonTypeError(std::string_view key, std::string_view want) {
  return Fail("invalid OTP definition JSON: \"" + std::string(key) + "\" must be " + std::string(want));
}

// A JSON number that holds an integer within [lo, hi].
template <class T>
errors::Result<T> intMember(const Json& obj, std::string_view key, T fallback) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return fallback;
  const Json& v = *it;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Unsigned values are split off first because is_number_integer is true for them as well, and
    // reading a large one as int64_t would turn it negative.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      // Compared as unsigned so that nothing wraps: for a uint8_t, 255 passes and 256 is refused.
      if (u > uint64_t(std::numeric_limits<T>::max())) return std::unexpected(jsonTypeError(key, "a number in range"));
      return T(u);
    }
    int64_t s = v.get<int64_t>();
    // The upper bound is compared as unsigned only for a positive s, since a negative one would
    // convert to a huge value. For a uint8_t, -1 already fails the lower bound of 0.
    if (s < int64_t(std::numeric_limits<T>::min()) || (s > 0 && uint64_t(s) > uint64_t(std::numeric_limits<T>::max())))
      return std::unexpected(jsonTypeError(key, "a number in range"));
    return T(s);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) == d && d >= double(std::numeric_limits<T>::min()) && d <= double(std::numeric_limits<T>::max()))
      return T(d);
  }
  return std::unexpected(jsonTypeError(key, "an integer"));
}

errors::Result<std::string> textMember(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(jsonTypeError(key, "a text"));
  return it->get<std::string>();
}

errors::Result<format::id::ID> idMember(const Json& obj, std::string_view key) {
  auto s = textMember(obj, key);
  if (!s) return std::unexpected(s.error());
  // An empty text means that no id is set and gives a default ID instead of going to the parser.
  if (s->empty()) return format::id::ID();
  return format::id::Parse(*s);
}

}  // namespace

// ProofDigest hashes the text made from this object, so a change to the keys or values written
// here also changes the digest of definitions that were signed before.
Json OTPDef::ToJson() const {
  Json pm = Json::object();
  for (const auto& [k, v] : Params) pm[k] = v.ToJson();
  Json j = Json::object();
  j["id"] = ID;
  j["ts"] = CreateMillis;
  j["ti"] = TargetId.String();
  j["de"] = Def;
  j["ki"] = KmsId.String();
  j["mx"] = Max;
  j["ss"] = SegSize;
  j["pm"] = std::move(pm);
  return j;
}

errors::Result<std::string> OTPDef::Write() const {
  auto s = util::jsonutil::Marshal(ToJson());
  if (!s) return std::unexpected(Fail(s.error()));
  return *s;
}

Json OTPDefResult::ToJson() const {
  Json j = OTPDef::ToJson();
  j["cnt"] = CurrentCnt;
  return j;
}

// Repeated from the base because ToJson is not virtual: OTPDef::Write would call the base ToJson
// and drop "cnt".
errors::Result<std::string> OTPDefResult::Write() const {
  auto s = util::jsonutil::Marshal(ToJson());
  if (!s) return std::unexpected(Fail(s.error()));
  return *s;
}

Json OTPResult::ToJson() const {
  Json j = Json::object();
  if (!Token.empty()) j["token"] = Token;
  if (!Factor.empty()) j["factor"] = Factor;
  if (!UserId.empty()) j["user_id"] = UserId;
  return j;
}

errors::Result<OTPDef> DefFromJson(const Json& j) {
  if (!j.is_object()) return std::unexpected(Fail("invalid OTP definition JSON: an object is required"));
  OTPDef d;
  auto id = textMember(j, "id");
  if (!id) return std::unexpected(id.error());
  d.ID = *id;
  auto ts = intMember<int64_t>(j, "ts", 0);
  if (!ts) return std::unexpected(ts.error());
  d.CreateMillis = *ts;
  auto ti = idMember(j, "ti");
  if (!ti) return std::unexpected(ti.error());
  d.TargetId = *ti;
  // Only the range 0 to 255 is checked. An unknown type such as 9 loads here and is refused later,
  // by MakeDefTypeParams or makeOTPType.
  auto de = intMember<uint8_t>(j, "de", 0);
  if (!de) return std::unexpected(de.error());
  d.Def = *de;
  auto ki = idMember(j, "ki");
  if (!ki) return std::unexpected(ki.error());
  d.KmsId = *ki;
  auto mx = intMember<int64_t>(j, "mx", 0);
  if (!mx) return std::unexpected(mx.error());
  d.Max = *mx;
  auto ss = intMember<int64_t>(j, "ss", 0);
  if (!ss) return std::unexpected(ss.error());
  d.SegSize = *ss;
  if (auto it = j.find("pm"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(jsonTypeError("pm", "an object"));
    for (auto p = it->begin(); p != it->end(); ++p) d.Params.insert_or_assign(p.key(), ParamValue(p.value()));
  }
  return d;
}

errors::Result<OTPDefResult> DefResultFromJson(const Json& j) {
  auto d = DefFromJson(j);
  if (!d) return std::unexpected(d.error());
  OTPDefResult r;
  // Fills the base part only; CurrentCnt keeps its default until "cnt" has been read.
  static_cast<OTPDef&>(r) = std::move(*d);
  auto cnt = intMember<int64_t>(j, "cnt", 0);
  if (!cnt) return std::unexpected(cnt.error());
  r.CurrentCnt = *cnt;
  return r;
}

errors::Result<OTPDef> DefFromWrite(std::string_view writeDef) {
  if (writeDef.empty()) return std::unexpected(Fail("unknown ID or invalid OTP definition"));
  auto j = util::jsonutil::Parse(writeDef);
  if (!j) return std::unexpected(Fail(j.error()));
  return DefFromJson(*j);
}

errors::Err OTPDef::mergeUpdate(const otp::Params& updateParams) {
  for (const auto& [key, value] : updateParams) {
    if (key == "sen" || key == "qid") return Fail("update '" + key + "' currently not supported");
    if (key == "xpx") {
      auto* nv = value.Text();
      auto cur = Params.find("xpx");
      // Removal needs an empty text as the new value and a text already stored; an empty text with
      // nothing stored is refused too. The erase acts on Params while the loop walks updateParams,
      // so the two must be different maps.
      if (nv && nv->empty() && cur != Params.end() && cur->second.Text()) {
        Params.erase(cur);
        continue;
      }
      return Fail("currently can only remove NTP prefix");
    }
    // The limit goes to its own field and so never lands in Params from here. It must come as a
    // text: "10" sets Max to 10, a JSON number 10 is refused.
    if (key == "max") {
      auto* t = value.Text();
      if (!t) return Fail("invalid param storage format: max");
      auto n = ParseInt64(*t);
      if (!n) return n.error();
      Max = *n;
      continue;
    }
    Params.insert_or_assign(key, value);
  }
  return nullptr;
}

errors::Err OTPDef::checkObjectsRights(const CheckRightsFunc& checkRights) const {
  auto check = [&](std::string_view text) -> errors::Err {
    auto id = format::id::Parse(text);
    if (!id) return id.error();
    return checkRights(*id);
  };
  // "qid" is read as a text only (GetContentID).
  if (auto it = Params.find("qid"); it != Params.end()) {
    const std::string* t = it->second.Text();
    if (!t) return Fail("invalid OTP definition - 'qid' must be a text: " + it->second.Print());
    if (auto e = check(*t)) return e;
  }
  // "gid" is read as a comma-separated text or as a list of texts taken as they are (GetGroupIds). Every
  // group either form names is checked; any other form, or a list holding anything but texts, is refused
  // rather than left to what a reader makes of it.
  if (auto it = Params.find("gid"); it != Params.end()) {
    auto badForm = [&] {
      return Fail("invalid OTP definition - 'gid' must be a text or a list of texts: " + it->second.Print());
    };
    if (const std::string* t = it->second.Text()) {
      std::string_view s = *t;
      // Empty entries are not skipped: "a,b" checks "a" and then "b", while "a," checks "a" and
      // then an empty text. Without a comma, substr takes all that is left.
      while (true) {
        auto comma = s.find(',');
        if (auto e = check(s.substr(0, comma))) return e;
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
      }
    } else if (const Json* j = it->second.AsJson(); j && j->is_array()) {
      // The form of the whole list is settled before the first group is checked, so a list with a
      // number in it causes no rights call for its groups.
      for (const auto& e : *j)
        if (!e.is_string()) return badForm();
      for (const auto& e : *j)
        if (auto err = check(e.get_ref<const std::string&>())) return err;
    } else {
      return badForm();
    }
  }
  return nullptr;
}

// Entries are merged only once the whole list has parsed, so a bad entry leaves Params as it was.
// A name that is already present is overwritten.
errors::Err OTPDef::processParams(const std::vector<Json>& maybeParams) {
  auto parsed = ParseParams(maybeParams);
  if (!parsed) return parsed.error();
  for (auto& [k, v] : *parsed) Params.insert_or_assign(k, std::move(v));
  return nullptr;
}

errors::Result<std::string> NewOTPDefId() {
  uint8_t b[8];
  // A result other than 1 means the buffer was not filled with random bytes, so no id may be built
  // from it.
  if (RAND_bytes(b, sizeof b) != 1) return std::unexpected(Fail("failed to read random bytes for OTP ID"));
  return "QOTP" + util::encoding::Base58Encode(util::encoding::BytesView(b, sizeof b));
}

}  // namespace vyn::otp
