// Keccak-256 of a 32-byte word (the trie and the EVM's SHA3 of one word) and bulk throughput over 1 MiB.
#include <benchmark/benchmark.h>

#include "eth/common/keccak.hpp"

namespace {

void BM_Keccak256_32B(benchmark::State& st) {
  eth::Bytes in(32, 0xab);
  for (auto _ : st) {
    auto h = eth::keccak256(in);
    in[0] = h[0];  // chain the inputs so the work cannot be hoisted
    benchmark::DoNotOptimize(h);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 32);
}
BENCHMARK(BM_Keccak256_32B);

void BM_Keccak256_1MiB(benchmark::State& st) {
  eth::Bytes in(1 << 20);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 131);
  for (auto _ : st) {
    auto h = eth::keccak256(in);
    benchmark::DoNotOptimize(h);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Keccak256_1MiB);

}  // namespace

BENCHMARK_MAIN();
