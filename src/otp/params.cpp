/*
 * Gives access to parameter values in the form they arrived in, prints them, and parses parameter
 * and integer texts. The typed getters answer only for their own form and do not convert, so a
 * caller can tell a native number from a JSON one. ParseParams passes its items one by one to
 * ParseParam and stores their values as texts; turning such a text into a number is a separate
 * step, done by ParseInt64 or ParseUint64, which share one template.
 */
#include "src/otp/params.hpp"

#include <algorithm>
#include <charconv>

#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::otp {

// The pointer leads into this value, so it is good only while the value exists unchanged. Null for
// native numbers and for JSON of another type.
const std::string* ParamValue::Text() const {
  auto* j = std::get_if<Json>(&v_);
  return j && j->is_string() ? j->get_ptr<const std::string*>() : nullptr;
}

const Json* ParamValue::AsJson() const { return std::get_if<Json>(&v_); }

// The 64-bit form is not narrowed: ParamValue::U64(5) answers none here.
std::optional<uint32_t> ParamValue::U32() const {
  if (auto* n = std::get_if<Native32>(&v_)) return n->v;
  return std::nullopt;
}

std::optional<uint64_t> ParamValue::U64() const {
  if (auto* n = std::get_if<Native64>(&v_)) return n->v;
  return std::nullopt;
}

bool ParamValue::IsJsonNumber() const {
  auto* j = std::get_if<Json>(&v_);
  return j && j->is_number();
}

std::string ParamValue::Print() const {
  // Native numbers print all their digits, while JSON numbers go through a 64-bit float in
  // PrintJson.
  if (auto* n = std::get_if<Native32>(&v_)) return std::to_string(n->v);
  if (auto* n = std::get_if<Native64>(&v_)) return std::to_string(n->v);
  // Both native forms have returned by now, so the variant holds JSON.
  return PrintJson(std::get<Json>(v_));
}

Json ParamValue::ToJson() const {
  if (auto* n = std::get_if<Native32>(&v_)) return Json(n->v);
  if (auto* n = std::get_if<Native64>(&v_)) return Json(n->v);
  return std::get<Json>(v_);
}

std::string PrintJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      // Texts print without quotes at any depth, so the list ["a b","c"] becomes [a b c] and
      // cannot be split back.
      return j.get<std::string>();
    case Json::value_t::number_integer:
      // The conversion to double is exact up to 2^53; beyond that, neighbouring integers can print
      // alike, as 9007199254740993 is first rounded to 9007199254740992.
      return util::jsonutil::formatFloatV(double(j.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return util::jsonutil::formatFloatV(double(j.get<uint64_t>()));
    case Json::value_t::number_float:
      return util::jsonutil::formatFloatV(j.get<double>());
    case Json::value_t::boolean:
      return j.get<bool>() ? "true" : "false";
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ' ';
        out += PrintJson(j[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // Members in key order, as a map prints.
      std::vector<std::pair<std::string, const Json*>> kv;
      // The JSON type keeps members in insertion order, hence the sort: {"b":1,"a":[2,3]} prints
      // as map[a:[2 3] b:1].
      for (auto it = j.begin(); it != j.end(); ++it) kv.emplace_back(it.key(), &it.value());
      std::sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (size_t i = 0; i < kv.size(); ++i) {
        if (i) out += ' ';
        out += kv[i].first + ":" + PrintJson(*kv[i].second);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

bool IsParamKey(std::string_view key) {
  // The comparison is exact, so "NTP" is not a key although "ntp" is.
  return std::find(std::begin(kParamKeys), std::end(kParamKeys), key) != std::end(kParamKeys);
}

errors::Result<std::pair<std::string, std::string>> ParseParam(const Json& value) {
  if (!value.is_string())
    return std::unexpected(Fail("invalid or (currently) unsupported parameter type or value: " + PrintJson(value)));
  const auto& s = value.get_ref<const std::string&>();
  // The length test comes first, as it guards the access to s[3].
  if (s.size() < 4 || s[3] != ':')
    return std::unexpected(Fail("invalid param format, must start with key ident 'XXX:': " + s));
  std::string key = s.substr(0, 3);
  if (!IsParamKey(key))
    return std::unexpected(Fail("invalid or (currently) unsupported parameter type or value: " + s));
  // Only the colon at index 3 separates: "eml:a:b" gives "eml" and "a:b". For a text of exactly 4
  // characters, substr(4) is valid and empty.
  return std::pair{std::move(key), s.substr(4)};
}

errors::Result<Params> ParseParams(const std::vector<Json>& values) {
  Params out;
  for (const auto& v : values) {
    auto kv = ParseParam(v);
    if (!kv) return std::unexpected(kv.error());
    // The value stays a text: "ntp:3" is stored as "3", which U32 and IsJsonNumber do not accept.
    out.insert_or_assign(std::move(kv->first), ParamValue(std::move(kv->second)));
  }
  return out;
}

namespace {

// Shared by the signed and the unsigned form; the error texts quote the input with its sign.
template <class T>
errors::Result<T> parseInteger(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    // The unsigned form refuses either sign, so "+5" is invalid syntax and not 5.
    if (std::is_unsigned_v<T>) return std::unexpected(Fail("parsing \"" + std::string(s) + "\": invalid syntax"));
    digits.remove_prefix(1);
  }
  // Checking each character first leaves overflow as the only way from_chars can fail, and catches
  // a lone sign and trailing characters.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(Fail("parsing \"" + std::string(s) + "\": invalid syntax"));
  // Parse the magnitude, then apply the sign, so that the most negative value parses too.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  const bool overflow = ec == std::errc::result_out_of_range;
  if constexpr (std::is_unsigned_v<T>) {
    if (overflow) return std::unexpected(Fail("parsing \"" + std::string(s) + "\": value out of range"));
    return T(mag);
  } else {
    constexpr uint64_t limit = uint64_t(INT64_MAX);
    // A minus sign allows one more: 9223372036854775808 is out of range, but -9223372036854775808
    // parses.
    if (overflow || mag > limit + (negative ? 1 : 0))
      return std::unexpected(Fail("parsing \"" + std::string(s) + "\": value out of range"));
    // The negation is done in unsigned arithmetic, where it wraps instead of overflowing: a
    // magnitude of 5 becomes 2^64 - 5, which converts to -5.
    return negative ? T(0 - mag) : T(mag);
  }
}

}  // namespace

errors::Result<int64_t> ParseInt64(std::string_view s) { return parseInteger<int64_t>(s); }
errors::Result<uint64_t> ParseUint64(std::string_view s) { return parseInteger<uint64_t>(s); }

}  // namespace vyn::otp
