#pragma once
// Keccak-256 as Ethereum uses it (the original Keccak padding 0x01, not SHA3-256's 0x06).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "eth/common/bytes.hpp"

namespace eth {

using Hash32 = std::array<uint8_t, 32>;

void keccakF1600(uint64_t st[25]);

// Streaming Keccak-256.
class Keccak256 {
 public:
  Keccak256& update(BytesView data);
  Hash32 finish();  // the object is spent afterwards

 private:
  static constexpr size_t kRate = 136;
  uint64_t st_[25] = {};
  uint8_t buf_[kRate];
  size_t fill_ = 0;
};

Hash32 keccak256(BytesView data);
inline Hash32 keccak256(std::string_view s) { return keccak256(asBytes(s)); }

namespace detail {
// One implementation of the permutation, of whole-block absorption (each block xored into the rate lanes,
// then permuted) and of the digest of one padded block (hashed from the empty state; the first four lanes
// written). The hash functions use the best one the CPU runs; tests check every one it can.
struct KeccakVariant {
  const char* name;
  void (*permute)(uint64_t st[25]);
  void (*absorb)(uint64_t st[25], const uint8_t* blocks, size_t count);
  void (*digest)(uint64_t out[4], const uint8_t* block);
};
std::span<const KeccakVariant> keccakVariants();  // those this CPU can run
}  // namespace detail

}  // namespace eth
