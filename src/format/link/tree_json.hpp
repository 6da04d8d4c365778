#pragma once
// Reading and writing trees as JSON text. Reading is bounded: nesting deeper than kMaxJSONDepth fails
// instead of exhausting the stack. Numbers read back as doubles, as generic JSON decoding gives them.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/errors/errors.hpp"
#include "src/format/structured/tree.hpp"

namespace vyn::format::link {

inline constexpr int kMaxJSONDepth = 100;

errors::Result<structured::Tree> ParseJSONTree(std::string_view text);
// The same conversion from a parsed document.
errors::Result<structured::Tree> TreeFromJSON(const nlohmann::json& j);
// Compact JSON with sorted generic-map keys; HTML-safe unless htmlEscape is false.
errors::Result<std::string> WriteJSONTree(const structured::Tree& t, bool htmlEscape = true);

}  // namespace vyn::format::link
