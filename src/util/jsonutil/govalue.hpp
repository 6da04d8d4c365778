#pragma once
// JSON decoded as generic data, the way a dynamically typed client holds it: objects as maps (members in key
// order, the last of a repeated name winning), lists, texts, truth values, null, and numbers kept as the
// exact text they were written in. Two number readings serve the two uses:
//   - Exact: numbers stay as written (parameters that a user typed and that are signed as typed);
//   - Float: numbers read as 64-bit floats (answers of a JSON-RPC server, printed as such).
//
//   auto v = DecodeValue(R"([1.50, {"b":1,"a":"x"}])");
//   Text(*v)         // "[1.50 map[a:x b:1]]"   (the default print form)
//   Marshal(*v)      // R"([1.50,{"a":"x","b":1}])"
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::util::jsonutil {

struct GoValue {
  enum class Kind { Null, Bool, Number, String, List, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number as written, or the decoded string
  std::vector<GoValue> items;
  std::vector<std::pair<std::string, GoValue>> members;  // sorted by key, keys unique

  // Defined where the type is complete: a container of pairs holding this type cannot be checked for
  // destruction inside the type's own definition (clang refuses the implicit members).
  GoValue();
  GoValue(const GoValue&);
  GoValue(GoValue&&) noexcept;
  GoValue& operator=(const GoValue&);
  GoValue& operator=(GoValue&&) noexcept;
  ~GoValue();

  bool isNull() const { return kind == Kind::Null; }
  // The member of a map, or null.
  const GoValue* find(std::string_view key) const;
};

enum class Numbers { Exact, Float };

// Reads the first JSON value of text; text after it is not looked at, and its length is stored in
// *consumed when given. Errors in the reader's words: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "invalid character 'x' after object key", ...
std::expected<GoValue, std::string> DecodeValue(std::string_view text, size_t* consumed = nullptr);
// The whole text must be one value (blanks around it allowed): "invalid character 'x' after top-level value".
std::expected<GoValue, std::string> DecodeWhole(std::string_view text);

// Compact JSON: map members in key order, strings HTML-safe, numbers as written (Exact) or as the shortest
// text of their 64-bit float (Float).
std::string Marshal(const GoValue& v, Numbers numbers = Numbers::Exact);
// The default print form: texts bare, numbers as written (Exact) or in the float print form (Float:
// 1e+06), true/false, "<nil>" for null, "[a b]" for lists, "map[k:v k2:v2]" for maps.
std::string Text(const GoValue& v, Numbers numbers = Numbers::Exact);

// A text value.
GoValue StringValue(std::string s);
// A number value from its JSON text (not checked).
GoValue NumberValue(std::string jsonText);

}  // namespace vyn::util::jsonutil
