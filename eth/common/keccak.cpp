#include "eth/common/keccak.hpp"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

constexpr size_t kRate = 136;
constexpr size_t kRateLanes = kRate / 8;

// Chi on one output plane: the five lanes b0..b4 in scope into E##i0..E##i4, chi(x, y, z) = x ^ (~y & z)
// (CHI computes it on integers or on vector registers).
#define ETH_KECCAK_CHI(x, y, z) ((x) ^ (~(y) & (z)))
#define ETH_KECCAK_CHI_PLANE(CHI, E, i0, i1, i2, i3, i4) \
  E##i0 = CHI(b0, b1, b2);                               \
  E##i1 = CHI(b1, b2, b3);                               \
  E##i2 = CHI(b2, b3, b4);                               \
  E##i3 = CHI(b3, b4, b0);                               \
  E##i4 = CHI(b4, b0, b1)

// One round from the 25 lanes A00..A24 (lane x + 5y) into E00..E24: theta's column parities, then for
// each output plane the five lanes rho and pi bring there, combined by chi at once (so only five of them
// are live at a time), and iota on lane 0.
#define ETH_KECCAK_ROUND(A, E, rc)                                                       \
  do {                                                                                   \
    const uint64_t c0 = A##00 ^ A##05 ^ A##10 ^ A##15 ^ A##20;                           \
    const uint64_t c1 = A##01 ^ A##06 ^ A##11 ^ A##16 ^ A##21;                           \
    const uint64_t c2 = A##02 ^ A##07 ^ A##12 ^ A##17 ^ A##22;                           \
    const uint64_t c3 = A##03 ^ A##08 ^ A##13 ^ A##18 ^ A##23;                           \
    const uint64_t c4 = A##04 ^ A##09 ^ A##14 ^ A##19 ^ A##24;                           \
    const uint64_t d0 = c4 ^ rol(c1, 1), d1 = c0 ^ rol(c2, 1), d2 = c1 ^ rol(c3, 1);     \
    const uint64_t d3 = c2 ^ rol(c4, 1), d4 = c3 ^ rol(c0, 1);                           \
    {                                                                                    \
      const uint64_t b0 = (A##00 ^ d0), b1 = rol(A##06 ^ d1, 44);                        \
      const uint64_t b2 = rol(A##12 ^ d2, 43), b3 = rol(A##18 ^ d3, 21);                 \
      const uint64_t b4 = rol(A##24 ^ d4, 14);                                           \
      ETH_KECCAK_CHI_PLANE(ETH_KECCAK_CHI, E, 00, 01, 02, 03, 04);                       \
      E##00 ^= (rc);                                                                     \
    }                                                                                    \
    {                                                                                    \
      const uint64_t b0 = rol(A##03 ^ d3, 28), b1 = rol(A##09 ^ d4, 20);                 \
      const uint64_t b2 = rol(A##10 ^ d0, 3), b3 = rol(A##16 ^ d1, 45);                  \
      const uint64_t b4 = rol(A##22 ^ d2, 61);                                           \
      ETH_KECCAK_CHI_PLANE(ETH_KECCAK_CHI, E, 05, 06, 07, 08, 09);                       \
    }                                                                                    \
    {                                                                                    \
      const uint64_t b0 = rol(A##01 ^ d1, 1), b1 = rol(A##07 ^ d2, 6);                   \
      const uint64_t b2 = rol(A##13 ^ d3, 25), b3 = rol(A##19 ^ d4, 8);                  \
      const uint64_t b4 = rol(A##20 ^ d0, 18);                                           \
      ETH_KECCAK_CHI_PLANE(ETH_KECCAK_CHI, E, 10, 11, 12, 13, 14);                       \
    }                                                                                    \
    {                                                                                    \
      const uint64_t b0 = rol(A##04 ^ d4, 27), b1 = rol(A##05 ^ d0, 36);                 \
      const uint64_t b2 = rol(A##11 ^ d1, 10), b3 = rol(A##17 ^ d2, 15);                 \
      const uint64_t b4 = rol(A##23 ^ d3, 56);                                           \
      ETH_KECCAK_CHI_PLANE(ETH_KECCAK_CHI, E, 15, 16, 17, 18, 19);                       \
    }                                                                                    \
    {                                                                                    \
      const uint64_t b0 = rol(A##02 ^ d2, 62), b1 = rol(A##08 ^ d3, 55);                 \
      const uint64_t b2 = rol(A##14 ^ d4, 39), b3 = rol(A##15 ^ d0, 41);                 \
      const uint64_t b4 = rol(A##21 ^ d1, 2);                                            \
      ETH_KECCAK_CHI_PLANE(ETH_KECCAK_CHI, E, 20, 21, 22, 23, 24);                       \
    }                                                                                    \
  } while (0)

// Absorbs whole lanes straight from the input.
inline void xorLanes(uint64_t* st, const uint8_t* p, size_t lanes) {
  for (size_t i = 0; i < lanes; ++i) st[i] ^= load64(p + 8 * i);
}

// Absorbs the final n < 136 bytes with the padding (0x01 after the data, 0x80 in the last byte of the
// block) and runs the last permutation.
inline void absorbLast(uint64_t* st, const uint8_t* p, size_t n) {
  const size_t lanes = n / 8;
  xorLanes(st, p, lanes);
  uint64_t tail = 0;
  if (n % 8) std::memcpy(&tail, p + 8 * lanes, n % 8);
  st[lanes] ^= tail ^ (uint64_t(0x01) << (8 * (n % 8)));
  st[kRateLanes - 1] ^= uint64_t(0x80) << 56;
  keccakF1600(st);
}

}  // namespace

namespace {

// What one call of a sponge function does: permute the state once; absorb whole blocks (each xored into
// the rate lanes, then permuted, the state kept in registers from one block to the next); or hash one
// padded block from the empty state and write the first four lanes (the digest) only.
enum class Job { Permute, Absorb, Digest };
#define ETH_KECCAK_IN(i) (kJob == Job::Digest ? 0 : s[i])

// The 24 rounds unrolled in pairs (A into E, E back into A) with the state in locals.
template <Job kJob>
[[gnu::always_inline]] inline void sponge(uint64_t s[25], const uint8_t* p, size_t blocks) {
  uint64_t A00 = ETH_KECCAK_IN(0), A01 = ETH_KECCAK_IN(1), A02 = ETH_KECCAK_IN(2), A03 = ETH_KECCAK_IN(3);
  uint64_t A04 = ETH_KECCAK_IN(4), A05 = ETH_KECCAK_IN(5), A06 = ETH_KECCAK_IN(6), A07 = ETH_KECCAK_IN(7);
  uint64_t A08 = ETH_KECCAK_IN(8), A09 = ETH_KECCAK_IN(9), A10 = ETH_KECCAK_IN(10), A11 = ETH_KECCAK_IN(11);
  uint64_t A12 = ETH_KECCAK_IN(12), A13 = ETH_KECCAK_IN(13), A14 = ETH_KECCAK_IN(14), A15 = ETH_KECCAK_IN(15);
  uint64_t A16 = ETH_KECCAK_IN(16), A17 = ETH_KECCAK_IN(17), A18 = ETH_KECCAK_IN(18), A19 = ETH_KECCAK_IN(19);
  uint64_t A20 = ETH_KECCAK_IN(20), A21 = ETH_KECCAK_IN(21), A22 = ETH_KECCAK_IN(22), A23 = ETH_KECCAK_IN(23);
  uint64_t A24 = ETH_KECCAK_IN(24);
  uint64_t E00, E01, E02, E03, E04, E05, E06, E07, E08, E09, E10, E11, E12;
  uint64_t E13, E14, E15, E16, E17, E18, E19, E20, E21, E22, E23, E24;
  for (; blocks; --blocks, p += kJob == Job::Permute ? 0 : kRate) {  // a permutation has no input (p is null)
    if constexpr (kJob != Job::Permute) {
      A00 ^= load64(p), A01 ^= load64(p + 8), A02 ^= load64(p + 16), A03 ^= load64(p + 24);
      A04 ^= load64(p + 32), A05 ^= load64(p + 40), A06 ^= load64(p + 48), A07 ^= load64(p + 56);
      A08 ^= load64(p + 64), A09 ^= load64(p + 72), A10 ^= load64(p + 80), A11 ^= load64(p + 88);
      A12 ^= load64(p + 96), A13 ^= load64(p + 104), A14 ^= load64(p + 112), A15 ^= load64(p + 120);
      A16 ^= load64(p + 128);
    }
    for (int r = 0; r < 24; r += 2) {
      ETH_KECCAK_ROUND(A, E, kRoundConstants[r]);
      ETH_KECCAK_ROUND(E, A, kRoundConstants[r + 1]);
    }
  }
  s[0] = A00, s[1] = A01, s[2] = A02, s[3] = A03;
  if constexpr (kJob == Job::Digest) return;
  s[4] = A04;
  s[5] = A05, s[6] = A06, s[7] = A07, s[8] = A08, s[9] = A09;
  s[10] = A10, s[11] = A11, s[12] = A12, s[13] = A13, s[14] = A14;
  s[15] = A15, s[16] = A16, s[17] = A17, s[18] = A18, s[19] = A19;
  s[20] = A20, s[21] = A21, s[22] = A22, s[23] = A23, s[24] = A24;
}

void permuteGeneric(uint64_t s[25]) { sponge<Job::Permute>(s, nullptr, 1); }
void absorbGeneric(uint64_t s[25], const uint8_t* p, size_t blocks) { sponge<Job::Absorb>(s, p, blocks); }
void digestGeneric(uint64_t out[4], const uint8_t* block) { sponge<Job::Digest>(out, block, 1); }

#if defined(__x86_64__)
// And-not and non-destructive rotates (BMI1/BMI2): a third fewer instructions.
[[gnu::target("arch=x86-64-v3")]] void permuteBmi(uint64_t s[25]) { sponge<Job::Permute>(s, nullptr, 1); }
[[gnu::target("arch=x86-64-v3")]] void absorbBmi(uint64_t s[25], const uint8_t* p, size_t blocks) {
  sponge<Job::Absorb>(s, p, blocks);
}
[[gnu::target("arch=x86-64-v3")]] void digestBmi(uint64_t out[4], const uint8_t* block) {
  sponge<Job::Digest>(out, block, 1);
}

// The integer side alone is bound by its ALUs, so with AVX-512VL the work is split between the integer
// and the vector units, which then run side by side. Rows 0 and 1 of the state (lanes 0..9) live in
// 128-bit registers (one lane used: ternary logic does chi in one instruction, and 64-bit rotates exist),
// rows 2..4 in integer registers. Theta's column parities are finished on the integer side; the planes
// that become rows 0 and 1 are computed on the vector side and the others on the integer side. Eleven
// lanes cross each way per round: six raw lanes and the five D values to the vector side, five partial
// parities and six rotated lanes to the integer side.
#define VEC(x) _mm_cvtsi64_si128(static_cast<long long>(x))
#define LANE(v) static_cast<uint64_t>(_mm_cvtsi128_si64(v))
#define VXOR(a, b) _mm_xor_si128(a, b)
#define VLOAD(p) _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))
#define VROL(a, n) _mm_rol_epi64(a, n)
#define VCHI(a, b, c) _mm_ternarylogic_epi64(a, b, c, 0xD2)  // a ^ (~b & c)
#define ETH_KECCAK_ROUND_SPLIT(A, E, rc)                                                           \
  do {                                                                                             \
    const __m128i x12 = VEC(A##12), x18 = VEC(A##18), x24 = VEC(A##24);                            \
    const __m128i x10 = VEC(A##10), x16 = VEC(A##16), x22 = VEC(A##22);                            \
    const uint64_t c0 = LANE(VXOR(A##00, A##05)) ^ A##10 ^ A##15 ^ A##20;                          \
    const uint64_t c1 = LANE(VXOR(A##01, A##06)) ^ A##11 ^ A##16 ^ A##21;                          \
    const uint64_t c2 = LANE(VXOR(A##02, A##07)) ^ A##12 ^ A##17 ^ A##22;                          \
    const uint64_t c3 = LANE(VXOR(A##03, A##08)) ^ A##13 ^ A##18 ^ A##23;                          \
    const uint64_t c4 = LANE(VXOR(A##04, A##09)) ^ A##14 ^ A##19 ^ A##24;                          \
    const uint64_t d0 = c4 ^ rol(c1, 1), d1 = c0 ^ rol(c2, 1), d2 = c1 ^ rol(c3, 1);               \
    const uint64_t d3 = c2 ^ rol(c4, 1), d4 = c3 ^ rol(c0, 1);                                     \
    const __m128i D0 = VEC(d0), D1 = VEC(d1), D2 = VEC(d2), D3 = VEC(d3), D4 = VEC(d4);            \
    const uint64_t s01 = LANE(VROL(VXOR(A##01, D1), 1)), s07 = LANE(VROL(VXOR(A##07, D2), 6));     \
    const uint64_t s04 = LANE(VROL(VXOR(A##04, D4), 27)), s05 = LANE(VROL(VXOR(A##05, D0), 36));   \
    const uint64_t s02 = LANE(VROL(VXOR(A##02, D2), 62)), s08 = LANE(VROL(VXOR(A##08, D3), 55));   \
    {                                                                                              \
      const __m128i b0 = VXOR(A##00, D0), b1 = VROL(VXOR(A##06, D1), 44);                          \
      const __m128i b2 = VROL(VXOR(x12, D2), 43), b3 = VROL(VXOR(x18, D3), 21);                    \
      const __m128i b4 = VROL(VXOR(x24, D4), 14);                                                  \
      ETH_KECCAK_CHI_PLANE(VCHI, E, 00, 01, 02, 03, 04);                                           \
      E##00 = VXOR(E##00, VEC(rc));                                                                \
    }                                                                                              \
    {                                                                                              \
      const __m128i b0 = VROL(VXOR(A##03, D3), 28), b1 = VROL(VXOR(A##09, D4), 20);                \
      const __m128i b2 = VROL(VXOR(x10, D0), 3), b3 = VROL(VXOR(x16, D1), 45);                     \
      const __m128i b4 = VROL(VXOR(x22, D2), 61);                                                  \
      ETH_KECCAK_CHI_PLANE(VCHI, E, 05, 06, 07, 08, 09);                                           \
    }                                                                                              \
    {                                                                                              \
      const uint64_t b0 = s01, b1 = s07, b2 = rol(A##13 ^ d3, 25);                                 \
      const uint64_t b3 = rol(A##19 ^ d4, 8), b4 = rol(A##20 ^ d0, 18);                            \
      ETH_KECCAK_CHI_PLANE(ETH_KECCAK_CHI, E, 10, 11, 12, 13, 14);                                 \
    }                                                                                              \
    {                                                                                              \
      const uint64_t b0 = s04, b1 = s05, b2 = rol(A##11 ^ d1, 10);                                 \
      const uint64_t b3 = rol(A##17 ^ d2, 15), b4 = rol(A##23 ^ d3, 56);                           \
      ETH_KECCAK_CHI_PLANE(ETH_KECCAK_CHI, E, 15, 16, 17, 18, 19);                                 \
    }                                                                                              \
    {                                                                                              \
      const uint64_t b0 = s02, b1 = s08, b2 = rol(A##14 ^ d4, 39);                                 \
      const uint64_t b3 = rol(A##15 ^ d0, 41), b4 = rol(A##21 ^ d1, 2);                            \
      ETH_KECCAK_CHI_PLANE(ETH_KECCAK_CHI, E, 20, 21, 22, 23, 24);                                 \
    }                                                                                              \
  } while (0)


template <Job kJob>
[[gnu::target("arch=x86-64-v4"), gnu::always_inline]] inline void spongeSplit(uint64_t s[25], const uint8_t* p,
                                                                            size_t blocks) {
  __m128i A00 = VEC(ETH_KECCAK_IN(0)), A01 = VEC(ETH_KECCAK_IN(1)), A02 = VEC(ETH_KECCAK_IN(2));
  __m128i A03 = VEC(ETH_KECCAK_IN(3)), A04 = VEC(ETH_KECCAK_IN(4)), A05 = VEC(ETH_KECCAK_IN(5));
  __m128i A06 = VEC(ETH_KECCAK_IN(6)), A07 = VEC(ETH_KECCAK_IN(7)), A08 = VEC(ETH_KECCAK_IN(8));
  __m128i A09 = VEC(ETH_KECCAK_IN(9));
  uint64_t A10 = ETH_KECCAK_IN(10), A11 = ETH_KECCAK_IN(11), A12 = ETH_KECCAK_IN(12), A13 = ETH_KECCAK_IN(13);
  uint64_t A14 = ETH_KECCAK_IN(14), A15 = ETH_KECCAK_IN(15), A16 = ETH_KECCAK_IN(16), A17 = ETH_KECCAK_IN(17);
  uint64_t A18 = ETH_KECCAK_IN(18), A19 = ETH_KECCAK_IN(19), A20 = ETH_KECCAK_IN(20), A21 = ETH_KECCAK_IN(21);
  uint64_t A22 = ETH_KECCAK_IN(22), A23 = ETH_KECCAK_IN(23), A24 = ETH_KECCAK_IN(24);
  __m128i E00, E01, E02, E03, E04, E05, E06, E07, E08, E09;
  uint64_t E10, E11, E12, E13, E14, E15, E16, E17, E18, E19, E20, E21, E22, E23, E24;
  for (; blocks; --blocks, p += kJob == Job::Permute ? 0 : kRate) {  // a permutation has no input (p is null)
    if constexpr (kJob != Job::Permute) {
      A00 = VXOR(A00, VLOAD(p)), A01 = VXOR(A01, VLOAD(p + 8)), A02 = VXOR(A02, VLOAD(p + 16));
      A03 = VXOR(A03, VLOAD(p + 24)), A04 = VXOR(A04, VLOAD(p + 32)), A05 = VXOR(A05, VLOAD(p + 40));
      A06 = VXOR(A06, VLOAD(p + 48)), A07 = VXOR(A07, VLOAD(p + 56)), A08 = VXOR(A08, VLOAD(p + 64));
      A09 = VXOR(A09, VLOAD(p + 72));
      A10 ^= load64(p + 80), A11 ^= load64(p + 88), A12 ^= load64(p + 96), A13 ^= load64(p + 104);
      A14 ^= load64(p + 112), A15 ^= load64(p + 120), A16 ^= load64(p + 128);
    }
    for (int r = 0; r < 24; r += 2) {
      ETH_KECCAK_ROUND_SPLIT(A, E, kRoundConstants[r]);
      ETH_KECCAK_ROUND_SPLIT(E, A, kRoundConstants[r + 1]);
    }
  }
  s[0] = LANE(A00), s[1] = LANE(A01), s[2] = LANE(A02), s[3] = LANE(A03);
  if constexpr (kJob == Job::Digest) return;
  s[4] = LANE(A04);
  s[5] = LANE(A05), s[6] = LANE(A06), s[7] = LANE(A07), s[8] = LANE(A08), s[9] = LANE(A09);
  s[10] = A10, s[11] = A11, s[12] = A12, s[13] = A13, s[14] = A14;
  s[15] = A15, s[16] = A16, s[17] = A17, s[18] = A18, s[19] = A19;
  s[20] = A20, s[21] = A21, s[22] = A22, s[23] = A23, s[24] = A24;
}

[[gnu::target("arch=x86-64-v4")]] void permuteSplit(uint64_t s[25]) { spongeSplit<Job::Permute>(s, nullptr, 1); }
[[gnu::target("arch=x86-64-v4")]] void absorbSplit(uint64_t s[25], const uint8_t* p, size_t blocks) {
  spongeSplit<Job::Absorb>(s, p, blocks);
}
[[gnu::target("arch=x86-64-v4")]] void digestSplit(uint64_t out[4], const uint8_t* block) {
  spongeSplit<Job::Digest>(out, block, 1);
}
#undef ETH_KECCAK_ROUND_SPLIT
#undef VEC
#undef LANE
#undef VXOR
#undef VLOAD
#undef VROL
#undef VCHI
#endif

}  // namespace

#if defined(__x86_64__)
namespace {
using PermuteFn = void (*)(uint64_t*);
using AbsorbFn = void (*)(uint64_t*, const uint8_t*, size_t);
using DigestFn = void (*)(uint64_t*, const uint8_t*);

enum class Variant { Generic, Bmi, Split };

Variant pickVariant() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2"))
    return Variant::Split;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return Variant::Bmi;
  return Variant::Generic;
}

void permuteFirst(uint64_t s[25]);
void absorbFirst(uint64_t s[25], const uint8_t* p, size_t blocks);
void digestFirst(uint64_t out[4], const uint8_t* block);
// The variant the CPU runs best: the first call picks it (constant-initialised, so it works from any
// static initialiser; threads racing on the first call all store the same choice).
std::atomic<PermuteFn> gPermute{permuteFirst};
std::atomic<AbsorbFn> gAbsorb{absorbFirst};
std::atomic<DigestFn> gDigest{digestFirst};

void permuteFirst(uint64_t s[25]) {
  constexpr PermuteFn fns[] = {permuteGeneric, permuteBmi, permuteSplit};
  const PermuteFn f = fns[static_cast<int>(pickVariant())];
  gPermute.store(f, std::memory_order_relaxed);
  f(s);
}

void absorbFirst(uint64_t s[25], const uint8_t* p, size_t blocks) {
  constexpr AbsorbFn fns[] = {absorbGeneric, absorbBmi, absorbSplit};
  const AbsorbFn f = fns[static_cast<int>(pickVariant())];
  gAbsorb.store(f, std::memory_order_relaxed);
  f(s, p, blocks);
}

void digestFirst(uint64_t out[4], const uint8_t* block) {
  constexpr DigestFn fns[] = {digestGeneric, digestBmi, digestSplit};
  const DigestFn f = fns[static_cast<int>(pickVariant())];
  gDigest.store(f, std::memory_order_relaxed);
  f(out, block);
}

// Whole blocks: each xored into the rate, then permuted.
inline void absorbBlocks(uint64_t s[25], const uint8_t* p, size_t blocks) {
  gAbsorb.load(std::memory_order_relaxed)(s, p, blocks);
}
// The digest of one padded block hashed from the empty state.
inline void digestBlock(uint64_t out[4], const uint8_t* block) { gDigest.load(std::memory_order_relaxed)(out, block); }
}  // namespace

void keccakF1600(uint64_t s[25]) { gPermute.load(std::memory_order_relaxed)(s); }

std::span<const detail::KeccakVariant> detail::keccakVariants() {
  static constexpr KeccakVariant all[] = {
      {"generic", permuteGeneric, absorbGeneric, digestGeneric},
      {"bmi", permuteBmi, absorbBmi, digestBmi},
      {"split", permuteSplit, absorbSplit, digestSplit}};
  return std::span(all, static_cast<size_t>(pickVariant()) + 1);
}
#else
namespace {
inline void absorbBlocks(uint64_t s[25], const uint8_t* p, size_t blocks) { absorbGeneric(s, p, blocks); }
inline void digestBlock(uint64_t out[4], const uint8_t* block) { digestGeneric(out, block); }
}  // namespace
void keccakF1600(uint64_t s[25]) { permuteGeneric(s); }

std::span<const detail::KeccakVariant> detail::keccakVariants() {
  static constexpr KeccakVariant all[] = {{"generic", permuteGeneric, absorbGeneric, digestGeneric}};
  return all;
}
#endif
#undef ETH_KECCAK_ROUND
#undef ETH_KECCAK_IN
#undef ETH_KECCAK_CHI
#undef ETH_KECCAK_CHI_PLANE

Keccak256& Keccak256::update(BytesView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (n == 0) return *this;  // an empty view may carry a null pointer
  if (fill_) {
    const size_t take = std::min(n, kRate - fill_);
    std::memcpy(buf_ + fill_, p, take);
    fill_ += take, p += take, n -= take;
    if (fill_ < kRate) return *this;
    xorLanes(st_, buf_, kRateLanes);
    keccakF1600(st_);
    fill_ = 0;
  }
  if (n >= kRate) {
    const size_t blocks = n / kRate;
    absorbBlocks(st_, p, blocks);
    p += blocks * kRate, n -= blocks * kRate;
  }
  if (n) std::memcpy(buf_, p, n);
  fill_ = n;
  return *this;
}

Hash32 Keccak256::finish() {
  absorbLast(st_, buf_, fill_);
  Hash32 out;
  std::memcpy(out.data(), st_, 32);
  return out;
}

Hash32 keccak256(BytesView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  Hash32 out;
  if (n < kRate) {  // one block, padded here, hashed from the empty state in registers
    alignas(8) uint8_t block[kRate] = {};
    if (n) std::memcpy(block, p, n);  // an empty view may carry a null pointer
    block[n] ^= 0x01;
    block[kRate - 1] ^= 0x80;
    uint64_t digest[4];
    digestBlock(digest, block);
    std::memcpy(out.data(), digest, 32);
    return out;
  }
  uint64_t st[25] = {};
  const size_t blocks = n / kRate;
  absorbBlocks(st, p, blocks);
  p += blocks * kRate, n -= blocks * kRate;
  absorbLast(st, p, n);
  std::memcpy(out.data(), st, 32);
  return out;
}

}  // namespace eth
