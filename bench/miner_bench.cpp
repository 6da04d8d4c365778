// A validator sealing value transfers end to end: the pool holds 900 transfers of 100 senders (taken in, with
// their senders recovered, before the clock runs); each iteration builds the block of all of them on the head
// (order, execution, state root, receipts) and writes it to the chain with its state, as the sealer does. The
// pending view runs the same build on every change of the head or the pool.
#include <benchmark/benchmark.h>

#include "bench/transfers.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/miner/miner.hpp"

namespace {

using namespace eth;

constexpr int kSenders = 100;
constexpr int kTxsPerSender = 9;  // 900 transfers: 18.9 M of the 20 M gas of a block

struct Fixture : bench::FundedKeys {
  std::vector<Transaction> txs = bench::transfersOf(keys, kTxsPerSender);
  Fixture() : FundedKeys(kSenders, 0x33) {}
};

void BM_SealTransferBlock(benchmark::State& state) {
  static Fixture fx;
  for (auto _ : state) {
    state.PauseTiming();
    {
      db::MemoryDB mem;
      if (!core::setupGenesisBlock(mem, &fx.genesis)) std::abort();
      auto engine = std::make_shared<engines::Faker>();
      auto chain = core::BlockChain::open(mem, engine, {.retryFutureBlocks = false});
      if (!chain) std::abort();
      core::TxPoolConfig pc;
      pc.followChain = false;
      core::TxPool pool(pc, **chain);
      for (auto r : pool.addRemotes(fx.txs))
        if (!r) std::abort();
      miner::Config mc{.etherbase = HexToAddress("0x00000000000000000000000000000000000000eb")};
      mc.txTimeLimit = std::chrono::milliseconds(0);
      mc.buildBudget = std::chrono::milliseconds(0);
      miner::Miner m(mc, **chain, pool, *engine);
      state.ResumeTiming();
      auto w = m.buildWork();
      if (!w || w->block.transactions.size() != fx.txs.size()) std::abort();
      const Hash hash = w->block.hash();
      for (auto& r : w->receipts) r.blockHash = hash;
      if (!(*chain)->writeBlockWithState(w->block, w->receipts, w->logs, *w->state, true)) std::abort();
      state.PauseTiming();
      pool.stop();
      (*chain)->stop();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(fx.txs.size()));
}
BENCHMARK(BM_SealTransferBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
