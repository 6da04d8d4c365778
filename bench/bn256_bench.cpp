// alt_bn128 precompile costs: the pairing check of 2 pairs (the common verifier shape), scalar
// multiplication by a full-width scalar, and addition.
#include <benchmark/benchmark.h>

#include "eth/common/hex.hpp"
#include "eth/crypto/bn256.hpp"

namespace {

// An affine point is two 32-byte big-endian words, x then y; here (1, 2).
const std::string kG1 =
    "0000000000000000000000000000000000000000000000000000000000000001"
    "0000000000000000000000000000000000000000000000000000000000000002";
// Negation keeps x and replaces y by the field prime minus y, so this ends in 45 where the prime
// ends in 47.
const std::string kMinusG1 =
    "0000000000000000000000000000000000000000000000000000000000000001"
    "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
// Each G2 coordinate takes two words, the imaginary part first, as the precompile's input format
// requires.
const std::string kG2 =
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
// The top byte is 0x30, so the scalar has 254 significant bits.
const std::string kScalar = "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593efffffff";

eth::Bytes bytes(const std::string& h) { return *eth::fromHex(h); }

void BM_Bn256PairingCheck2(benchmark::State& state) {
  // Two pairs of 192 bytes. e(G1, G2) * e(-G1, G2) = 1, so the check holds and runs to its end.
  eth::Bytes in = bytes(kG1 + kG2 + kMinusG1 + kG2);
  for (auto _ : state) benchmark::DoNotOptimize(eth::bn256Pairing(in));
}
BENCHMARK(BM_Bn256PairingCheck2)->Unit(benchmark::kMicrosecond);

void BM_Bn256ScalarMul(benchmark::State& state) {
  // 96 bytes: the 64-byte point, then the 32-byte scalar.
  eth::Bytes in = bytes(kG1 + kScalar);
  for (auto _ : state) benchmark::DoNotOptimize(eth::bn256ScalarMul(in));
}
BENCHMARK(BM_Bn256ScalarMul)->Unit(benchmark::kMicrosecond);

void BM_Bn256Add(benchmark::State& state) {
  // G + 2G
  eth::Bytes in = bytes(kG1 + "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
                              "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4");
  for (auto _ : state) benchmark::DoNotOptimize(eth::bn256Add(in));
}
BENCHMARK(BM_Bn256Add)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
