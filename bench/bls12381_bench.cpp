// BLS12-381 G2 scalar multiplication (the re-encryption key step), for a point of the subgroup and for a
// point of the twist outside it (the slower path valid on the whole curve), and the inverse modulo r.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "eth/crypto/bls12381.hpp"

#if defined(VYN_HAVE_BLST) && VYN_HAVE_BLST
#include <blst.h>
#endif

namespace {

using namespace eth::bls12381;

Scalar sampleScalar() {
  eth::Bytes b(48);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 37 + 11);
  return scalarFromBigEndian(b);
}

void BM_Bls12381G2ScalarMul(benchmark::State& state) {
  if (!available()) return state.SkipWithError("built without blst");
  G2Point t = G2Point::generator() * sampleScalar();
  Scalar k = *scalarInverse(sampleScalar());
  for (auto _ : state) benchmark::DoNotOptimize(t * k);
}
BENCHMARK(BM_Bls12381G2ScalarMul)->Unit(benchmark::kMicrosecond);

void BM_Bls12381ReEncryptionKey(benchmark::State& state) {
  // Inverse modulo r, multiplication and encoding: the whole step for a target point of the subgroup.
  if (!available()) return state.SkipWithError("built without blst");
  G2Point t = G2Point::generator() * sampleScalar();
  Scalar s = sampleScalar();
  for (auto _ : state) benchmark::DoNotOptimize((t * *scalarInverse(s)).encode());
}
BENCHMARK(BM_Bls12381ReEncryptionKey)->Unit(benchmark::kMicrosecond);

#if defined(VYN_HAVE_BLST) && VYN_HAVE_BLST
// Reference: the library's own multiplication of a subgroup point, without the wrapper's subgroup test and
// conversions.
void BM_LibP2Mult(benchmark::State& state) {
  G2Bytes enc = (G2Point::generator() * sampleScalar()).encode();
  uint8_t serial[192];  // the library's order: x.b x.a y.b y.a
  for (int c = 0; c < 4; ++c) std::copy_n(enc.data() + 48 * (c ^ 1), 48, serial + 48 * c);
  blst_p2_affine a;
  blst_p2_deserialize(&a, serial);
  blst_p2 p, out;
  blst_p2_from_affine(&p, &a);
  Scalar k = *scalarInverse(sampleScalar());
  blst_scalar le;
  blst_scalar_from_bendian(&le, k.data());
  for (auto _ : state) {
    blst_p2_mult(&out, &p, le.b, 256);
    blst_p2_affine r;
    blst_p2_to_affine(&r, &out);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LibP2Mult)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
