#pragma once
// The JSON writer of the system: objects in the order of the tree (records in field order; generic maps
// are built sorted), strings HTML-safe unless asked otherwise, floats in the shortest form, no blanks.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vyn::util::jsonutil {

using Json = nlohmann::ordered_json;

struct WriteOptions {
  bool htmlEscape = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
  std::string indent;      // "" writes compactly; else each element on its own line, nested by this text
  std::string prefix;      // written at the start of every line after the first (only with indent)
  bool sortKeys = false;   // members of every object in bytewise key order, as a generic map is written
};

// The JSON text of j. Fails with "json: unsupported value: NaN" (or "+Inf", "-Inf") for non-finite numbers,
// and for binary values.
std::expected<std::string, std::string> Marshal(const Json& j, const WriteOptions& opts = {});
// Appends to out; on failure out is left as it was.
std::expected<void, std::string> MarshalTo(std::string& out, const Json& j, const WriteOptions& opts = {});

// Reads a JSON text (members keep document order; a repeated name keeps its first position and its last
// value); on malformed input the reader's error.
std::expected<Json, std::string> Parse(std::string_view js);

// Re-indents the JSON text js: every element on its own line, each level indented by two blanks, empty
// objects and lists on one line, "key": value with one blank. Strings and numbers are copied as written.
// On malformed input: the JSON reader's error.
std::expected<std::string, std::string> Pretty(std::string_view js);

// Re-indents js with the given line prefix and indent text (the generic form of Pretty).
std::expected<std::string, std::string> Indent(std::string_view js, std::string_view prefix, std::string_view indent);

// An object whose content can be given as a tree of maps, lists, texts and numbers shaped like its JSON
// form, so callers can embed or inspect it without writing and re-reading JSON text.
class GenericMarshaler {
 public:
  virtual ~GenericMarshaler() = default;
  virtual Json MarshalGeneric() const = 0;
};

}  // namespace vyn::util::jsonutil
