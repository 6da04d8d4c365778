#pragma once
// The process-wide pseudo-random generator (not cryptographic; seeded once from the wall clock so that its
// sequences differ from run to run) and varint lengths.
#include <cstddef>
#include <cstdint>

namespace vyn::util::byteutil {

// Uniform 64-bit value from the shared generator; safe from any thread.
std::uint64_t RandUint64();
// Uniform in [0, n); n must be positive.
std::int64_t RandInt63n(std::int64_t n);
// Uniform in [0, 1).
double RandFloat64();
// Fills buf with pseudo-random bytes.
void RandRead(void* buf, std::size_t n);
// The seed the shared generator started from (nanoseconds since 1970 at first use).
std::uint64_t Seed();

// Bytes of the unsigned varint encoding of x: 1 below 128, one more per further 7 bits, at most 10.
std::size_t LenUvarInt(std::uint64_t x);

}  // namespace vyn::util::byteutil
