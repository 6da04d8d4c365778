#pragma once
// A validating scanner over JSON text that hands out the raw text of values without building a tree. The
// RPC layer uses it to keep request ids and parameters exactly as sent (numbers of any size included) and to
// split streams of concatenated values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/common/error.hpp"

namespace eth::rpc {

// Length of the JSON value at the start of s (after leading blanks, which count), or an error.
// maxDepth bounds nesting.
Result<size_t> scanValue(std::string_view s, int maxDepth = 128);

// For streams of concatenated values: whether s starts with a complete value (its length in n), with the
// beginning of one that more input may complete, or with invalid text. Blank-only input is incomplete.
enum class ScanState { Complete, Incomplete, Invalid };
ScanState scanStream(std::string_view s, size_t& n, int maxDepth = 128);

// Where a value that opens with "{" or "[" ends in a stream, found by its brackets and strings alone: no depth
// bound and no validation (whoever reads the value does both, and answers a value too deep as any other bad
// one). Fed the stream's growing text, it goes on from where it stopped, so a large value costs one pass
// however it arrives.
class BracketExtent {
 public:
  // s: the text from the value's opening bracket on; on each call the same text with what came since. The
  // value's length once its closing bracket is in s.
  std::optional<size_t> find(std::string_view s);
  void reset() { *this = BracketExtent(); }

 private:
  size_t pos_ = 0;
  uint64_t depth_ = 0;
  bool inString_ = false, escape_ = false;
};

// The raw texts of the elements of a JSON array. Past maxItems elements it stops before reading further, fails
// and sets *overMax (when given).
Result<std::vector<std::string_view>> splitArray(std::string_view arrayText, size_t maxItems = SIZE_MAX,
                                                 bool* overMax = nullptr);

// The members of a JSON object: unescaped key and raw value text, in order.
Result<std::vector<std::pair<std::string, std::string_view>>> splitObject(std::string_view objectText);

// Decodes a JSON string literal (with its quotes) into UTF-8 text.
Result<std::string> unquote(std::string_view literal);
// Writes text as a JSON string literal (with quotes); control characters and quotes escaped, and, as Go's
// encoder does by default, < > & as \u003c \u003e \u0026.
std::string quote(std::string_view text);

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): JSON text must
// be, and an answer that echoes parts of a request must not pass on what is not.
bool validUtf8(std::string_view s);

std::string_view trim(std::string_view s);
inline bool isNull(std::string_view raw) { return trim(raw) == "null"; }

}  // namespace eth::rpc
