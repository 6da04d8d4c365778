// Identifier texts: a text that parses prints back as itself, and the parsed bytes print to a text that
// parses to them again; the code checks of the typed parsers agree with the plain parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/format/id/id.hpp"

namespace id = vyn::format::id;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Longer texts are Base58 work only: identifiers are a few dozen characters.
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = id::Parse(text);
  if (r) {
    if (r->String() != text || !r->Is(text)) std::abort();
    auto [typed, err] = r->code().FromString(text);
    if (err || typed != *r) std::abort();
    if (!r->Equivalent(r->As(id::Q))) std::abort();
  }
  // Arbitrary bytes as an identifier: a valid one round-trips through its text.
  id::ID raw(eth::Bytes(data, data + size));
  if (raw.IsValid() && !raw.code().Prefix().empty()) {
    auto back = id::Parse(raw.String());
    if (!back || *back != raw) std::abort();
  }
  id::ID keep = raw;
  if (keep.UnmarshalText(text) && keep != raw) std::abort();  // a failed parse leaves the value alone
  return 0;
}
