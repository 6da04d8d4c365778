#pragma once
// For tests: the input of ExternalCall's callUint naming a target and a block.
#include <cstdint>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "src/server/precomp/precomp.hpp"

namespace vyn::server::precomp::testing {

inline eth::Bytes callUintAt(const eth::Address& target, uint32_t block) {
  const auto& s = selectors().callUint;
  eth::Bytes in(s.begin(), s.end());
  in.insert(in.end(), 32, 0);  // name
  in.insert(in.end(), 12, 0);
  in.insert(in.end(), target.view().begin(), target.view().end());
  in.insert(in.end(), 28, 0);
  for (int shift = 24; shift >= 0; shift -= 8) in.push_back(uint8_t(block >> shift));
  return in;
}

}  // namespace vyn::server::precomp::testing
