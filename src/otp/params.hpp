#pragma once
// Parameters of one-time code definitions and requests.
//
// A definition keeps its parameters in a map of three-letter keys to values. Values arrive in three forms:
// JSON values (from a stored definition or from a caller's JSON array: texts, numbers, lists), texts parsed
// from the key-colon-value form ("ntp:3"), and numbers that the request validation sets itself ("ord", an
// unsigned 32-bit number). The form matters: the checked getters of the code context accept a value only
// in the form they expect, and a JSON number is never taken as an unsigned 32-bit one.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/errors/errors.hpp"

namespace vyn::otp {

using Json = nlohmann::ordered_json;

// One parameter value.
class ParamValue {
 public:
  ParamValue() = default;
  ParamValue(Json j) : v_(std::move(j)) {}                 // NOLINT: values are written as plain values
  ParamValue(std::string s) : v_(Json(std::move(s))) {}    // NOLINT
  ParamValue(const char* s) : v_(Json(std::string(s))) {}  // NOLINT
  static ParamValue U32(uint32_t v) { return ParamValue(Native32{v}); }
  static ParamValue U64(uint64_t v) { return ParamValue(Native64{v}); }

  // The text when the value is a JSON text.
  const std::string* Text() const;
  // The JSON value; none for a native number.
  const Json* AsJson() const;
  std::optional<uint32_t> U32() const;
  std::optional<uint64_t> U64() const;
  bool IsJsonNumber() const;

  // The value in its default print form: a text as itself, a number without a fraction when it has none
  // (numbers as 64-bit floats: "8", "8.5", "1e+21"), a list as "[a b]", true/false, "<nil>" for null.
  std::string Print() const;
  // The JSON form (a native number as a JSON number).
  Json ToJson() const;

  friend bool operator==(const ParamValue&, const ParamValue&) = default;

 private:
  struct Native32 {
    uint32_t v;
    friend bool operator==(const Native32&, const Native32&) = default;
  };
  struct Native64 {
    uint64_t v;
    friend bool operator==(const Native64&, const Native64&) = default;
  };
  explicit ParamValue(Native32 n) : v_(n) {}
  explicit ParamValue(Native64 n) : v_(n) {}
  std::variant<Json, Native32, Native64> v_;
};

// Parameters by key; a map in key order, which is also the order of their JSON object.
using Params = std::map<std::string, ParamValue, std::less<>>;

// The default print form of a JSON value (see ParamValue::Print).
std::string PrintJson(const Json& j);

// The 18 keys accepted in the key-colon-value form.
inline constexpr std::string_view kParamKeys[] = {"cnt", "did", "eml", "exp", "gid", "kms", "max", "nid", "ntp",
                                                  "ord", "pwd", "qid", "sen", "sid", "sku", "vat", "xor", "xpx"};
bool IsParamKey(std::string_view key);

// One key-colon-value parameter: a text of at least 4 characters whose fourth is ':' and whose first three
// are a key. Answers the key and the text after the colon (possibly empty).
errors::Result<std::pair<std::string, std::string>> ParseParam(const Json& value);
// A list of them in order; the first failure ends it; a later duplicate key overwrites an earlier one.
errors::Result<Params> ParseParams(const std::vector<Json>& values);

// Integer texts as request parameters carry them: base 10, an optional sign for the signed forms. Errors
// read `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
errors::Result<int64_t> ParseInt64(std::string_view s);
errors::Result<uint64_t> ParseUint64(std::string_view s);

// Plain error messages of this package.
inline errors::Err Fail(std::string text) { return errors::Str(std::move(text)); }

}  // namespace vyn::otp
