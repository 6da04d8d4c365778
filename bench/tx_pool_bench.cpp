// A validator taking in its clients' transactions: 900 local transfers of 100 senders go into an empty pool one
// by one, as the node's own RPC hands them over; the pool asks the node's keystore (a folder of 8 key files)
// whether each sender is exempt from the pending limits, as the node configures it. The counter "recoveries"
// is the signature recoveries per transaction, counted at the curve library's entry point.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <secp256k1_recovery.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "bench/transfers.hpp"
#include "eth/accounts/keystore.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/core/tx_pool.hpp"
#include "eth/engines/test_env.hpp"

namespace {
std::atomic<uint64_t> gRecoveries{0};
}  // namespace

// Counts the recoveries of the whole program and hands each to the library.
extern "C" int secp256k1_ecdsa_recover(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                                       const secp256k1_ecdsa_recoverable_signature* sig, const unsigned char* msg32) {
  using Fn = int (*)(const secp256k1_context*, secp256k1_pubkey*, const secp256k1_ecdsa_recoverable_signature*,
                     const unsigned char*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "secp256k1_ecdsa_recover"));
  gRecoveries.fetch_add(1, std::memory_order_relaxed);
  return real(ctx, pubkey, sig, msg32);
}

namespace {

using namespace eth;

constexpr int kSenders = 100;
constexpr int kTxsPerSender = 9;
constexpr int kKeyFiles = 8;

struct Fixture : bench::FundedKeys {
  std::vector<Transaction> txs = bench::transfersOf(keys, kTxsPerSender);
  eth::testing::TempDir dir{"pool-bench"};
  std::shared_ptr<accounts::KeyStore> ks;

  Fixture() : FundedKeys(kSenders, 0x33) {
    ks = std::make_shared<accounts::KeyStore>(dir.path() / "keystore", 1 << 4, 1);
    for (int i = 0; i < kKeyFiles; ++i)
      if (!ks->ImportECDSA(i == 0 ? keys[0] : PrivateKey::generate(), "pw")) throw std::runtime_error("key file");
    // A validator's keystore was written long before: its files and folder an hour old.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    for (const auto& e : std::filesystem::directory_iterator(ks->dir()))
      ::utimensat(AT_FDCWD, e.path().c_str(), times, 0);
    ::utimensat(AT_FDCWD, ks->dir().c_str(), times, 0);
  }
};

void BM_PoolAdmitLocalTransfers(benchmark::State& state) {
  static Fixture fx;
  uint64_t recovered = 0;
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
      pc.exempt = [ks = fx.ks](const Address& a) { return ks->HasAddress(a); };
      core::TxPool pool(pc, **chain);
      const uint64_t before = gRecoveries.load();
      state.ResumeTiming();
      for (const auto& tx : fx.txs)
        if (!pool.add(tx, true)) std::abort();
      state.PauseTiming();
      recovered += gRecoveries.load() - before;
      pool.stop();
      (*chain)->stop();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(fx.txs.size()));
  state.counters["recoveries"] = double(recovered) / double(state.iterations() * fx.txs.size());
}
BENCHMARK(BM_PoolAdmitLocalTransfers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
