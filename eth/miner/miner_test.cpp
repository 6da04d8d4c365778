#include "eth/miner/miner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "eth/common/testing.hpp"
#include "eth/core/block_validator.hpp"
#include "eth/core/tx_journal.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/miner/testing.hpp"
#include "eth/vm/gate_testing.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::miner {
namespace {

using testing::LogLines;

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
  Result<void> seal(consensus::ChainHeaderReader&, const Block& block, std::shared_ptr<consensus::SealResults>,
                    std::stop_token stop) override {
    std::lock_guard l(mu);
    stops.push_back(stop);
    parents.push_back(block.header.parentHash);
    return {};
  }
  std::vector<Hash> sealedOn() {
    std::lock_guard l(mu);
    return parents;
  }
  std::mutex mu;
  std::vector<std::stop_token> stops;
  std::vector<Hash> parents;  // of each block handed to seal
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
std::atomic<int> gSlowMs{2};  // how long each call takes
class SlowPrecompile final : public vm::PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    ++gSlowCalls;
    if (const int ms = gSlowMs) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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

// A clock an hour behind: blocks a second apart each are never ahead of the importer's clock.
std::function<uint64_t()> pastClock() {
  return [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()) - 3600;
  };
}

// Each transaction may run 200 ms, the build as long as it takes, a strike counts in every build; the log goes
// to logged.
Config limitedConfig(LogLines& logged) {
  Config mc{.etherbase = kEtherbase};
  mc.now = pastClock();
  mc.txTimeLimit = std::chrono::milliseconds(200);
  mc.buildBudget = std::chrono::milliseconds(0);
  mc.strikeGap = std::chrono::milliseconds(0);
  mc.log = logged.fn();
  return mc;
}

// A test that makes the machine quick sets the slow contract back as it was.
struct RestoreSlowMs {
  ~RestoreSlowMs() { gSlowMs = 2; }
};

// Writes a built block to the chain as the sealer does, and moves the pool to it.
void writeBuilt(Env& env, core::TxPool& pool, Work& w) {
  const Header old = env.chain->currentBlock().header;
  const Hash hash = w.block.hash();
  for (auto& r : w.receipts) {
    r.blockHash = hash;
    for (auto& l : r.logs) l.blockHash = hash;
  }
  for (auto& l : w.logs) l.blockHash = hash;
  ASSERT_TRUE(env.chain->writeBlockWithState(w.block, w.receipts, w.logs, *w.state, true));
  pool.reset(old, w.block.header);
}

// One run past the limit is no verdict: the transaction is left out of the block (the state holds no trace
// of it), stays in the pool and its journal, and is not run again on the same head. Only after running over
// in three builds on as many heads is it dropped, with one warning naming it, its sender and its times, and
// the pool then refuses it with an error that says why.
TEST(Miner, ATransactionThatRunsOverIsDroppedOnlyWhenItDoesSoAgain) {
  Env env;
  TempDir dir;
  core::TxPoolConfig pc;
  pc.followChain = false;
  pc.journal = dir.path / "transactions.rlp";
  core::TxPool pool(pc, *env.chain);
  const auto slow = slowLoop(env.key, 0);
  const auto after = transfer(env.key, 1, kGwei);  // behind the slow one: waits for its nonce
  for (const auto& tx : {slow, after}) ASSERT_TRUE(pool.add(tx, true));

  LogLines logged;
  Config mc = limitedConfig(logged);
  Miner m(mc, *env.chain, pool, *env.engine);
  auto journaled = [&] {
    auto txs = core::TxJournal(pc.journal).load();
    EXPECT_TRUE(txs);
    return txs && std::any_of(txs->begin(), txs->end(), [&](const Transaction& t) { return t.hash() == slow.hash(); });
  };
  for (uint64_t round = 0; round < 3; ++round) {
    const auto other = transfer(env.key2, round, kGwei);
    ASSERT_TRUE(pool.add(other, true));
    auto w = m.buildWork();
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_EQ(w->block.transactions.size(), 1u) << round;
    EXPECT_EQ(w->block.transactions[0].hash(), other.hash());
    EXPECT_EQ(w->block.header.gasUsed, 21000u);
    EXPECT_EQ(w->state->getNonce(env.addr), 0u);
    EXPECT_EQ(w->state->getBalance(env.addr), engines::testing::ether(1000));
    if (round < 2) {
      EXPECT_TRUE(pool.has(slow.hash())) << round;
      EXPECT_TRUE(journaled()) << round;
      EXPECT_TRUE(logged.get().empty());
      // Built again on the same head, it is not run again.
      const uint64_t calls = gSlowCalls;
      auto again = m.buildWork();
      ASSERT_TRUE(again);
      EXPECT_EQ(gSlowCalls, calls);
      EXPECT_EQ(again->block.transactions.size(), 1u);
    }
    ASSERT_TRUE(env.chain->insertChain({w->block}));  // by the import rules
    pool.reset(env.chain->getBlockByNumber(w->block.number() - 1)->header, w->block.header);
  }
  EXPECT_FALSE(pool.has(slow.hash()));
  EXPECT_FALSE(pool.has(after.hash()));  // it could never run: it left with the dropped one
  EXPECT_FALSE(journaled());
  // Each transaction that left is named: the dropped one, then its sender's later one that left with it.
  auto lines = logged.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("warn Transaction dropped"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("hash=" + slow.hash().hex()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("sender=" + env.addr.hex()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("nonce=0"), std::string::npos) << lines[0];
  const auto took = lines[0].substr(lines[0].find("took="));
  EXPECT_EQ(std::count(took.begin(), took.end(), ','), 2) << took;
  EXPECT_NE(lines[1].find("warn Transaction dropped"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("hash=" + after.hash().hex()), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("sender=" + env.addr.hex()), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("nonce=1"), std::string::npos) << lines[1];
  {
    // After a restart the pool holds what it held: neither of the two comes back from the journal.
    core::TxPool restarted(pc, *env.chain);
    EXPECT_FALSE(restarted.has(slow.hash()));
    EXPECT_FALSE(restarted.has(after.hash()));
  }
  auto back = pool.add(slow, true);
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().message.find("time limit"), std::string::npos) << back.error().message;
  EXPECT_TRUE(pool.add(after, true));  // not refused: its sender may send it again
}

// A transaction that ran over on two heads and then ran within its limit is in the block built; a rebuild on
// the same head while that block is sealed, on a machine slow again, counts its overrun afresh: it is not
// dropped from the pool while a block holding it is on its way.
TEST(Miner, ATransactionThatRanWithinItsLimitStartsItsCountAgain) {
  Env env;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *env.chain);
  const auto slow = slowLoop(env.key, 0);
  ASSERT_TRUE(pool.add(slow, true));
  LogLines logged;
  Config mc = limitedConfig(logged);
  Miner m(mc, *env.chain, pool, *env.engine);
  RestoreSlowMs restore;
  for (uint64_t round = 0; round < 2; ++round) {  // over the limit on two heads
    ASSERT_TRUE(pool.add(transfer(env.key2, round, kGwei), true));
    auto w = m.buildWork();
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_EQ(w->block.transactions.size(), 1u) << round;
    ASSERT_TRUE(env.chain->insertChain({w->block}));
    pool.reset(env.chain->getBlockByNumber(w->block.number() - 1)->header, w->block.header);
  }
  gSlowMs = 0;  // the machine is quick again: the slow loop runs out of gas within the limit
  auto held = m.buildWork();
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_EQ(held->block.transactions.size(), 1u);
  EXPECT_EQ(held->block.transactions[0].hash(), slow.hash());
  gSlowMs = 2;  // and slow again for a rebuild on the same head
  auto again = m.buildWork();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->block.transactions.empty());
  EXPECT_TRUE(pool.has(slow.hash()));
  EXPECT_TRUE(logged.get().empty()) << logged.get().front();
  ASSERT_TRUE(env.chain->insertChain({held->block}));
}

// On a head that does not move (period 0 with nothing else to seal), a transaction that ran over is run again
// after a while rather than never: one that runs over each time is dropped after its third try, and one whose
// overrun was the machine's is sealed once the machine is quick again. Either way its sender is not held for good.
TEST(Miner, OnAHeadThatDoesNotMoveATransactionThatRanOverIsTriedAgainAfterAWhile) {
  Env env;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *env.chain);
  const auto slow = slowLoop(env.key, 0);
  const auto after = transfer(env.key, 1, kGwei);
  for (const auto& tx : {slow, after}) ASSERT_TRUE(pool.add(tx, true));
  LogLines logged;
  Config mc = limitedConfig(logged);
  mc.sameHeadRetry = std::chrono::milliseconds(400);
  Miner m(mc, *env.chain, pool, *env.engine);
  RestoreSlowMs restore;
  auto build = [&] {
    auto w = m.buildWork();
    EXPECT_TRUE(w) << w.error().message;
    return w ? std::move(*w) : Work{};
  };
  auto retryDue = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_until(retryDue);
    const uint64_t calls = gSlowCalls;
    auto w = build();
    retryDue = std::chrono::steady_clock::now() + mc.sameHeadRetry + std::chrono::milliseconds(20);
    EXPECT_GT(gSlowCalls, calls) << attempt;
    EXPECT_TRUE(w.block.transactions.empty()) << attempt;
    if (attempt < 2) {
      EXPECT_TRUE(pool.has(slow.hash())) << attempt;
      EXPECT_TRUE(logged.get().empty());
      const uint64_t before = gSlowCalls;
      build();  // at once on the same head: not run
      EXPECT_EQ(gSlowCalls, before) << attempt;
    }
  }
  EXPECT_FALSE(pool.has(slow.hash()));
  EXPECT_FALSE(pool.has(after.hash()));  // left with it
  auto lines = logged.get();
  ASSERT_EQ(lines.size(), 2u);  // it, and the later one that left with it
  EXPECT_NE(lines[1].find("hash=" + after.hash().hex()), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("hash=" + slow.hash().hex()), std::string::npos) << lines[0];

  const auto stalled = slowLoop(env.key2, 0);
  ASSERT_TRUE(pool.add(stalled, true));
  EXPECT_TRUE(build().block.transactions.empty());
  gSlowMs = 0;  // the machine is quick again
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + mc.sameHeadRetry + std::chrono::milliseconds(20));
  auto w = build();
  ASSERT_EQ(w.block.transactions.size(), 1u);
  EXPECT_EQ(w.block.transactions[0].hash(), stalled.hash());
  EXPECT_TRUE(env.chain->insertChain({w.block}));  // by the import rules
}

// A build whose head moves on while it runs (a block sealed from an earlier build is written meanwhile) drops
// nothing: the transaction may be in that block. The strike still counts, and the next build that runs over on
// the current head drops it.
TEST(Miner, ABuildWhoseHeadMovedOnDropsNothing) {
  Env env;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *env.chain);
  const auto slow = slowLoop(env.key, 0);
  ASSERT_TRUE(pool.add(slow, true));
  LogLines logged;
  Config mc = limitedConfig(logged);
  std::function<void()> duringBuild;
  mc.clockProbe = [&](int) {
    if (auto f = std::exchange(duringBuild, nullptr)) f();
    return false;
  };
  Miner m(mc, *env.chain, pool, *env.engine);
  // Another builder, over a pool of its own, makes the blocks that move the head.
  core::TxPool otherPool(pc, *env.chain);
  Config oc{.etherbase = kEtherbase};
  oc.now = pastClock();
  Miner other(oc, *env.chain, otherPool, *env.engine);
  auto dropped = [&] {
    size_t n = 0;
    for (const auto& line : logged.get()) n += line.find("Transaction dropped") != std::string::npos;
    return n;
  };
  for (uint64_t round = 0; round < 4; ++round) {
    ASSERT_TRUE(otherPool.add(transfer(env.key2, round, kGwei), true));
    auto next = other.buildWork();
    ASSERT_TRUE(next) << next.error().message;
    if (round == 2) duringBuild = [&] { writeBuilt(env, otherPool, *next); };
    auto w = m.buildWork();  // the slow one runs over
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_TRUE(w->block.transactions.empty()) << round;
    if (round != 2) writeBuilt(env, otherPool, *next);
    EXPECT_EQ(pool.has(slow.hash()), round < 3) << round;
    EXPECT_EQ(dropped(), round < 3 ? 0u : 1u) << round;
  }
}

// A creation that loops `rounds` times, then emits `logs` logs and stops.
Transaction loopTx(const PrivateKey& key, uint64_t nonce, uint16_t rounds, uint8_t logs) {
  Bytes code = {0x61, uint8_t(rounds >> 8), uint8_t(rounds),  // PUSH2 rounds
                0x5b, 0x60, 0x01, 0x90, 0x03, 0x80, 0x60, 0x03, 0x57, 0x50,  // 3: count down to 0; POP
                0x60, logs,                                             // PUSH1 logs
                0x5b, 0x60, 0x00, 0x60, 0x00, 0xa0,                     // 15: LOG0(0, 0)
                0x60, 0x01, 0x90, 0x03, 0x80, 0x60, 0x0f, 0x57, 0x00};  // count down to 0, jump to 15; STOP
  return engines::testing::signedTx(key, nonce, std::nullopt, 0, 1337, uint256(0), 2'000'000, code);
}

// Under a tiny per-transaction limit, and with the clock made to fire at every point after a transaction's
// execution returned in turn, every block the validator builds and writes imports on a follower by the import
// rules, and the follower stays on the validator's head. Every transaction ends up in a block or dropped.
TEST(Miner, EveryBlockBuiltUnderAnyClockImportsOnAFollower) {
  (void)slowLoop(engines::testing::testKey(3), 0);  // registers the slow contract
  Env validator, follower;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *validator.chain);
  constexpr int kTxs = 120;
  for (int i = 0; i < kTxs; ++i) {
    const auto key = engines::testing::testKey(uint8_t(10 + i));
    // Every seventh one calls a slow contract for tens of milliseconds: the limit stops it every time. Every
    // tenth one hardly loops, so that some fit the limit on a sanitizer's or a loaded machine too.
    const auto tx = i % 7 == 3   ? engines::testing::signedTx(key, 0, std::nullopt, 0, 1337, uint256(0), 53'000 + 25 * 740,
                                                              *fromHex("5b600060006000600060f95afa50600056"))
                    : i % 10 == 0 ? loopTx(key, 0, 10, 1)
                                  : loopTx(key, 0, uint16_t(15'000 + (i * 5777) % 45'000), 100);
    ASSERT_TRUE(pool.add(tx, true));
  }
  LogLines logged;
  Config mc{.etherbase = kEtherbase};
  mc.now = pastClock();
  mc.txTimeLimit = std::chrono::milliseconds(1);
  mc.strikeGap = std::chrono::milliseconds(0);
  mc.log = logged.fn();
  int attempts = 0, fired = 0;
  mc.clockProbe = [&](int point) {
    const bool fire = point == attempts % 6;  // 5: this attempt runs without a shot
    if (point == 4) ++attempts;
    fired += fire;
    return fire;
  };
  Miner m(mc, *validator.chain, pool, *validator.engine);
  size_t included = 0;
  for (int round = 0; round < 400 && pool.stats().first + pool.stats().second > 0; ++round) {
    auto w = m.buildWork();
    ASSERT_TRUE(w) << w.error().message;
    included += w->block.transactions.size();
    writeBuilt(validator, pool, *w);
    auto imported = follower.chain->insertChain({w->block});
    ASSERT_TRUE(imported) << "block " << w->block.number() << ": " << imported.error().message;
    ASSERT_EQ(follower.chain->currentBlock().hash(), validator.chain->currentBlock().hash());
  }
  EXPECT_EQ(pool.stats().first + pool.stats().second, 0u);
  size_t dropped = 0;
  for (const auto& line : logged.get()) dropped += line.find("Transaction dropped") != std::string::npos;
  EXPECT_EQ(included + dropped, size_t(kTxs));
  EXPECT_GT(included, 0u);
  EXPECT_GT(dropped, 0u);  // the real clock stopped some
  EXPECT_GT(fired, 0);
}

// A precompiled contract that fails for want of memory while gFailing is set.
std::atomic<bool> gFailing{false};
std::atomic<uint64_t> gFlakyCalls{0};
class Flaky final : public vm::PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    ++gFlakyCalls;
    if (gFailing) throw std::bad_alloc();
    return Bytes{1};
  }
};

// A failure of the machine during a transaction (out of memory in a precompiled contract, or anywhere while it
// runs) never becomes a failed call in a block: that transaction alone is left out, the state, the gas pool and
// the gas used as before it, its sender's later one waits, the build goes on with the others, and a warning
// names the transaction and the failure. It is struck: not run again on that head before the left-out back-off, and dropped after three
// strikes with a refusal that names the failure. Only a failure after the state took the transaction in (it
// cannot be taken back) gives the build up. Every block built imports by the import rules.
TEST(Miner, AMachineFailureLeavesOutThatTransactionAlone) {
  const Address flaky = HexToAddress("0x00000000000000000000000000000000000000f5");
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, flaky, std::make_shared<Flaky>());
  struct Case {
    std::string name;
    bool precompile;  // the precompiled contract fails; else the machine throws at probe point `at`
    int at;
    bool abandoned;
  };
  const std::vector<Case> cases = {
      {"out of memory in a precompiled contract", true, -1, false},
      {"out of memory after the execution returned", false, 0, false},
      {"out of memory after the state took the transaction in", false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    core::TxPoolConfig pc;
    pc.followChain = false;
    core::TxPool pool(pc, *env.chain);
    const auto bad = engines::testing::signedTx(env.key, 0, flaky, 0, 1337, kGwei * uint256(2), 100'000, Bytes{1});
    const auto later = transfer(env.key, 1, kGwei * uint256(2));
    const auto other = transfer(env.key2, 0, kGwei);
    for (const auto& tx : {bad, later, other}) ASSERT_TRUE(pool.add(tx));
    LogLines logged;
    Config mc{.etherbase = kEtherbase};
    mc.now = pastClock();
    mc.log = logged.fn();
    std::atomic<bool> armed{false};
    mc.clockProbe = [&](int point) {
      if (point == c.at && armed.exchange(false)) throw std::bad_alloc();
      return false;
    };
    Miner m(mc, *env.chain, pool, *env.engine);
    gFailing = c.precompile;
    armed = !c.precompile;
    auto w = m.buildWork();
    gFailing = false;
    auto lines = logged.get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("hash=" + bad.hash().hex()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.precompile ? "error=machine failure in precompiled contract" : "std::bad_alloc"),
              std::string::npos) << lines[0];
    if (c.abandoned) {
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().is(ErrorKind::MachineFault)) << w.error().message;
      EXPECT_NE(lines[0].find("Block building abandoned"), std::string::npos) << lines[0];
      // The next build leaves it out on this head.
      w = m.buildWork();
      ASSERT_TRUE(w) << w.error().message;
    } else {
      ASSERT_TRUE(w) << w.error().message;
      EXPECT_NE(lines[0].find("Transaction left out of the block"), std::string::npos) << lines[0];
    }
    ASSERT_EQ(w->block.transactions.size(), 1u);
    EXPECT_EQ(w->block.transactions[0].hash(), other.hash());
    EXPECT_EQ(w->block.header.gasUsed, 21000u);
    EXPECT_EQ(w->state->getNonce(env.addr), 0u);
    EXPECT_EQ(w->state->getBalance(env.addr), engines::testing::ether(1000));
    EXPECT_TRUE(pool.has(bad.hash()));
    ASSERT_TRUE(env.chain->insertChain({w->block}));  // by the import rules
  }

  // Failing on three heads, it is dropped with its sender's later one, and refused with the failure named.
  Env env;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *env.chain);
  const auto bad = engines::testing::signedTx(env.key, 0, flaky, 0, 1337, kGwei * uint256(2), 100'000, Bytes{1});
  const auto later = transfer(env.key, 1, kGwei);
  for (const auto& tx : {bad, later}) ASSERT_TRUE(pool.add(tx));
  LogLines logged;
  Config mc{.etherbase = kEtherbase};
  mc.now = pastClock();
  mc.log = logged.fn();
  mc.strikeGap = std::chrono::milliseconds(0);
  Miner m(mc, *env.chain, pool, *env.engine);
  gFailing = true;
  for (int round = 0; round < 3; ++round) {
    auto w = m.buildWork();
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_TRUE(w->block.transactions.empty());
    writeBuilt(env, pool, *w);
  }
  gFailing = false;
  EXPECT_FALSE(pool.has(bad.hash()));
  EXPECT_FALSE(pool.has(later.hash()));
  auto back = pool.add(bad);
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().message.find("the machine failed while running it in 3 builds (machine failure in precompiled contract"),
            std::string::npos) << back.error().message;
  const auto lines = logged.get();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("Transaction dropped: the machine failed"), std::string::npos) << lines[lines.size() - 2];
  EXPECT_NE(lines.back().find("hash=" + later.hash().hex()), std::string::npos) << lines.back();
}

// On a head that does not move (period 0 with nothing else to seal), a transaction left out for a failure of the
// machine is run again at the left-out back-off (1, 2, 4, 8, 8 steps after each failure), and goes in at the
// first step after the machine recovers; one that ran past its time limit is run again only sameHeadRetry later.
// Either way failures on one head within sameHeadRetry of the one that began them there are one strike: the one
// the machine fails again and again is dropped no sooner than the slow one (three stalls).
TEST(Miner, OnAHeadThatDoesNotMoveAMachineFailureIsTriedAgainAtTheBackOff) {
  const Address flaky = HexToAddress("0x00000000000000000000000000000000000000f5");
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, flaky, std::make_shared<Flaky>());
  enum Outcome { Held, Failed, Mined };
  struct Step {
    int64_t atMs;  // on the miner's steady clock, after the first build
    bool fails;    // the machine fails (or is slow) at this build
    Outcome outcome;
    bool inPool;   // after it
  };
  struct Case {
    std::string name;
    bool machine;  // a failure of the machine; else its time limit
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the machine fails throughout",
       true,
       {{0, true, Failed, true},          {999, true, Held, true},     {1000, true, Failed, true},
        {2999, true, Held, true},         {3000, true, Failed, true},  {6999, true, Held, true},
        {7000, true, Failed, true},       {14999, true, Held, true},   {15000, true, Failed, true},  // a second stall
        {22999, true, Held, true},        {23000, true, Failed, true},  // in that stall: no strike
        {30999, true, Held, true},        {31000, true, Failed, false}}},  // a third: dropped
      {"the machine recovers",
       true,
       {{0, true, Failed, true}, {1000, true, Failed, true}, {2999, false, Held, true}, {3000, false, Mined, false}}},
      {"it runs past its time limit throughout",
       false,
       {{0, true, Failed, true}, {1000, true, Held, true}, {9999, true, Held, true}, {10000, true, Failed, true},
        {19999, true, Held, true}, {20000, true, Failed, false}}},
  };
  RestoreSlowMs restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    core::TxPool pool(core::TxPoolConfig{.followChain = false}, *env.chain);
    const auto tx = c.machine ? engines::testing::signedTx(env.key, 0, flaky, 0, 1337, kGwei, 100'000, Bytes{1})
                              : slowLoop(env.key, 0);
    ASSERT_TRUE(pool.add(tx, true));
    LogLines logged;
    Config mc = limitedConfig(logged);
    mc.sameHeadRetry = std::chrono::seconds(10);
    mc.leftOutRetry = std::chrono::seconds(1);
    std::atomic<int64_t> clock{int64_t(1) << 40};
    const int64_t start = clock;
    mc.steadyClock = [&] { return clock.load(); };
    Miner m(mc, *env.chain, pool, *env.engine);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.atMs);
      clock = start + step.atMs * 1'000'000;
      gFailing = c.machine && step.fails;
      gSlowMs = !c.machine && step.fails ? 2 : 0;
      const uint64_t calls = c.machine ? gFlakyCalls.load() : gSlowCalls.load();
      auto w = m.buildWork();
      gFailing = false;
      ASSERT_TRUE(w) << w.error().message;
      EXPECT_EQ((c.machine ? gFlakyCalls.load() : gSlowCalls.load()) > calls, step.outcome != Held);
      EXPECT_EQ(w->block.transactions.size(), step.outcome == Mined ? 1u : 0u);
      if (step.outcome == Mined) writeBuilt(env, pool, *w);
      EXPECT_EQ(pool.has(tx.hash()), step.inPool);
    }
    size_t drops = 0;
    for (const auto& line : logged.get()) drops += line.find("Transaction dropped") != std::string::npos;
    EXPECT_EQ(drops, c.steps.back().outcome == Failed ? 1u : 0u);
  }
}

// A precompiled contract that reads the hash of the block its input names (8 bytes) from the chain the
// execution runs on, as a contract that calls out at a block does; one past that chain is a failure of the
// machine.
class AsksBlock final : public vm::PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override { return Bytes{1}; }
  Result<Bytes> RunIn(BytesView in, vm::Host& host) const override {
    uint64_t n = 0;
    for (size_t i = 0; i < 8 && i < in.size(); ++i) n = n << 8 | in[i];
    auto h = host.ancestorHash(n);
    if (!h) return fail(ErrorKind::MachineFault, "asks block: " + h.error().message);
    return Bytes{1};
  }
};
const Address kAsksBlock = HexToAddress("0x00000000000000000000000000000000000000f6");

Transaction asksBlock(const PrivateKey& key, uint64_t nonce, uint64_t number) {
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, kAsksBlock, std::make_shared<AsksBlock>());
  Bytes in(8);
  for (int i = 7; i >= 0; --i, number >>= 8) in[size_t(i)] = uint8_t(number);
  return engines::testing::signedTx(key, nonce, kAsksBlock, 0, 1337, kGwei * uint256(2), 100'000, in);
}

// A transaction that names a block past the parent is struck only for what the chain's growth does not clear:
// naming the block being built, or any block while the node is behind its peers (catching up, a sender that
// read the network's head), it is left out alone without a strike and mined once the chain is there. Strikes
// count over time: builds on a burst of heads within the gap count once.
TEST(Miner, ATransactionNamingABlockTheChainHasNotReachedIsStruckOnlyWhenTheChainIsLevel) {
  struct Case {
    std::string name;
    uint64_t ahead;  // the block named, past the head at the start
    bool behind;     // the node is behind its peers
    std::optional<std::chrono::milliseconds> gap;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"catching up, the network's head named", 6, true, std::chrono::milliseconds(0), false},
      {"level, the block being built named", 1, false, std::chrono::milliseconds(0), false},
      {"level, a block far ahead named, a burst of heads", 6, false, std::nullopt, false},
      {"level, a block far ahead named, strikes apart", 6, false, std::chrono::milliseconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    core::TxPool pool(core::TxPoolConfig{.followChain = false}, *env.chain);
    const uint64_t start = env.chain->currentBlock().number();
    const auto asks = asksBlock(env.key, 0, start + c.ahead);
    for (const auto& tx : {asks, transfer(env.key, 1, kGwei)}) ASSERT_TRUE(pool.add(tx, true));
    LogLines logged;
    Config mc = limitedConfig(logged);
    mc.strikeGap = c.gap;
    mc.behindPeers = [behind = c.behind] { return behind; };
    Miner m(mc, *env.chain, pool, *env.engine);
    bool mined = false;
    for (uint64_t round = 0; round <= c.ahead && !mined; ++round) {
      ASSERT_TRUE(pool.add(transfer(env.key2, round, kGwei), true));  // the chain grows with others' blocks
      auto w = m.buildWork();
      ASSERT_TRUE(w) << w.error().message;
      for (const auto& t : w->block.transactions) mined |= t.hash() == asks.hash();
      EXPECT_EQ(mined, !c.dropped && env.chain->currentBlock().number() >= start + c.ahead) << round;
      writeBuilt(env, pool, *w);
    }
    size_t drops = 0, warnings = 0;
    for (const auto& line : logged.get()) {
      drops += line.find("Transaction dropped") != std::string::npos;
      warnings += line.starts_with("warn");
    }
    EXPECT_EQ(mined, !c.dropped);
    EXPECT_EQ(drops, c.dropped ? 2u : 0u);  // it and its sender's later one, each named
    if (c.behind || c.ahead == 1) {
      EXPECT_EQ(warnings, 0u) << logged.get().front();
    }
  }
}

// At period 0 a build that leaves a transaction out seals nothing, and the head stays: the loop builds again
// after a short back-off, so the transaction is mined once what kept it out clears, with no other transaction
// to wake it.
TEST(Miner, AtPeriodZeroALeftOutTransactionIsMinedOnceItsCauseClears) {
  const Address flaky = HexToAddress("0x00000000000000000000000000000000000000f5");
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, flaky, std::make_shared<Flaky>());
  auto env = cliqueEnv();
  core::TxPool pool(core::TxPoolConfig{}, *env->chain);
  auto heads = std::make_shared<event::Chan<core::ChainHeadEvent>>(16);
  auto sub = env->chain->subscribeChainHeadEvent(heads);
  LogLines logged;
  Config mc{.etherbase = kEtherbase};
  mc.log = logged.fn();
  mc.sameHeadRetry = std::chrono::milliseconds(200);
  mc.leftOutRetry = std::chrono::milliseconds(100);
  Miner m(mc, *env->chain, pool, *env->engine);
  gFailing = true;
  m.start();
  const auto tx = engines::testing::signedTx(env->key, 0, flaky, 0, 1337, kGwei, 100'000, Bytes{1});
  ASSERT_TRUE(pool.add(tx));
  ASSERT_TRUE(::eth::testing::eventually([&] { return !logged.get().empty(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(heads->recvFor(std::chrono::milliseconds(100)));  // left out: nothing sealed
  gFailing = false;
  auto ev = heads->recvFor(std::chrono::seconds(10));
  ASSERT_TRUE(ev) << "the left-out transaction was not built again";
  ASSERT_EQ(ev->block.transactions.size(), 1u);
  EXPECT_EQ(ev->block.transactions[0].hash(), tx.hash());
  m.stop();
}

TEST(Miner, StopEndsTheBlockBeingBuilt) {
  Env env;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *env.chain);
  const auto slow = slowLoop(env.key, 0);
  ASSERT_TRUE(pool.add(slow));
  Config mc{.etherbase = kEtherbase};
  mc.txTimeLimit = std::chrono::milliseconds(0);  // no limits: only the stop ends it
  mc.buildBudget = std::chrono::milliseconds(0);
  Miner m(mc, *env.chain, pool, *env.engine);
  std::optional<Result<Work>> built;
  const uint64_t before = gSlowCalls;
  std::jthread builder([&] { built = m.buildWork(); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       gSlowCalls == before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(gSlowCalls, before) << "the transaction did not start";
  // Counted in calls of the slow contract, not in time: stopped inside the transaction, it makes a call or two
  // more; run to its end, over a thousand.
  const uint64_t atStop = gSlowCalls;
  m.stop();
  builder.join();
  EXPECT_LT(gSlowCalls - atStop, 50u);
  ASSERT_TRUE(built && !*built);
  EXPECT_TRUE(built->error().is(ErrorKind::Stopped)) << built->error().message;
  // A stop is no verdict on the transaction: it stays.
  EXPECT_TRUE(pool.has(slow.hash()));
}

// A precompiled contract that waits as many milliseconds as its input's first two bytes say (5 s without input,
// as an external call may), unless the abort of its unit rises.
class Sleeper final : public vm::PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView in) const override {
    const std::atomic<bool>* abort = unitAbortFlag();
    const int ms = in.size() >= 2 ? in[0] << 8 | in[1] : 5000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (abort && abort->load(std::memory_order_relaxed)) return fail(ErrorKind::Stopped, "stopped");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Bytes{};
  }
};
const Address kWaiter = HexToAddress("0x00000000000000000000000000000000000000f4");

// Each attack a validator meets, as a table row: a transfer sent while it goes on is sealed within two block
// periods. The block period here is 2 s (the build budget its half), the per-transaction limit 250 ms.
TEST(Miner, ATransferIsSealedWithinTwoPeriodsUnderAttack) {
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, kWaiter, std::make_shared<Sleeper>());
  (void)slowLoop(engines::testing::testKey(3), 0);  // registers the slow contract
  constexpr auto kPeriod = std::chrono::seconds(2);
  std::vector<PrivateKey> funded;
  for (int i = 0; i < 10; ++i) funded.push_back(engines::testing::testKey(uint8_t(40 + i)));
  // A creation calling the slow contract in a loop until `gas` is spent (1 M: seconds of work).
  auto slowCreate = [](const PrivateKey& key, uint64_t nonce, uint256 price, uint64_t gas) {
    return engines::testing::signedTx(key, nonce, std::nullopt, 0, 1337, price, gas,
                                      *fromHex("5b600060006000600060f95afa50600056"));
  };
  struct Attack {
    std::string name;
    // The attacker's transactions of one round (every 200 ms); pool gives the next nonces.
    std::function<std::vector<Transaction>(int round, core::TxPool& pool)> txs;
  };
  const std::vector<Attack> attacks = {
      {"ten funded senders re-send transactions that run past the limit, at a higher price",
       [&](int, core::TxPool& pool) {
         std::vector<Transaction> out;
         for (const auto& k : funded) out.push_back(slowCreate(k, pool.nonce(k.address()), kGwei * uint256(10), 1'000'000));
         return out;
       }},
      {"unfunded senders at gas price 0, each transaction just under the limit",
       [&](int round, core::TxPool&) {
         std::vector<Transaction> out;
         for (int i = 0; round == 0 && i < 38; ++i)
           out.push_back(slowCreate(engines::testing::testKey(uint8_t(100 + i)), 0, uint256(0), 53'000 + 60'000));
         return out;
       }},
      {"calls of a contract that waits seconds unless aborted, at a higher price",
       [&](int round, core::TxPool& pool) {
         std::vector<Transaction> out;
         for (int i = 0; round == 0 && i < 3; ++i)
           out.push_back(engines::testing::signedTx(funded[i], pool.nonce(funded[i].address()), kWaiter, 0, 1337,
                                                    kGwei * uint256(10), 100'000));
         return out;
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    auto env = cliqueEnv();
    core::TxPoolConfig pc;
    pc.priceLimit = 0;
    core::TxPool pool(pc, *env->chain);
    auto heads = std::make_shared<event::Chan<core::ChainHeadEvent>>(256);
    auto sub = env->chain->subscribeChainHeadEvent(heads);
    Config mc{.etherbase = kEtherbase};
    mc.txTimeLimit = std::chrono::milliseconds(250);
    mc.buildBudget = std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod) / 2;
    mc.log = [](std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&) {};
    Miner m(mc, *env->chain, pool, *env->engine);
    m.start();
    // The attackers are funded first.
    for (size_t i = 0; i < funded.size(); ++i)
      ASSERT_TRUE(pool.add(engines::testing::signedTx(env->key2, i, funded[i].address(), engines::testing::ether(10))));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         pool.stats().first > 0 && std::chrono::steady_clock::now() < until;)
      (void)heads->recvFor(std::chrono::milliseconds(100));
    ASSERT_EQ(pool.stats().first, 0u);
    std::atomic<int> rounds{0};
    std::jthread feeder([&](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      for (int round = 0; !st.stop_requested(); ++round) {
        for (const auto& tx : attack.txs(round, pool)) (void)pool.add(tx);
        rounds = round + 1;
        std::unique_lock l(mu);
        cv.wait_for(l, st, std::chrono::milliseconds(200), [] { return false; });  // the attacker's pace
      }
    });
    // The attack is under way once a few rounds of it were sent.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         rounds < 3 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(rounds, 3);
    const auto tx = transfer(env->key, 0, kGwei);
    ASSERT_TRUE(pool.add(tx));
    const auto sent = std::chrono::steady_clock::now();
    bool sealed = false;
    while (!sealed) {
      auto ev = heads->recvFor(std::chrono::seconds(60));
      ASSERT_TRUE(ev) << "the transfer was not sealed";
      for (const auto& t : ev->block.transactions) sealed |= t.hash() == tx.hash();
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LE(took, 2 * kPeriod) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    feeder.request_stop();
    feeder.join();
    m.stop();
  }
}

const Address kSleeper = HexToAddress("0x00000000000000000000000000000000000000f2");

// With the default limits and a one-second period, while transactions of one to two seconds wait (at a higher
// price than anything else), the validator seals a block every period, give or take one, a transfer sent among
// them is sealed, and the follower imports every block.
TEST(Miner, TheDefaultLimitsKeepABlockPerPeriodWhileSlowTransactionsWait) {
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, kSleeper, std::make_shared<Sleeper>());
  Config mc{.etherbase = kEtherbase};
  mc.log = [](std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&) {};
  testing::ValidatorAndFollower net(1, mc);
  std::vector<PrivateKey> senders;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(engines::testing::testKey(uint8_t(150 + i)));
    ASSERT_TRUE(net.pool.add(engines::testing::signedTx(net.validator->key2, uint64_t(i), senders.back().address(),
                                                        engines::testing::ether(1))));
  }
  ASSERT_TRUE(net.waitFor([&](const auto&) { return net.pool.stats().first == 0; }));
  const size_t before = net.sealed().size();
  for (int i = 0; i < 8; ++i) {
    const int ms = 1000 + 1000 * i / 7;
    ASSERT_TRUE(net.pool.add(engines::testing::signedTx(senders[size_t(i)], 0, kSleeper, 0, 1337, kGwei * uint256(10),
                                                        100'000, Bytes{uint8_t(ms >> 8), uint8_t(ms)})));
  }
  const auto tx = transfer(net.validator->key, 0, kGwei);
  ASSERT_TRUE(net.pool.add(tx));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(net.waitFor([&](const auto& s) { return s.size() >= before + 8; }));
  const auto took = std::chrono::steady_clock::now() - began;
  // Eight blocks came in about eight periods: one a period, give or take one.
  EXPECT_LE(took, std::chrono::seconds(8 + 2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The transfer waits behind the slow ones until they are struck out; the sealer builds once per head and once
  // shortly before its time, so on a loaded machine that takes a few periods more.
  EXPECT_TRUE(net.waitFor([&](const auto& s) {
    return testing::ValidatorAndFollower::holding(s, tx.hash()).has_value() || s.size() >= before + 16;
  }));
  EXPECT_TRUE(net.holding(tx.hash())) << "the transfer was not sealed";
  net.miner->stop();
  EXPECT_EQ(net.gapsOver(2), "") << "periods without a block";
  EXPECT_TRUE(net.followerAgrees());
}

// A peer hands the validator's chain, again and again, a branch of heavy blocks stamped ahead of the clock (as
// a synchroniser would from a peer that announces it): the blocks are checked and queued, their senders are not
// recovered, and the validator seals a block every period all along; the follower imports every block.
TEST(Miner, ABranchOfHeavyFutureBlocksDoesNotHoldTheSealer) {
  Config mc{.etherbase = kEtherbase};
  mc.log = [](std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&) {};
  testing::ValidatorAndFollower net(1, mc);
  Env& v = *net.validator;
  constexpr int kBlocks = 5;
  const auto wall = int64_t(testing::PeriodFaker::wallSeconds());
  const auto branch = v.makeBlocks(v.chain->genesis(), kBlocks, [&](core::BlockGen& g) {
    g.offsetTime(g.index() == 0 ? wall + 25 - int64_t(v.chain->genesis().header.time) - 10 : 1 - 10);
    for (int i = 0; i < 900; ++i)
      (void)g.addTx(engines::testing::signedTx(v.key, g.txNonce(v.addr), v.key2.address(), uint256(1)));
  });
  // 25 to 29 s ahead (within the 30 s a block may be): their time does not come while the test runs.
  ASSERT_TRUE(v.chain->insertChain(branch));
  ASSERT_EQ(v.chain->futureBlockCount(), size_t(kBlocks));
  const size_t before = net.sealed().size();
  std::atomic<int> rounds{0};
  std::jthread peer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      EXPECT_TRUE(v.chain->insertChain(branch));
      ++rounds;
    }
  });
  ASSERT_TRUE(net.waitFor([&](const auto& s) { return s.size() >= before + 5; }));
  peer.request_stop();
  peer.join();
  net.miner->stop();
  EXPECT_GE(rounds, 5);
  EXPECT_EQ(v.chain->futureBlockCount(), size_t(kBlocks));
  EXPECT_EQ(net.gapsOver(2), "") << "periods without a block";
  EXPECT_TRUE(net.followerAgrees());
}

// The sealer builds a block again only for a change of the pool or of the head. Transfers sent to a validator
// with a one-second period one at a time (each waited for until the pending view or a block holds it, so each
// is a change of its own) cost it a build or two per block, not one each; the follower imports every block.
TEST(Miner, TransactionsSentOneByOneCostABuildOrTwoPerBlock) {
  testing::ValidatorAndFollower net(1, {.etherbase = kEtherbase});
  ASSERT_TRUE(net.waitFor([](const auto& s) { return !s.empty(); }));
  const uint64_t buildsBefore = net.miner->builds();
  const size_t blocksBefore = net.sealed().size();
  constexpr uint64_t kTxs = 60;
  std::vector<Transaction> sent;
  for (uint64_t n = 0; n < kTxs; ++n) {
    sent.push_back(transfer(net.validator->key, n, kGwei));
    ASSERT_TRUE(net.pool.add(sent.back()));
    const Hash hash = sent.back().hash();
    auto seen = [&] {
      auto v = net.miner->pendingView();
      return net.holding(hash) || (v && std::any_of(v->block.transactions.begin(), v->block.transactions.end(),
                                                    [&](const Transaction& t) { return t.hash() == hash; }));
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !seen() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(seen()) << "transaction " << n << " reached neither the pending view nor a block";
  }
  ASSERT_TRUE(net.waitFor([&](const auto& s) { return testing::ValidatorAndFollower::holding(s, sent.back().hash()).has_value(); }));
  const uint64_t builds = net.miner->builds() - buildsBefore;
  const size_t blocks = net.sealed().size() - blocksBefore;
  EXPECT_LE(builds, 3 * blocks + 2) << builds << " builds for " << blocks << " blocks";
  net.miner->stop();
  for (const auto& tx : sent) EXPECT_TRUE(net.holding(tx.hash()));
  EXPECT_TRUE(net.followerAgrees());
}

// At period 0 a client that sends a transfer and waits for its block before the next gets each one sealed,
// though the blocks' times run ahead of the clock (a second past the parent each, as an engine that seals at
// once makes them) and the sealing loop may see each new head before the head's handler runs: neither a
// block's time nor a late handler holds the next transaction back. A build or two a block.
TEST(Miner, AtPeriodZeroEachTransferAClientWaitsForIsSealed) {
  auto env = cliqueEnv();
  core::TxPool pool(core::TxPoolConfig{}, *env->chain);
  auto heads = std::make_shared<event::Chan<core::ChainHeadEvent>>(256);
  auto sub = env->chain->subscribeChainHeadEvent(heads);
  Miner m({.etherbase = kEtherbase}, *env->chain, pool, *env->engine);
  m.start();
  constexpr uint64_t kTransfers = 30;
  for (uint64_t n = 0; n < kTransfers; ++n) {
    const auto tx = transfer(env->key, n, kGwei);
    ASSERT_TRUE(pool.add(tx));
    bool sealed = false;
    while (!sealed) {
      auto ev = heads->recvFor(std::chrono::seconds(10));
      ASSERT_TRUE(ev) << "transfer " << n << " was not sealed";
      for (const auto& t : ev->block.transactions) sealed |= t.hash() == tx.hash();
    }
  }
  const uint64_t blocks = env->chain->currentBlock().number();
  EXPECT_GT(env->chain->currentBlock().header.time, testing::PeriodFaker::wallSeconds() + 10) << "the blocks' times kept to the clock";
  EXPECT_LE(m.builds(), 3 * blocks + 2) << m.builds() << " builds for " << blocks << " blocks";
  m.stop();
}

// A wake-up of the sealing loop without a change builds nothing; a transaction that comes while the block is
// being sealed builds it once more, sealed in place of the first.
TEST(Miner, AWakeWithoutAChangeBuildsNothing) {
  Env env;
  HangingEngine engine;
  core::TxPoolConfig pc;
  pc.followChain = false;
  core::TxPool pool(pc, *env.chain);
  std::mutex mu;
  std::condition_variable cv;
  int idle = 0;
  Config mc{.etherbase = kEtherbase};
  mc.onNoChange = [&] {
    std::lock_guard l(mu);
    ++idle;
    cv.notify_all();
  };
  Miner m(mc, *env.chain, pool, engine);
  // Wakes the loop (a start while it runs changes nothing) and waits until it found nothing to build.
  auto wakeWithoutChange = [&] {
    std::unique_lock l(mu);
    const int before = idle;
    l.unlock();
    m.start();
    l.lock();
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return idle > before; });
  };
  auto waitSeals = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         engine.sealedOn().size() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return engine.sealedOn().size() == n;
  };
  m.start();
  ASSERT_TRUE(waitSeals(1));
  ASSERT_TRUE(wakeWithoutChange());
  EXPECT_EQ(m.builds(), 1u);
  const auto tx = transfer(env.key, 0, kGwei);
  ASSERT_TRUE(pool.add(tx));
  ASSERT_TRUE(waitSeals(2));
  ASSERT_TRUE(wakeWithoutChange());
  EXPECT_EQ(m.builds(), 2u);
  EXPECT_EQ(engine.sealedOn().size(), 2u);
  ASSERT_EQ(m.pendingBlock()->transactions.size(), 1u);
  EXPECT_EQ(m.pendingBlock()->transactions[0].hash(), tx.hash());
  m.stop();
}

using vm::testing::Gate;
using vm::testing::GateContract;
using vm::testing::gGate;
const Address kGate = HexToAddress("0x00000000000000000000000000000000000000f3");

// A miner sealing with an engine that never finishes a seal (the head stays), without time limits, and a pool
// whose first transaction calls the gate: every build, the pending view's included, waits at the gate.
struct ViewFixture {
  Env env;
  HangingEngine engine;
  core::TxPool pool{poolConfig(), *env.chain};
  std::unique_ptr<Miner> m;
  Transaction gated = engines::testing::signedTx(env.key, 0, kGate, 0, 1337, kGwei * uint256(2), 100'000);

  static core::TxPoolConfig poolConfig() {
    core::TxPoolConfig pc;
    pc.followChain = false;
    return pc;
  }
  ViewFixture() {
    vm::registerPrecompile(vm::PrecompileSet::Istanbul, kGate, std::make_shared<GateContract>());
    gGate = std::make_shared<Gate>();
    EXPECT_TRUE(pool.add(gated));
    Config mc{.etherbase = kEtherbase};
    mc.txTimeLimit = std::chrono::milliseconds(0);
    mc.buildBudget = std::chrono::milliseconds(0);
    m = std::make_unique<Miner>(mc, *env.chain, pool, engine);
  }
  ~ViewFixture() { gGate->setOpen(); }
  // Starts sealing and waits until the sealer's build and the pending view's both wait at the gate.
  bool startAtTheGate() {
    m->start();
    return gGate->waitFor([](const Gate& g) { return g.inside == 2; }) && m->viewBuilds() == 1;
  }
  // Waits (with a deadline) for a built view that satisfies pred.
  std::shared_ptr<const PendingView> waitView(const std::function<bool(const PendingView&)>& pred) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
      auto v = m->pendingView();
      if (v && v->built && pred(*v)) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
  }
  static bool holds(const PendingView& v, const Transaction& tx) {
    return std::any_of(v.block.transactions.begin(), v.block.transactions.end(),
                       [&](const Transaction& t) { return t.hash() == tx.hash(); });
  }
};

// A build whose head moved on while it ran is not sealed: the signer would sign two blocks at one height and
// the chain would go back and forth between them. The build on the new head is.
TEST(Miner, ABuildOnAHeadThatMovedOnIsNotSealed) {
  ViewFixture f;
  ASSERT_TRUE(f.startAtTheGate());
  const Hash old = f.env.chain->currentBlock().hash();
  ASSERT_TRUE(f.env.chain->insertChain(f.env.makeBlocks(f.env.chain->genesis(), 1, {})));
  const Hash now = f.env.chain->currentBlock().hash();
  ASSERT_NE(now, old);
  gGate->setOpen();
  std::vector<Hash> parents;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until && (parents = f.engine.sealedOn(), parents.empty());)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(parents.empty()) << "nothing sealed on the new head";
  for (const auto& p : parents) EXPECT_EQ(p, now);
  f.m->stop();
}

// Readers never build the pending view, nor wait for the one being built: while the only build is held at the
// gate, a burst of concurrent readers all get the head's state with an empty block on it, and running a call on
// their own copy leaves the shared state as it was. Released, the one build becomes the view.
TEST(Miner, ReadersShareOnePendingViewAndNeverBuildIt) {
  ViewFixture f;
  EXPECT_EQ(f.m->pendingView(), nullptr);  // not sealing: the head stands for "pending"
  ASSERT_TRUE(f.startAtTheGate());
  const Hash head = f.env.chain->currentBlock().hash();
  constexpr int kReaders = 16;
  std::atomic<int> done{0}, wrong{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      auto v = f.m->pendingView();
      if (!v || v->built || v->block.header.parentHash != head || !v->block.transactions.empty() || !v->state) {
        ++wrong;
      } else {
        auto st = v->state->copy();
        st.addBalance(kEtherbase, uint256(5));
        if (st.getBalance(kEtherbase) != uint256(5)) ++wrong;
      }
      std::lock_guard l(gGate->mu);
      ++done;
      gGate->cv.notify_all();
    });
  ASSERT_TRUE(gGate->waitFor([&](const Gate&) { return done == kReaders; })) << "a reader waited for the build";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(gGate->insideNow(), 2);  // still at the gate: no reader waited for it
  EXPECT_EQ(f.m->viewBuilds(), 1u);
  EXPECT_EQ(f.m->pendingView()->state->copy().getBalance(kEtherbase), uint256(0));
  gGate->setOpen();
  auto v = f.waitView([&](const PendingView& v) { return ViewFixture::holds(v, f.gated); });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->block.header.parentHash, head);
  EXPECT_EQ(v->block.number(), 1u);
  EXPECT_EQ(f.m->viewBuilds(), 1u);
  EXPECT_EQ(f.m->pendingView(), v);  // the same snapshot for every reader
  f.m->stop();
  EXPECT_EQ(f.m->pendingView(), nullptr);
}

// The view follows the pool and the head. A burst of pool transactions that comes while a build runs gives one
// more build (two if the last events lag behind), not one each. On a new head, readers at once get a view on
// it (the empty one until the view on it is built), never the last one on the old head.
TEST(Miner, ThePendingViewFollowsThePoolAndTheHead) {
  ViewFixture f;
  ASSERT_TRUE(f.startAtTheGate());
  constexpr uint64_t kBurst = 10;
  std::vector<Transaction> burst;
  for (uint64_t n = 0; n < kBurst; ++n) {
    burst.push_back(transfer(f.env.key2, n, kGwei));
    ASSERT_TRUE(f.pool.add(burst.back()));
  }
  gGate->setOpen();
  auto v = f.waitView([&](const PendingView& v) { return v.block.transactions.size() == kBurst + 1; });
  ASSERT_TRUE(v);
  for (const auto& tx : burst) EXPECT_TRUE(ViewFixture::holds(*v, tx));
  EXPECT_GE(f.m->viewBuilds(), 2u);
  EXPECT_LE(f.m->viewBuilds(), 3u);
  EXPECT_EQ(v->state->copy().getNonce(engines::testing::addressOf(f.env.key2)), kBurst);

  // A new head (by the import rules, as a peer's block comes): readers see it at once.
  ASSERT_TRUE(f.env.chain->insertChain(f.env.makeBlocks(f.env.chain->genesis(), 1, {})));
  const Hash head = f.env.chain->currentBlock().hash();
  auto now = f.m->pendingView();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->block.header.parentHash, head);
  EXPECT_EQ(now->block.number(), 2u);
  auto next = f.waitView([&](const PendingView& v) { return v.block.header.parentHash == head; });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->block.transactions.size(), kBurst + 1);

  // One more transaction: the view takes it.
  const auto late = transfer(f.env.key2, kBurst, kGwei);
  ASSERT_TRUE(f.pool.add(late));
  ASSERT_TRUE(f.waitView([&](const PendingView& v) { return ViewFixture::holds(v, late); }));
  f.m->stop();
}

// Stopping the sealer ends the view being built (the transaction inside it too), and so does destroying the
// miner; neither waits for the transaction.
TEST(Miner, StopEndsThePendingViewBeingBuilt) {
  {
    ViewFixture f;
    ASSERT_TRUE(f.startAtTheGate());
    f.m->stop();
    EXPECT_TRUE(gGate->waitFor([](const Gate& g) { return g.inside == 0; }));
    EXPECT_FALSE(gGate->isOpen());
    EXPECT_EQ(f.m->pendingView(), nullptr);
    EXPECT_EQ(f.m->viewBuilds(), 1u);
  }
  {
    ViewFixture f;
    ASSERT_TRUE(f.startAtTheGate());
    const auto start = std::chrono::steady_clock::now();
    f.m.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the gate holds for 30
    EXPECT_EQ(gGate->insideNow(), 0);
    EXPECT_FALSE(gGate->isOpen());
  }
}

}  // namespace
}  // namespace eth::miner
