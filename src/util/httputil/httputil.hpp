#pragma once
// Byte ranges in the "first-last" text form of HTTP range requests, and the error-text patterns that the
// command-line tool's retry decision reads.
#include <cstdint>
#include <regex>
#include <string_view>
#include <utility>

#include "src/errors/errors.hpp"

namespace vyn::util::httputil {

// Offset and length of a byte range: (0, -1) no range, (o, -1) from o to the end, (-1, n) the last n bytes,
// (o, n) n bytes from o.
struct ByteRange {
  int64_t off = 0;
  int64_t len = -1;
  bool operator==(const ByteRange&) const = default;
};

// "" and "-" give (0, -1); "a-b" gives (a, b - a + 1); "a-" gives (a, -1); "-n" gives (-1, n). Errors have
// op "byte range" and field "bytes".
errors::Result<ByteRange> ParseByteRange(std::string_view text);

// An error text that ends with the HTTP client's report of too many redirects.
const std::regex& redirectsErrorRe();
// An error text that contains the HTTP client's report of an unsupported URL scheme.
const std::regex& schemeErrorRe();

}  // namespace vyn::util::httputil
