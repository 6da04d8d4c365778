// The records a content node answers (a content reference, a part with its content, a content's part
// list): a record that reads writes back to JSON that reads to the same record. The identifiers and hashes
// inside are read as the callers read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/client/api/types.hpp"
#include "src/format/hash/hash.hpp"

namespace api = vyn::client::api;

namespace {

template <class R>
void roundTrip(std::string_view json) {
  R r;
  if (api::FromJSON(json, r)) return;
  R back;
  if (api::FromJSON(api::ToJSON(r), back) || !(back == r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  roundTrip<api::Q>(json);
  roundTrip<api::QPartInfo>(json);
  roundTrip<api::QPartList>(json);

  api::QPartList list;
  if (!api::FromJSON(json, list)) {
    (void)list.Content.ID();
    for (const auto& p : list.Parts) (void)vyn::format::hash::FromString(p.Hash);
  }
  return 0;
}
