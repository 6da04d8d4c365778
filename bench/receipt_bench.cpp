// Answering for one transaction of a block through the JSON-RPC server in process: eth_getTransactionReceipt
// and eth_getTransactionByHash of the block's last transaction, on a chain in LevelDB whose head block holds
// the argument's number of value transfers. /1 is the reference: what one answer costs itself; the goal is
// the same cost whatever the block holds. And the whole block with its transactions (eth_getBlockByNumber with
// full transactions): the goal is a block of 4,000 transfers under 100 ms.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/core/rawdb_testing.hpp"
#include "eth/rpc/client.hpp"

namespace {

using namespace eth;
using namespace eth::api::testing;

// The test backend over a chain of its own, whose genesis lets a block hold thousands of transfers.
struct BigBackend : TestBackend {
  eth::testing::TempDir dir{"receipt-bench"};
  std::unique_ptr<db::LevelDB> store;
  db::MemoryDB scratch;
  core::Genesis genesis;
  std::shared_ptr<engines::Faker> engine = std::make_shared<engines::Faker>();
  std::unique_ptr<core::BlockChain> big;

  // older: the block's lookups are rewritten in the form older versions wrote (the block number alone).
  BigBackend(int transfers, bool older) {
    auto s = db::LevelDB::open((dir.path() / "chaindata").string());
    if (!s) throw std::runtime_error(s.error().message);
    store = std::move(*s);
    genesis = testGenesis({env.addr});
    genesis.gasLimit = 200'000'000;
    if (!core::setupGenesisBlock(*store, &genesis) || !core::setupGenesisBlock(scratch, &genesis))
      throw std::runtime_error("genesis");
    auto c = core::BlockChain::open(*store, engine, {.retryFutureBlocks = false});
    if (!c) throw std::runtime_error(c.error().message);
    big = std::move(*c);
    auto blocks = core::generateChain(genesis.config, big->genesis(), *engine, scratch, 1, [&](core::BlockGen& g) {
      for (int i = 0; i < transfers; ++i) {
        Address to;
        to[0] = 0xee;
        to[18] = uint8_t(i >> 8);
        to[19] = uint8_t(i);
        if (!g.addTx(signedTx(env.key, uint64_t(i), to, uint256(1)))) throw std::runtime_error("tx");
      }
    });
    if (!blocks) throw std::runtime_error(blocks.error().message);
    if (auto n = big->insertChain(*blocks); !n) throw std::runtime_error(n.error().message);
    last = blocks->front().transactions.back().hash();
    if (older) {
      db::Batch batch;
      rawdb::testing::writeNumberOnlyLookups(batch, blocks->front());
      if (!store->write(batch)) throw std::runtime_error("lookups");
    }
  }
  core::BlockChain& chain() override { return *big; }
  Hash last;
};

struct Fixture {
  std::shared_ptr<BigBackend> b;
  std::shared_ptr<api::StandardAPIs> apis;
  std::shared_ptr<rpc::Server> server = std::make_shared<rpc::Server>();
  std::shared_ptr<rpc::Client> client;

  Fixture(int transfers, bool older)
      : b(std::make_shared<BigBackend>(transfers, older)), apis(std::make_shared<api::StandardAPIs>(b)) {
    for (auto& a : apis->apis()) server->registerAPI(a);
    client = rpc::dialInProc(server);
  }
  static Fixture& of(int transfers, bool older = false) {
    static std::map<std::pair<int, bool>, std::unique_ptr<Fixture>> made;
    auto& f = made[{transfers, older}];
    if (!f) f = std::make_unique<Fixture>(transfers, older);
    return *f;
  }
  void call(benchmark::State& state, const std::string& method) {
    call(state, method, {"\"" + b->last.hex() + "\""});
  }
  void call(benchmark::State& state, const std::string& method, const std::vector<std::string>& params) {
    const uint64_t recoveries = senderRecoveries();
    for (auto _ : state) {
      auto r = client->call(method, params);
      if (!r || *r == "null") {
        state.SkipWithError(r ? "no answer" : r.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
    state.counters["recoveries"] = benchmark::Counter(double(senderRecoveries() - recoveries), benchmark::Counter::kAvgIterations);
  }
};

void BM_TransactionReceipt(benchmark::State& state) {
  Fixture::of(int(state.range(0))).call(state, "eth_getTransactionReceipt");
}
BENCHMARK(BM_TransactionReceipt)->Arg(1)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The same with the lookups older versions wrote (the block number alone): the body is walked for the
// transaction's place, then the block's receipts up to it.
void BM_TransactionReceiptOlderLookup(benchmark::State& state) {
  Fixture::of(int(state.range(0)), true).call(state, "eth_getTransactionReceipt");
}
BENCHMARK(BM_TransactionReceiptOlderLookup)->Arg(1)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_TransactionByHash(benchmark::State& state) {
  Fixture::of(int(state.range(0))).call(state, "eth_getTransactionByHash");
}
BENCHMARK(BM_TransactionByHash)->Arg(1)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_BlockFullTransactions(benchmark::State& state) {
  Fixture::of(int(state.range(0))).call(state, "eth_getBlockByNumber", {"\"0x1\"", "true"});
}
BENCHMARK(BM_BlockFullTransactions)->Arg(1)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
