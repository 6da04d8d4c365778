// JSON text into a structured-value tree, with its depth bound: a tree that reads writes back to JSON that
// reads to a tree writing the same text. The same text is also read as a path (RFC 6901 escapes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/format/link/tree_json.hpp"
#include "src/format/structured/path.hpp"

namespace lnk = vyn::format::link;
namespace structured = vyn::format::structured;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto tree = lnk::ParseJSONTree(text)) {
    for (bool html : {true, false}) {
      auto once = lnk::WriteJSONTree(*tree, html);
      if (!once) continue;  // texts that are not UTF-8 do not write
      auto back = lnk::ParseJSONTree(*once);
      if (!back) std::abort();
      auto twice = lnk::WriteJSONTree(*back, html);
      if (!twice || *twice != *once) std::abort();
    }
  }

  // A path reads leniently: one trailing separator is dropped, so trailing empty segments do not survive
  // printing. Every other segment does: a path read from its own text has the same segments up to its last
  // non-empty one.
  structured::Path p;
  p.UnmarshalText(text);
  structured::Path q;
  q.UnmarshalText(p.Format());
  auto kept = [](const structured::Path& x) {
    size_t n = x.size();
    while (n > 0 && x[n - 1].empty()) --n;
    return n;
  };
  if (kept(p) != kept(q)) std::abort();
  for (size_t i = 0; i < kept(p); ++i)
    if (p[i] != q[i]) std::abort();
  return 0;
}
