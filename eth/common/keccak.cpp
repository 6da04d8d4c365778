#include "eth/common/keccak.hpp"

#include <cstring>

namespace eth {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline uint64_t rol(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // x86-64 is little-endian, as Keccak's lanes are
  return v;
}

}  // namespace

// Fully unrolled rounds: theta, rho and pi folded into one pass, then chi and iota.
void keccakF1600(uint64_t s[25]) {
  uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
  uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
  uint64_t a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
  uint64_t a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
  uint64_t a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
  for (int r = 0; r < 24; ++r) {
    uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    uint64_t d0 = c4 ^ rol(c1, 1), d1 = c0 ^ rol(c2, 1), d2 = c1 ^ rol(c3, 1);
    uint64_t d3 = c2 ^ rol(c4, 1), d4 = c3 ^ rol(c0, 1);
    // b[y][2x+3y] = rot(a[x][y] ^ d[x], r[x][y])  (lane index = x + 5y)
    uint64_t b00 = a00 ^ d0;
    uint64_t b10 = rol(a01 ^ d1, 1);
    uint64_t b20 = rol(a02 ^ d2, 62);
    uint64_t b05 = rol(a03 ^ d3, 28);
    uint64_t b15 = rol(a04 ^ d4, 27);
    uint64_t b16 = rol(a05 ^ d0, 36);
    uint64_t b01 = rol(a06 ^ d1, 44);
    uint64_t b11 = rol(a07 ^ d2, 6);
    uint64_t b21 = rol(a08 ^ d3, 55);
    uint64_t b06 = rol(a09 ^ d4, 20);
    uint64_t b07 = rol(a10 ^ d0, 3);
    uint64_t b17 = rol(a11 ^ d1, 10);
    uint64_t b02 = rol(a12 ^ d2, 43);
    uint64_t b12 = rol(a13 ^ d3, 25);
    uint64_t b22 = rol(a14 ^ d4, 39);
    uint64_t b23 = rol(a15 ^ d0, 41);
    uint64_t b08 = rol(a16 ^ d1, 45);
    uint64_t b18 = rol(a17 ^ d2, 15);
    uint64_t b03 = rol(a18 ^ d3, 21);
    uint64_t b13 = rol(a19 ^ d4, 8);
    uint64_t b14 = rol(a20 ^ d0, 18);
    uint64_t b24 = rol(a21 ^ d1, 2);
    uint64_t b09 = rol(a22 ^ d2, 61);
    uint64_t b19 = rol(a23 ^ d3, 56);
    uint64_t b04 = rol(a24 ^ d4, 14);
    a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[r];
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }
  s[0] = a00; s[1] = a01; s[2] = a02; s[3] = a03; s[4] = a04;
  s[5] = a05; s[6] = a06; s[7] = a07; s[8] = a08; s[9] = a09;
  s[10] = a10; s[11] = a11; s[12] = a12; s[13] = a13; s[14] = a14;
  s[15] = a15; s[16] = a16; s[17] = a17; s[18] = a18; s[19] = a19;
  s[20] = a20; s[21] = a21; s[22] = a22; s[23] = a23; s[24] = a24;
}

Keccak256& Keccak256::update(BytesView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (n == 0) return *this;  // an empty view may carry a null pointer
  if (fill_) {
    size_t take = std::min(n, kRate - fill_);
    std::memcpy(buf_ + fill_, p, take);
    fill_ += take, p += take, n -= take;
    if (fill_ < kRate) return *this;
    for (size_t i = 0; i < kRate / 8; ++i) st_[i] ^= load64(buf_ + 8 * i);
    keccakF1600(st_);
    fill_ = 0;
  }
  while (n >= kRate) {
    for (size_t i = 0; i < kRate / 8; ++i) st_[i] ^= load64(p + 8 * i);
    keccakF1600(st_);
    p += kRate, n -= kRate;
  }
  if (n) std::memcpy(buf_, p, n);
  fill_ = n;
  return *this;
}

Hash32 Keccak256::finish() {
  std::memset(buf_ + fill_, 0, kRate - fill_);
  buf_[fill_] ^= 0x01;
  buf_[kRate - 1] ^= 0x80;
  for (size_t i = 0; i < kRate / 8; ++i) st_[i] ^= load64(buf_ + 8 * i);
  keccakF1600(st_);
  Hash32 out;
  std::memcpy(out.data(), st_, 32);
  return out;
}

Hash32 keccak256(BytesView data) { return Keccak256().update(data).finish(); }

}  // namespace eth
