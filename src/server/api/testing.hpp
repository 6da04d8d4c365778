#pragma once
// Test support for the API checks.
#include <cstdint>

#include "eth/common/bytes.hpp"

namespace vyn::server::api::testing {

// The other signature of the same key over the same hash: S replaced by n - S (n the order of secp256k1)
// and the recovery id flipped. Anyone can make it from a captured signature; V keeps its form (0/1 or 27/28).
inline eth::Bytes MalleateSig(eth::Bytes sig) {
  static constexpr uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                         0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int(kOrder[i]) - int(sig[32 + size_t(i)]) - borrow;
    borrow = d < 0;
    sig[32 + size_t(i)] = uint8_t(d + (borrow ? 256 : 0));
  }
  sig[64] = sig[64] >= 27 ? uint8_t(27 + ((sig[64] - 27) ^ 1)) : uint8_t(sig[64] ^ 1);
  return sig;
}

}  // namespace vyn::server::api::testing
