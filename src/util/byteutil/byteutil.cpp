/*
 * Serves pseudo-random values from one generator behind one mutex, so threads take turns and
 * advance a single sequence.
 */
#include "src/util/byteutil/byteutil.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "src/util/encoding/encoding.hpp"

namespace vyn::util::byteutil {

namespace {

struct Shared {
  std::mutex mu;
  // Must stay declared before gen: members are initialised in declaration order, and gen is built
  // from seed.
  std::uint64_t seed;
  std::mt19937_64 gen;
  Shared()
      : seed(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count())),
        gen(seed) {}
};

// Seeded when the process starts (and in any case before its first use).
Shared& shared() {
  static Shared s;
  return s;
}
[[maybe_unused]] const bool kSeededAtStart = (shared(), true);

}  // namespace

std::uint64_t RandUint64() {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  return s.gen();
}

std::int64_t RandInt63n(std::int64_t n) {
  if (n <= 0) return 0;
  auto& s = shared();
  std::lock_guard lock(s.mu);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(s.gen);
}

// The shifted value is below 2^53, which a double holds exactly, so the largest result is 1 -
// 2^-53 and rounding cannot reach 1.0.
double RandFloat64() {
  // 53 random bits
  return static_cast<double>(RandUint64() >> 11) * 0x1.0p-53;
}

void RandRead(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  auto& s = shared();
  std::lock_guard lock(s.mu);
  // For n = 20 this makes three draws and copies 8, 8 and 4 bytes; the rest of the last draw is
  // dropped.
  while (n > 0) {
    std::uint64_t v = s.gen();
    std::size_t k = n < 8 ? n : 8;
    std::memcpy(p, &v, k);
    p += k;
    n -= k;
  }
}

std::uint64_t Seed() { return shared().seed; }

std::size_t LenUvarInt(std::uint64_t x) { return encoding::LenUvarint(x); }

}  // namespace vyn::util::byteutil
