#pragma once
// The nesting bound of data from outside. Every recursive reader and printer of such data (JSON documents,
// structured values, error lists, CBOR, tokens, GraphQL, link trees) refuses input nested deeper than
// kMaxNesting levels with an error, so that no input can exhaust a thread's stack.
#include <cstddef>
#include <string>
#include <string_view>

namespace eth {

inline constexpr size_t kMaxNesting = 10'000;

// The text of the refusal: "nesting deeper than 10000 levels".
std::string nestingError(size_t maxDepth = kMaxNesting);

// Whether the arrays and objects of a JSON text nest no deeper than maxDepth. Brackets inside strings do not
// count. Malformed text may pass: refusing it is the parser's task, and the parser never nests deeper than
// this count. One pass over the text, no allocation.
bool jsonDepthWithin(std::string_view text, size_t maxDepth = kMaxNesting);

}  // namespace eth
