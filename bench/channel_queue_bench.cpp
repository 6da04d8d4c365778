// The access-charge queue on LevelDB: recording charges one at a time (each a write-once probe and put, as
// access requests record them), reading a batch, and deleting a settled batch; a plain LevelDB put of the same
// key and value sizes is the reference.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "eth/db/kv.hpp"
#include "src/server/vyn_db/channel_db.hpp"

using namespace vyn::server::vyn_db;

namespace {

struct TempDB {
  TempDB() {
    dir = std::filesystem::temp_directory_path() / ("vyn-bench-chan-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    db = std::shared_ptr<eth::db::KeyValueStore>(std::move(*eth::db::LevelDB::open(dir.string())));
  }
  ~TempDB() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  Database db;
};

eth::Address addr(uint8_t fill) {
  eth::Address a;
  a.fill(fill);
  return a;
}

ChannelDetail detail() {
  ChannelDetail d;
  d.OpCode = 1;
  d.Amount = 1000;
  d.To = addr(0x22);
  d.Sig = eth::Bytes(65, 0x5a);
  d.CtxKeys = {"ip", "ua"};
  d.CtxVals = {"203.0.113.7", "Mozilla/5.0 (X11; Linux x86_64)"};
  return d;
}

void BM_PutDetail(benchmark::State& state) {
  TempDB t;
  ChannelDB ch(t.db);
  const auto d = detail();
  uint64_t ts = 1'700'000'000'000;
  for (auto _ : state) {
    auto r = ch.PutDetail(addr(0x5a), addr(0x7e), addr(uint8_t(ts % 251)), ts, d);
    if (!r || *r) state.SkipWithError("not recorded");
    ++ts;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutDetail);

// Reference: one LevelDB put of a key and value of the same sizes.
void BM_LevelDBPut(benchmark::State& state) {
  TempDB t;
  const auto value = *detail().encode();
  uint64_t ts = 1'700'000'000'000;
  for (auto _ : state) {
    auto key = ChannelDB::makeChannelKey("CHAN", addr(0x5a), addr(0x7e), addr(uint8_t(ts % 251)), ts);
    if (!t.db->put(key, value)) state.SkipWithError("put failed");
    ++ts;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LevelDBPut);

// A batch of 1000 read from a queue of 100,000, then deleted in one write.
void BM_GetAndDeleteBatch1000(benchmark::State& state) {
  TempDB t;
  ChannelDB ch(t.db);
  const auto d = detail();
  uint64_t ts = 1'700'000'000'000;
  auto fill = [&](int n) {
    for (int i = 0; i < n; ++i, ++ts) (void)ch.PutDetail(addr(0x5a), addr(0x7e), addr(uint8_t(ts % 251)), ts, d);
  };
  fill(100'000);
  for (auto _ : state) {
    auto recs = ch.GetBatch(1000, eth::Address());
    if (!recs || recs->size() != 1000) state.SkipWithError("short batch");
    std::vector<eth::Address> spaces, owners, users;
    std::vector<uint64_t> stamps;
    for (auto& r : *recs) {
      spaces.push_back(r.SpaceAddr);
      owners.push_back(r.TenantAddr);
      users.push_back(r.UserAddr);
      stamps.push_back(r.TsMillis);
    }
    if (!ch.DeleteBatch(spaces, owners, users, stamps)) state.SkipWithError("delete failed");
    state.PauseTiming();
    fill(1000);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GetAndDeleteBatch1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
