// What the export reads from content nodes: the first byte picks the reader. Even: a context part (lines
// of JSON objects keyed by "_cxt_key"); every record it yields keeps its key member, emptied. Odd: a usage
// record (a JSON object) made into an export row, whose JSON text must read back as a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/analytics/fabric_readers.hpp"
#include "src/analytics/value.hpp"

namespace an = vyn::analytics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto set = an::UnmarshalContextData(text);
    if (!set) return 0;
    for (const auto& [key, rec] : *set) {
      auto it = rec.find("_cxt_key");
      if (it == rec.end() || !it->second.empty()) std::abort();
    }
    return 0;
  }
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  const vyn::errors::Value v = vyn::errors::FromJson(j);
  const auto* rec = v.getIf<vyn::errors::MapPtr>();
  if (!rec || !*rec) return 0;
  const an::Row row = an::RowFromRecord(**rec);
  std::string out;
  an::AppendRowJson(out, row);
  auto back = nlohmann::json::parse(out, nullptr, false);
  if (back.is_discarded() || !back.is_object()) std::abort();
  (void)an::MakeDocId(row);
  return 0;
}
