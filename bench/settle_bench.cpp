// Settlement of 10,000 queued access charges on the simulated chain with the real contracts: 100 guarantor
// batches of 100, sent by one transaction manager, their outcome applied to the queue. Every charge must end
// up settled exactly once. The argument is the manager's gas limit (0: each batch estimated by the node).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "eth/common/keccak.hpp"
#include "src/server/trans/settle.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

using namespace vyn;
using server::vyn_db::ChannelDB;

namespace {

// Fills the queue with charges while the clock is stopped, then times reading them back as one
// batch and settling them on the chain. Each iteration checks the returned statuses and that the
// queue is empty; after the loop the chain's event logs are counted against the running total.
// Chain, contracts and database are shared by the iterations of a run.
constexpr int kCharges = 10'000;

void BM_Settle10000Charges(benchmark::State& state) {
  tests::chainsim::SimChain chain(2);
  auto opts = server::trans::NewKeyedTransactor(chain.keys[0], chain.sim->chainId());
  opts.gasLimit = uint64_t(state.range(0));
  auto made = server::trans::TransactionManager::MakeTransMan(chain.Maker(), opts);
  if (!made) {
    state.SkipWithError("no manager");
    return;
  }
  auto tm = *made;
  tm->SetWaitOptions(chain.Manager(0)->GetWaitOptions());
  auto space = tests::chainsim::DeployContentSpace(*tm, 10);
  if (!space) {
    state.SkipWithError("no content space");
    return;
  }
  // The process id keeps concurrent runs apart, and anything left in the directory is removed
  // before the database opens.
  auto dir = std::filesystem::temp_directory_path() / ("vyn-bench-settle-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  server::vyn_db::Database db(std::move(*eth::db::LevelDB::open(dir.string())));
  ChannelDB ch(db);
  // Runs on across iterations: the same users return in each one, but with new times.
  uint64_t ts = 1'700'000'000'000;
  size_t settled = 0, batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kCharges; ++i, ++ts) {
      eth::Address user;
      user[0] = 0xdd;
      // Two bytes hold the index, so each charge of an iteration has its own user: 9999 becomes
      // 0x27, 0x0f.
      user[18] = uint8_t(i >> 8);
      user[19] = uint8_t(i);
      server::vyn_db::ChannelDetail d;
      d.OpCode = 1 + uint32_t(i % 2);
      d.Amount = 1;
      d.To = space->contents[size_t(i) % space->contents.size()];
      (void)ch.PutDetail(space->space, chain.keys[1].address(), user, ts, d);
    }
    int sent = 0;
    // Set again in each iteration because it refers to that iteration's sent; only transactions to
    // the content factory count as batches.
    chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
      sent += tx.to == space->contentFactory;
      return {};
    };
    state.ResumeTiming();
    auto recs = ch.GetBatch(kCharges, space->space);
    auto st = server::trans::SettleCharges(*tm, ch, space->space, *recs, std::vector<eth::Hash>(recs->size()));
    state.PauseTiming();
    if (!st || std::count(st->begin(), st->end(), server::trans::BatchStatusSettled) != kCharges || ch.CountAll() != 0)
      state.SkipWithError("not every charge settled");
    settled += kCharges;
    batches += size_t(sent);
    state.ResumeTiming();
  }
  // Every charge once on the chain.
  eth::bind::FilterQuery q;
  q.fromBlock = 0;
  // Hashes in one inner list are alternatives, so either event matches. From block 0 this covers
  // all iterations: three give 30,000 logs.
  q.topics = {{eth::keccak256("AccessRequestV3(uint256,address,bytes32,address,uint256)"),
               eth::keccak256("AccessCompleteV3(uint256,bool,address,bytes32,address,uint256)")}};
  auto logs = chain.sim->filterLogs(q);
  if (!logs || logs->size() != settled) state.SkipWithError("charges on the chain differ from those settled");
  state.counters["batches"] = double(batches) / double(state.iterations());
  state.counters["charges/s"] = benchmark::Counter(double(settled), benchmark::Counter::kIsRate);
  // The queue closes before its database, and the database before its files are deleted.
  ch.Close();
  db.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Settle10000Charges)->Arg(0)->Arg(15'000'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
