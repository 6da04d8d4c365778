#include "src/otp/pin.hpp"

#include <mutex>
#include <vector>

namespace vyn::otp {

namespace {

constexpr int64_t kM = 2147483647;  // 2^31 - 1
constexpr int64_t kSeedFallback = 89482311;
constexpr uint64_t kTableDraws = 7800000000000ULL;

int64_t seedStep(int64_t x) { return (48271 * x) % kM; }

int64_t reduceSeed(int64_t seed) {
  seed %= kM;
  if (seed < 0) seed += kM;
  return seed == 0 ? kSeedFallback : seed;
}

using Poly = std::vector<uint64_t>;  // coefficients of z^0 .. z^606, modulo 2^64

// a * b modulo z^607 - z^334 - 1: z^607 = z^334 + 1.
Poly mulMod(const Poly& a, const Poly& b) {
  constexpr int n = kPinRngLen;
  std::vector<uint64_t> r(2 * n - 1, 0);
  for (int i = 0; i < n; ++i) {
    const uint64_t ai = a[i];
    if (ai == 0) continue;
    for (int j = 0; j < n; ++j) r[i + j] += ai * b[j];
  }
  for (int d = 2 * n - 2; d >= n; --d) {
    const uint64_t c = r[d];
    if (c == 0) continue;
    r[d] = 0;
    r[d - n + (n - kPinRngTap)] += c;
    r[d - n] += c;
  }
  r.resize(n);
  return r;
}

// z * a modulo the same polynomial.
Poly mulZ(const Poly& a) {
  constexpr int n = kPinRngLen;
  Poly r(n, 0);
  const uint64_t top = a[n - 1];
  for (int i = n - 1; i > 0; --i) r[i] = a[i - 1];
  r[0] = top;
  r[n - kPinRngTap] += top;
  return r;
}

std::array<int64_t, kPinRngLen> computeStartTable() {
  constexpr int n = kPinRngLen;
  // The variant seeding from seed 1.
  std::array<uint64_t, n> state{};
  int64_t x = reduceSeed(1);
  for (int i = -20; i < n; ++i) {
    x = seedStep(x);
    if (i >= 0) {
      uint64_t u = uint64_t(x) << 20;
      x = seedStep(x);
      u ^= uint64_t(x) << 10;
      x = seedStep(x);
      u ^= uint64_t(x);
      state[i] = u;
    }
  }
  // The values as one sequence s: draw j (0-based) writes s[607 + j] = s[j] + s[j + 334] at position
  // (333 - j) mod 607, so s[i] = state[(333 - i) mod 607] for the first 607. After N draws position p holds
  // the s[k] with k in [N, N + 606] and k = 333 - p (mod 607); s[k] = sum r_k[i] s[i] for r_k = z^k mod P.
  auto pos = [](uint64_t k) { return int((uint64_t(n) * 2 + 333 - k % n) % n); };
  std::array<uint64_t, n> s{};
  for (int i = 0; i < n; ++i) s[i] = state[pos(i)];
  Poly r(n, 0), base(n, 0);
  r[0] = 1;
  base[1] = 1;
  for (uint64_t e = kTableDraws; e; e >>= 1) {
    if (e & 1) r = mulMod(r, base);
    if (e > 1) base = mulMod(base, base);
  }
  std::array<int64_t, n> out{};
  for (uint64_t k = kTableDraws; k < kTableDraws + n; ++k) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v += r[i] * s[i];
    out[pos(k)] = int64_t(v);
    r = mulZ(r);
  }
  return out;
}

}  // namespace

const std::array<int64_t, kPinRngLen>& pinStartTable() {
  static const std::array<int64_t, kPinRngLen> table = computeStartTable();
  return table;
}

PinRng::PinRng(int64_t seed) {
  const auto& t = pinStartTable();
  int64_t x = reduceSeed(seed);
  for (int i = -20; i < kPinRngLen; ++i) {
    x = seedStep(x);
    if (i >= 0) {
      uint64_t u = uint64_t(x) << 40;
      x = seedStep(x);
      u ^= uint64_t(x) << 20;
      x = seedStep(x);
      u ^= uint64_t(x);
      u ^= uint64_t(t[i]);
      vec_[i] = u;
    }
  }
}

uint64_t PinRng::Draw() {
  if (--tap_ < 0) tap_ += kPinRngLen;
  if (--feed_ < 0) feed_ += kPinRngLen;
  vec_[feed_] += vec_[tap_];
  return vec_[feed_] & ~(uint64_t(1) << 63);
}

}  // namespace vyn::otp
