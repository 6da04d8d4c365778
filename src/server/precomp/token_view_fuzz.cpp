// The token view over arbitrary bytes: it refuses exactly the texts the JSON parser refuses (or nests past the
// bound), and every member of what the parser reads is found with the parser's value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "eth/common/nesting.hpp"
#include "src/server/precomp/token_view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto view = vyn::server::precomp::TokenView::read(text);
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
