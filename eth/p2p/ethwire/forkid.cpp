#include "eth/p2p/ethwire/forkid.hpp"

#include <zlib.h>

#include <algorithm>

namespace eth::p2p::ethwire {

namespace {

std::vector<uint64_t> normalise(std::vector<uint64_t> forks) {
  std::sort(forks.begin(), forks.end());
  forks.erase(std::unique(forks.begin(), forks.end()), forks.end());
  forks.erase(std::remove(forks.begin(), forks.end(), 0), forks.end());
  return forks;
}

std::array<uint8_t, 4> be32(uLong v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

uLong extend(uLong crc, uint64_t block) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(block >> (56 - 8 * i));
  return crc32(crc, b, 8);
}

}  // namespace

ForkID makeForkID(const Hash& genesis, std::vector<uint64_t> forks, uint64_t head) {
  uLong crc = crc32(0L, genesis.data(), static_cast<uInt>(genesis.size()));
  ForkID id;
  for (uint64_t f : normalise(std::move(forks))) {
    if (f <= head) {
      crc = extend(crc, f);
      continue;
    }
    id.next = f;
    break;
  }
  id.hash = be32(crc);
  return id;
}

Result<void> validateForkID(const Hash& genesis, std::vector<uint64_t> forksIn, uint64_t head, const ForkID& remote) {
  auto forks = normalise(std::move(forksIn));
  // Checksums after 0, 1, ... passed forks.
  std::vector<std::array<uint8_t, 4>> sums;
  uLong crc = crc32(0L, genesis.data(), static_cast<uInt>(genesis.size()));
  sums.push_back(be32(crc));
  for (uint64_t f : forks) {
    crc = extend(crc, f);
    sums.push_back(be32(crc));
  }
  size_t passed = 0;
  while (passed < forks.size() && forks[passed] <= head) ++passed;
  // Same rules as ours now: fine unless the remote announces a fork we have passed without taking it.
  if (remote.hash == sums[passed]) {
    if (remote.next > 0 && head >= remote.next) return fail("local incompatible or needs update");
    return {};
  }
  // The remote is behind on a checksum we passed: its next fork must be the one we took after it.
  for (size_t i = 0; i < passed; ++i) {
    if (remote.hash == sums[i]) {
      if (remote.next != forks[i]) return fail("remote stale");
      return {};
    }
  }
  // The remote is ahead on our own schedule: it is syncing past forks we have not reached.
  for (size_t i = passed + 1; i < sums.size(); ++i)
    if (remote.hash == sums[i]) return {};
  return fail("local incompatible or needs update");
}

}  // namespace eth::p2p::ethwire
