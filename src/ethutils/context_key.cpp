#include "src/ethutils/context_key.hpp"

namespace vyn::ethutils {

std::string ContextKey::ToString() const {
  std::string out = ":";
  out += Address.hex();
  out += ':';
  out += std::to_string(Timestamp);
  return out;
}

}  // namespace vyn::ethutils
