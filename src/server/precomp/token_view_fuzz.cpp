// The token view over arbitrary bytes: it refuses exactly the texts the JSON parser refuses (or nests past the
// bound), every member of what the parser reads is found with the parser's value, and it answers as the plain
// byte-by-byte reader kept for reference, errors included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "eth/common/nesting.hpp"
#include "src/server/precomp/token_view.hpp"
#include "src/server/precomp/token_view_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace precomp = vyn::server::precomp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto view = precomp::TokenView::read(text);
  auto reference = precomp::testing::ReferenceTokenView::read(text);
  if (bool(view) != bool(reference)) std::abort();
  if (!view && view.error().message != reference.error().message) std::abort();
  // The same with only some members kept: the first bytes up to a quote name one.
  const std::string_view wanted[] = {"id", text.substr(0, text.find('"'))};
  auto narrow = precomp::TokenView::read(text, wanted);
  if (bool(narrow) != bool(view) || (!narrow && narrow.error().message != view.error().message)) std::abort();
  if (narrow)
    for (auto k : wanted)
      if (narrow->find(k) != reference->find(k)) std::abort();
  // The parser itself recurses: deeper texts are left to the view alone.
  if (!eth::jsonDepthWithin(text)) return 0;
  auto whole = nlohmann::json::parse(text, nullptr, false);
  if (whole.is_discarded() || !whole.is_object()) {
    if (view) std::abort();
    return 0;
  }
  if (!view) std::abort();
  for (const auto& [k, v] : whole.items()) {
    auto got = view->find(k);
    if (!got || *got != v) std::abort();
  }
  return 0;
}
