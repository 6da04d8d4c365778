// Strict decoding of a block-sized RLP list: 1000 signed legacy transactions (about 136 KB), walked field by
// field with the list reader, and decoded into transaction records.
#include <benchmark/benchmark.h>

#include "eth/rlp/rlp.hpp"
#include "eth/types/transaction.hpp"

namespace {

// Signs the transactions once and keeps them as one encoded list, which both benchmarks below read
// without changing it. They fetch it before their loops, so the signing done by the first call
// stays outside the measured time. One benchmark takes each field by its type through a nested
// list reader; the other hands each item's raw bytes to the transaction decoder.
const eth::Bytes& blockBody() {
  static const eth::Bytes body = [] {
    auto key = *eth::PrivateKey::fromHex("4646464646464646464646464646464646464646464646464646464646464646");
    auto signer = eth::Signer::eip155(955301);
    eth::rlp::Encoder e;
    size_t m = e.beginList();
    for (uint64_t i = 0; i < 1000; ++i) {
      eth::Transaction tx;
      tx.nonce = i;
      tx.gasPrice = eth::uint256(1000000000);
      tx.gas = 90000;
      tx.to = eth::HexToAddress("0x3535353535353535353535353535353535353535");
      tx.value = eth::uint256(i * 1000000007ULL);
      // Data runs from 0 to 63 bytes: i = 100 gives 36 bytes of value 100. RLP switches to its
      // long string form above 55 bytes, so both forms occur.
      tx.data = eth::Bytes(i % 64, uint8_t(i));
      e.raw(signer.sign(tx, key)->encode());
    }
    e.endList(m);
    return e.take();
  }();
  return body;
}

void BM_RlpWalkBlockList(benchmark::State& st) {
  const auto& body = blockBody();
  for (auto _ : st) {
    auto list = eth::rlp::ListReader::open(body);
    uint64_t sum = 0;
    while (!list->done()) {
      auto tx = list->list();
      // A legacy transaction holds nonce, gas price, gas, recipient, value, data, v, r and s, and
      // the typed reads must keep that order.
      sum += *tx->uint64();
      benchmark::DoNotOptimize(tx->uint256v());
      sum += *tx->uint64();
      benchmark::DoNotOptimize(tx->bytes());
      benchmark::DoNotOptimize(tx->uint256v());
      benchmark::DoNotOptimize(tx->bytes());
      benchmark::DoNotOptimize(tx->uint256v());
      benchmark::DoNotOptimize(tx->uint256v());
      benchmark::DoNotOptimize(tx->uint256v());
      if (!tx->finish()) st.SkipWithError("bad list");
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_RlpWalkBlockList);

void BM_RlpDecodeBlockTransactions(benchmark::State& st) {
  const auto& body = blockBody();
  for (auto _ : st) {
    auto list = eth::rlp::ListReader::open(body);
    while (!list->done()) {
      auto item = list->next();
      auto tx = eth::Transaction::decode(item->raw);
      benchmark::DoNotOptimize(tx);
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_RlpDecodeBlockTransactions);

}  // namespace

BENCHMARK_MAIN();
