// Import of 1,000 blocks of 100 value transfers each into a chain on LevelDB: header and body checks,
// sender recovery, execution, state root, receipts and the database commit of every block.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/transfers.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/engines/test_env.hpp"

namespace {

using namespace eth;

constexpr int kBlocks = 1000;
constexpr int kTxsPerBlock = 100;
constexpr int kSenders = 100;

// Generates the blocks once against an in-memory database that is dropped afterwards; only the
// blocks are kept, and each iteration imports them into a new chain with the same genesis.
struct Fixture : bench::FundedKeys {
  std::vector<Block> blocks;

  Fixture() : FundedKeys(kSenders, 0x22) {
    db::MemoryDB scratch;
    (void)core::setupGenesisBlock(scratch, &genesis);
    engines::Faker engine;
    auto g = rawdb::readBlock(scratch, *rawdb::readCanonicalHash(scratch, 0), 0);
    std::vector<uint64_t> nonces(kSenders, 0);
    uint64_t recipient = 0;
    auto made = core::generateChain(genesis.config, *g, engine, scratch, kBlocks, [&](core::BlockGen& b) {
      for (int i = 0; i < kTxsPerBlock; ++i) {
        // With as many senders as transfers per block, each sender sends once per block, so in
        // block k (from 0) every nonce is k.
        const int s = i % kSenders;
        Address to;
        ++recipient;
        // Writes the counter low byte first into bytes 12 to 19: recipient 256 sets byte 13 to 1.
        // No address repeats, so every transfer creates an account and the state grows by 100,000
        // over the full run.
        for (int j = 0; j < 8; ++j) to[size_t(12 + j)] = uint8_t(recipient >> (8 * j));
        to[0] = 0xee;
        auto tx = engines::testing::signedTx(keys[size_t(s)], nonces[size_t(s)]++, to, 1000);
        if (!b.addTx(tx)) std::abort();
      }
    });
    if (!made) std::abort();
    blocks = std::move(*made);
  }
};

void BM_ImportTransferBlocks(benchmark::State& state) {
  static Fixture fx;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs an empty database, since blocks already stored would not be imported
    // again in full.
    eth::testing::TempDir dir("bench-import");
    auto store = db::LevelDB::open((dir.path() / "chaindata").string());
    if (!store) std::abort();
    (void)core::setupGenesisBlock(**store, &fx.genesis);
    core::BlockChainOptions opts;
    opts.retryFutureBlocks = false;
    auto chain = core::BlockChain::open(**store, std::make_shared<engines::Faker>(), opts);
    if (!chain) std::abort();
    // The argument must not exceed kBlocks, or the range would run past the fixture's blocks.
    const std::vector<Block> blocks(fx.blocks.begin(), fx.blocks.begin() + state.range(0));
    state.ResumeTiming();
    auto n = (*chain)->insertChain(blocks);
    if (!n || *n != blocks.size()) std::abort();
    state.PauseTiming();
    // The chain works on the store by reference, so it has to go first.
    chain->reset();
    store->reset();
    state.ResumeTiming();
  }
  const double transfers = double(state.iterations()) * double(state.range(0)) * kTxsPerBlock;
  state.SetItemsProcessed(int64_t(transfers));
  state.counters["transfers/s"] = benchmark::Counter(transfers, benchmark::Counter::kIsRate);
}
// The argument is the number of blocks imported (of 100 transfers each); 1000 is the measured goal.
BENCHMARK(BM_ImportTransferBlocks)->Unit(benchmark::kMillisecond)->Arg(100)->Arg(kBlocks)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
