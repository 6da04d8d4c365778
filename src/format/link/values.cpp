/*
 * Prints byte strings as bracketed decimal numbers for reading, or as Base64 text for JSON; empty
 * data gives "[]" in the first form.
 */
#include "src/format/link/values.hpp"

#include <nlohmann/json.hpp>

#include "src/util/encoding/encoding.hpp"

namespace vyn::format::link {

std::string ByteString::String() const {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(data[i]);
  }
  return out + "]";
}

void ByteString::toJson(nlohmann::ordered_json& out) const { out = util::encoding::Base64Encode(data); }

}  // namespace vyn::format::link
