// Content hash texts: a parsed hash describes itself, and a hash made afresh from its fields prints a text
// that parses back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/format/hash/hash.hpp"

namespace hash = vyn::format::hash;

namespace {

bool sameFields(const hash::Hash& a, const hash::Hash& b) {
  return a.Type == b.Type && a.Digest == b.Digest && a.Size == b.Size && a.PreambleSize == b.PreambleSize &&
         a.ID == b.ID && a.Expiration == b.Expiration;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // hash texts are short; longer ones are only Base58 work
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = hash::FromString(text);
  if (!r || !*r) return 0;
  const hash::Hash& h = **r;
  if (h.isNil()) return 0;  // the "unknown" prefix reads as no hash, which prints as no text
  if (h.String() != text) std::abort();
  (void)h.Describe();
  (void)hash::Q.FromString(text);
  (void)hash::AES128AFGH.FromString(text);

  hash::Hash fresh;
  fresh.Type = h.Type;
  fresh.Digest = h.Digest;
  fresh.Size = h.Size;
  fresh.PreambleSize = h.PreambleSize;
  fresh.ID = h.ID;
  fresh.Expiration = h.Expiration;
  const std::string again = fresh.String();
  if (again.empty()) return 0;  // no digest: no text
  auto back = hash::FromString(again);
  if (!back || !*back || !sameFields(**back, fresh)) std::abort();
  return 0;
}
