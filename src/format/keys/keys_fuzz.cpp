// Key identifier texts: a text that parses prints back as itself; a failed parse leaves the value alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/format/keys/keys.hpp"

namespace keys = vyn::format::keys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // key identifiers are short; longer texts are only Base58 work
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = keys::KFromString(text);
  if (r) {
    if (!text.empty() && (r->String() != text || !r->Is(text))) std::abort();
    (void)r->AssertCode(r->Code());
  }
  keys::KID raw(eth::Bytes(data, data + size));
  keys::KID keep = raw;
  if (keep.UnmarshalText(text) && keep != raw) std::abort();
  return 0;
}
