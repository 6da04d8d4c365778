#pragma once
// The PIN generator of one-time codes: an additive lagged Fibonacci generator of 607 words of 64 bits
// (x[n] = x[n-607] + x[n-273] modulo 2^64), seeded from 8 bytes of a definition's key material. Its values
// reach users as PINs, so it follows its definition bit for bit:
//
//   seed:  x0 = seed mod (2^31 - 1) (non-negative; 0 becomes 89482311); next(x) = 48271 x mod (2^31 - 1);
//          20 values are discarded, then state[i] = (x1 << 40) ^ (x2 << 20) ^ x3 ^ T[i] from three steps;
//          tap = 0, feed = 334.
//   draw:  tap and feed step down (606 after 0); state[feed] += state[tap]; the value is state[feed] with
//          bit 63 cleared.
//
// T, the start table, is the state of the same generator after 7.8e12 draws from seed 1 under a variant
// seeding (shifts 20 and 10, no table word). It is computed once per process by raising z to that power
// modulo z^607 - z^334 - 1, the generator's characteristic polynomial (coefficients modulo 2^64).
#include <array>
#include <cstdint>

namespace vyn::otp {

inline constexpr int kPinRngLen = 607;
inline constexpr int kPinRngTap = 273;

// The start table T (computed on first use; about a millisecond of work).
const std::array<int64_t, kPinRngLen>& pinStartTable();

class PinRng {
 public:
  explicit PinRng(int64_t seed);
  // The next value: a non-negative 63-bit number.
  uint64_t Draw();

 private:
  std::array<uint64_t, kPinRngLen> vec_;
  int tap_ = 0;
  int feed_ = kPinRngLen - kPinRngTap;
};

}  // namespace vyn::otp
