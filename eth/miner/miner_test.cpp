#include "eth/miner/miner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "eth/core/block_validator.hpp"
#include "eth/core/tx_journal.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::miner {
namespace {

using engines::testing::Env;

const uint256 kGwei(1000000000);
const Address kEtherbase = HexToAddress("0x00000000000000000000000000000000000000eb");

Transaction transfer(const PrivateKey& key, uint64_t nonce, uint256 price) {
  return engines::testing::signedTx(key, nonce, HexToAddress("0x00000000000000000000000000000000000000f0"), 1, 1337, price);
}

// The chain's configuration with a Clique section of period 0 (the engine stays the consensus-free one).
std::unique_ptr<Env> cliqueEnv() {
  auto env = std::make_unique<Env>();
  core::Genesis g = env->genesis;
  g.config.clique = params::CliqueConfig{0, 30000, false};
  EXPECT_TRUE(core::setupGenesisBlock(*env->db, &g));
  env->chain->stop();
  core::BlockChainOptions opts;
  opts.retryFutureBlocks = false;
  env->chain = std::move(*core::BlockChain::open(*env->db, env->engine, opts));
  return env;
}

TEST(Miner, GasLimitMovesTowardsFloorAndCeiling) {
  struct Case {
    uint64_t parent, floor, ceil, want;
  };
  const std::vector<Case> cases = {
      {20'000'000, 20'000'000, 20'000'000, 20'000'000},
      {10'000'000, 20'000'000, 20'000'000, 10'000'000 + 10'000'000 / 1024 - 1},
      {30'000'000, 20'000'000, 20'000'000, 30'000'000 - 30'000'000 / 1024 + 1},
      {20'000'100, 20'000'000, 20'000'000, 20'000'000},  // within one step: lands on the target
      {5'000, 5'000, 5'000, 5'000},
  };
  for (const auto& c : cases) EXPECT_EQ(core::calcGasLimit(c.parent, c.floor, c.ceil), c.want) << c.parent;
}

TEST(Miner, BlockTakesTransactionsByPriceAndNonce) {
  Env env;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *env.chain);
  ASSERT_TRUE(pool.add(transfer(env.key, 0, kGwei)));
  ASSERT_TRUE(pool.add(transfer(env.key, 1, kGwei * uint256(9))));  // pricier, but after nonce 0
  ASSERT_TRUE(pool.add(transfer(env.key2, 0, kGwei * uint256(5))));
  Miner m({.etherbase = kEtherbase}, *env.chain, pool, *env.engine);
  auto w = m.buildWork();
  ASSERT_TRUE(w) << w.error().message;
  const auto& txs = w->block.transactions;
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0].hash(), transfer(env.key2, 0, kGwei * uint256(5)).hash());
  EXPECT_EQ(txs[1].hash(), transfer(env.key, 0, kGwei).hash());
  EXPECT_EQ(txs[2].hash(), transfer(env.key, 1, kGwei * uint256(9)).hash());
  EXPECT_EQ(w->block.header.gasUsed, 3u * 21000u);
  EXPECT_EQ(w->block.header.gasLimit, 20'000'000u);
  EXPECT_EQ(w->block.number(), 1u);
  // The fees went to the etherbase.
  EXPECT_EQ(w->state->getBalance(kEtherbase), uint256(21000) * kGwei * uint256(15));
}

TEST(Miner, ZeroPeriodSealsOnlyWhenTransactionsWait) {
  auto env = cliqueEnv();
  core::TxPool pool(core::TxPoolConfig{}, *env->chain);
  auto heads = std::make_shared<event::Chan<core::ChainHeadEvent>>(16);
  auto sub = env->chain->subscribeChainHeadEvent(heads);
  Miner m({.etherbase = kEtherbase}, *env->chain, pool, *env->engine);
  m.start();
  EXPECT_FALSE(heads->recvFor(std::chrono::milliseconds(300)));  // nothing to seal
  ASSERT_TRUE(pool.add(transfer(env->key, 0, kGwei)));
  auto ev = heads->recvFor(std::chrono::seconds(10));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->block.transactions.size(), 1u);
  EXPECT_EQ(env->chain->currentBlock().hash(), ev->block.hash());
  auto receipts = env->chain->getReceiptsByHash(ev->block.hash());
  ASSERT_TRUE(receipts);
  EXPECT_EQ((*receipts)[0].blockHash, ev->block.hash());
  auto st = env->chain->state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->getBalance(kEtherbase), uint256(21000) * kGwei);
  m.stop();
}

// An engine whose seal never finishes: it keeps the stop signal for the test to look at.
class HangingEngine : public engines::Faker {
 public:
  Result<void> seal(consensus::ChainHeaderReader&, const Block&, std::shared_ptr<consensus::SealResults>,
                    std::stop_token stop) override {
    std::lock_guard l(mu);
    stops.push_back(stop);
    return {};
  }
  std::mutex mu;
  std::vector<std::stop_token> stops;
};

TEST(Miner, NewHeadStopsTheSeal) {
  Env env;
  HangingEngine engine;
  core::TxPool pool(core::TxPoolConfig{}, *env.chain);
  Miner m({.etherbase = kEtherbase}, *env.chain, pool, engine);
  m.start();
  auto firstSeal = [&]() -> std::optional<std::stop_token> {
    std::lock_guard l(engine.mu);
    if (engine.stops.empty()) return std::nullopt;
    return engine.stops.front();
  };
  for (int i = 0; i < 500 && !firstSeal(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto token = firstSeal();
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->stop_requested());
  ASSERT_TRUE(env.chain->insertChain(env.makeBlocks(env.chain->genesis(), 1, {})));
  for (int i = 0; i < 500 && !token->stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(token->stop_requested());
  m.stop();
}

// A precompiled contract that costs no gas and takes a while (as a token read on a large token does); it cannot
// be interrupted, but a loop of calls to it can.
std::atomic<uint64_t> gSlowCalls{0};
class SlowPrecompile final : public vm::PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    ++gSlowCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Bytes{};
  }
};
const Address kSlow = HexToAddress("0x00000000000000000000000000000000000000f9");

// A creation whose code calls the slow contract in a loop until its gas (a million: over a second) is spent.
Transaction slowLoop(const PrivateKey& key, uint64_t nonce) {
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, kSlow, std::make_shared<SlowPrecompile>());
  // JUMPDEST; STATICCALL(gas, 0xf9, 0, 0, 0, 0); POP; JUMP to 0
  return engines::testing::signedTx(key, nonce, std::nullopt, 0, 1337, kGwei, 1'000'000,
                                    *fromHex("5b600060006000600060f95afa50600056"));
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/vyn-miner-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Miner, ATransactionPastTheTimeLimitIsLeftOutAndDropped) {
  Env env;
  TempDir dir;
  core::TxPoolConfig pc;
  pc.followChain = false;
  pc.journal = dir.path / "transactions.rlp";
  core::TxPool pool(pc, *env.chain);
  const auto slow = slowLoop(env.key, 0);
  const auto after = transfer(env.key, 1, kGwei);  // behind the slow one: waits for its nonce
  const auto other = transfer(env.key2, 0, kGwei);
  for (const auto& tx : {slow, after, other}) ASSERT_TRUE(pool.add(tx, true));

  std::vector<std::string> logged;
  Config mc{.etherbase = kEtherbase};
  mc.txTimeLimit = std::chrono::milliseconds(200);
  mc.log = [&](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) {
    std::string line = std::string(level) + " " + std::string(msg);
    for (const auto& [k, v] : f) line += " " + k + "=" + v;
    logged.push_back(line);
  };
  Miner m(mc, *env.chain, pool, *env.engine);
  const auto start = std::chrono::steady_clock::now();
  auto w = m.buildWork();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_LT(took, std::chrono::seconds(1)) << "the limit is 200 ms";
  ASSERT_EQ(w->block.transactions.size(), 1u);
  EXPECT_EQ(w->block.transactions[0].hash(), other.hash());
  EXPECT_EQ(w->block.header.gasUsed, 21000u);
  // The state holds no trace of it: the sender's nonce and balance are untouched.
  EXPECT_EQ(w->state->getNonce(env.addr), 0u);
  EXPECT_EQ(w->state->getBalance(env.addr), engines::testing::ether(1000));

  // Gone from the pool and the journal; the sender's next one waits for the gap.
  EXPECT_FALSE(pool.has(slow.hash()));
  EXPECT_TRUE(pool.has(after.hash()));
  auto journaled = core::TxJournal(pc.journal).load();
  ASSERT_TRUE(journaled);
  for (const auto& tx : *journaled) EXPECT_NE(tx.hash(), slow.hash());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("warn Transaction dropped"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("hash=" + slow.hash().hex()), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("sender=" + env.addr.hex()), std::string::npos) << logged[0];

  // The block imports as any other.
  ASSERT_TRUE(env.chain->insertChain({w->block}));
}

TEST(Miner, StopEndsTheBlockBeingBuilt) {
  Env env;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *env.chain);
  const auto slow = slowLoop(env.key, 0);
  ASSERT_TRUE(pool.add(slow));
  Config mc{.etherbase = kEtherbase};
  mc.txTimeLimit = std::chrono::milliseconds(0);  // no limit: only the stop ends it
  Miner m(mc, *env.chain, pool, *env.engine);
  std::optional<Result<Work>> built;
  const uint64_t before = gSlowCalls;
  std::jthread builder([&] { built = m.buildWork(); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       gSlowCalls == before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(gSlowCalls, before) << "the transaction did not start";
  const auto start = std::chrono::steady_clock::now();
  m.stop();
  builder.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE(built && !*built);
  EXPECT_TRUE(built->error().is(ErrorKind::Stopped)) << built->error().message;
  // A stop is no verdict on the transaction: it stays.
  EXPECT_TRUE(pool.has(slow.hash()));
}

}  // namespace
}  // namespace eth::miner
