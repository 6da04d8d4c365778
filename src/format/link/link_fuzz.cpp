// Content links in their text and JSON forms: a link that reads prints a text (and a JSON map) that reads
// to a link printing the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "src/format/link/link.hpp"

namespace lnk = vyn::format::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;  // link texts hold Base58 hashes: long ones are only quadratic decoding work
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A path reads leniently: one trailing separator is dropped, so trailing empty segments do not survive
  // printing ("./files/a//" prints "./files/a/", which reads as "./files/a"), in the text and the JSON form.
  // Everything else does.
  auto sameButTrailingEmpty = [](const lnk::Link& a, const lnk::Link& b) {
    auto kept = [](const lnk::Link& x) {
      auto segs = x.Path.Segments();
      while (!segs.empty() && segs.back().empty()) segs.pop_back();
      return segs;
    };
    // An empty range ("#-0") is written as none.
    auto range = [](const lnk::Link& x) { return x.Len == 0 ? std::pair<int64_t, int64_t>(0, -1) : std::pair(x.Off, x.Len); };
    return kept(a) == kept(b) && a.Selector == b.Selector && range(a) == range(b);
  };
  lnk::Link l;
  if (!l.UnmarshalText(text)) {
    (void)l.Validate(true);
    const std::string once = l.String();
    lnk::Link again;
    if (again.UnmarshalText(once)) std::abort();
    if (again.String() != once && !sameButTrailingEmpty(again, l)) std::abort();
  }

  lnk::Link j;
  if (!j.UnmarshalJSON(text)) {
    (void)j.Validate(true);
    if (auto once = j.MarshalJSON()) {
      lnk::Link again;
      if (again.UnmarshalJSON(*once)) std::abort();
      auto twice = again.MarshalJSON();
      if (!twice || (*twice != *once && !sameButTrailingEmpty(again, j))) std::abort();
    }
    (void)j.MarshalCBOR();
    (void)j.AsBlob();
  }
  return 0;
}
