// Write tokens of content nodes: a text that parses describes itself, and a token made afresh from its
// fields prints a text that parses back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/format/token/token.hpp"

namespace token = vyn::format::token;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // write tokens are short; longer texts are only Base58 work
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = token::Parse(text);
  if (!r || !*r) return 0;
  const token::Token& t = **r;
  (void)t.Validate();
  (void)t.Describe();
  (void)token::DescribeFlags(t.Flags, token::QPWFlagNames());
  (void)t.Code.FromString(text);

  token::Token fresh;
  fresh.Code = t.Code;
  fresh.Bytes = t.Bytes;
  fresh.QID = t.QID;
  fresh.NID = t.NID;
  fresh.Scheme = t.Scheme;
  fresh.Flags = t.Flags;
  const std::string again = fresh.String();
  if (again.empty()) return 0;
  auto back = token::Parse(again);
  if (!back || !*back) std::abort();
  const token::Token& b = **back;
  if (b.Code != t.Code || b.Bytes != t.Bytes || b.QID != t.QID || b.NID != t.NID || b.Flags != t.Flags ||
      b.String() != again)
    std::abort();
  return 0;
}
