// One-time codes: finding the ordinal of a presented password among the issued codes (the walk over every
// ordinal, the inversion of an uncut password, the index of cut passwords once built), and a PIN.
#include <benchmark/benchmark.h>

#include "src/otp/codes.hpp"

namespace {

using vyn::otp::Block16;

const Block16 kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kContext = "iten2bDxkQ7WQnT9sVv4nZLx4Sx1Jd4Uuser@example.com";

// The last issued code: the walk's worst case.
void BM_FindOrdWalk(benchmark::State& state) {
  const uint32_t issued = uint32_t(state.range(0));
  const std::string pw = vyn::otp::genOrdPassword(issued - 1, 8, kKey, eth::asBytes(kContext));
  for (auto _ : state)
    benchmark::DoNotOptimize(vyn::otp::findPasswordOrdLinear(pw, issued, 8, kKey, eth::asBytes(kContext)));
}

void BM_FindOrdCutIndexed(benchmark::State& state) {
  const uint32_t issued = uint32_t(state.range(0));
  const std::string pw = vyn::otp::genOrdPassword(issued - 1, 8, kKey, eth::asBytes(kContext));
  benchmark::DoNotOptimize(vyn::otp::findPasswordOrd(pw, issued, 8, kKey, eth::asBytes(kContext)));  // builds the index
  for (auto _ : state) benchmark::DoNotOptimize(vyn::otp::findPasswordOrd(pw, issued, 8, kKey, eth::asBytes(kContext)));
}

void BM_FindOrdUncut(benchmark::State& state) {
  const uint32_t issued = uint32_t(state.range(0));
  const std::string pw = vyn::otp::genOrdPassword(issued - 1, 30, kKey, eth::asBytes(kContext));
  for (auto _ : state)
    benchmark::DoNotOptimize(vyn::otp::findPasswordOrd(pw, issued, 30, kKey, eth::asBytes(kContext)));
}

void BM_PinOfOrdinal(benchmark::State& state) {
  const std::array<uint8_t, 8> seed = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) benchmark::DoNotOptimize(vyn::otp::getPINFromOrd(uint32_t(state.range(0)), seed, 4));
}

}  // namespace

BENCHMARK(BM_FindOrdWalk)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindOrdCutIndexed)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindOrdUncut)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PinOfOrdinal)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
