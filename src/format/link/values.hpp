#pragma once
// Leaf values that travel inside trees (context maps, link properties) besides texts and numbers: byte
// strings read from CBOR data.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "eth/common/bytes.hpp"

namespace vyn::format::link {

struct ByteString {
  eth::Bytes data;
  // "[1 2 3]", as byte lists print.
  std::string String() const;
  // Standard Base64 with padding, as a JSON string.
  void toJson(nlohmann::ordered_json& out) const;
  bool operator==(const ByteString&) const = default;
};

}  // namespace vyn::format::link
