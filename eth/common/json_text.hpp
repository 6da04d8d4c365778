#pragma once
// A JSON text from outside, read whole. The JSON reader takes a NUL byte for the end of its text: given
// `{"n":0}\0{"n":1}` it reads `{"n":0}` and ignores the rest, so a text is checked for NUL bytes (JSON has no
// raw NUL, in a string or out of one) and for its nesting (nesting.hpp) before the reader sees it.
#include <cstddef>
#include <expected>
#include <string_view>

#include "eth/common/nesting.hpp"

namespace eth {

enum class JsonTextFault {
  tooDeep,    // nested deeper than the reader's bound: nestingError(maxDepth)
  malformed,  // no JSON text, or one with a NUL byte in it
};

// The value of a JSON text, read by the JSON library's reader J (a json or ordered_json type).
template <class J>
std::expected<J, JsonTextFault> readJsonText(std::string_view text, size_t maxDepth = kMaxNesting) {
  if (!jsonDepthWithin(text, maxDepth)) return std::unexpected(JsonTextFault::tooDeep);
  if (text.find('\0') != std::string_view::npos) return std::unexpected(JsonTextFault::malformed);
  J j = J::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(JsonTextFault::malformed);
  return j;
}

}  // namespace eth
