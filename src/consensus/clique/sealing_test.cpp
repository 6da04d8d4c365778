// Signers on separate chains seal blocks in turn and out of turn, vote a newcomer in and out again, and
// import each other's blocks with full verification.
#include <atomic>

#include <gtest/gtest.h>

#include "eth/accounts/keystore.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/common/testing.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/core/genesis.hpp"
#include "eth/core/tx_pool.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/miner/miner.hpp"
#include "eth/miner/testing.hpp"
#include "src/consensus/clique/clique.hpp"
#include "src/consensus/clique/test_util.hpp"

namespace vyn::consensus::clique {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One signer's node: its own database, engine, chain, pool and block assembly, all on a shared test clock.
struct Node {
  std::string name;
  eth::db::MemoryDB db;
  LogCapture logs;
  std::shared_ptr<Clique> engine;
  std::unique_ptr<eth::core::BlockChain> chain;
  std::unique_ptr<eth::core::TxPool> pool;
  std::unique_ptr<eth::miner::Miner> miner;

  Node(std::string n, const eth::core::Genesis& genesis, std::atomic<uint64_t>& clock) : name(std::move(n)) {
    EXPECT_TRUE(eth::core::setupGenesisBlock(db, &genesis).has_value());
    auto now = [&clock] { return clock.load(); };
    engine = Clique::New(*genesis.config.clique, db,
                         Options{.now = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now())); },
                                 .randN = [](uint64_t) { return uint64_t(0); },
                                 .log = logs.log()});
    engine->Authorize(addrOf(name), signerFor(name));
    auto c = eth::core::BlockChain::open(
        db, engine, {.now = now, .retryFutureBlocks = false, .log = [](auto, auto, const auto&) {}});
    EXPECT_TRUE(c.has_value()) << c.error().message;
    chain = std::move(*c);
    pool = std::make_unique<eth::core::TxPool>(eth::core::TxPoolConfig{}, *chain);
    miner = std::make_unique<eth::miner::Miner>(eth::miner::Config{.etherbase = addrOf(name), .now = now}, *chain,
                                                *pool, *engine);
  }
  ~Node() {
    miner.reset();
    pool->stop();
    chain->stop();
    engine->close();
  }
  // Assembles a block on the head and seals it; the sealed block, or the sealing error.
  Result<eth::Block> sealNext() {
    auto work = miner->buildWork();
    if (!work) return std::unexpected(work.error());
    auto results = std::make_shared<eth::consensus::SealResults>(1);
    if (auto r = engine->seal(*chain, work->block, results, {}); !r) return std::unexpected(r.error());
    auto sealed = results->recvFor(10s);
    if (!sealed) return eth::fail("nothing sealed");
    return *sealed;
  }
};

eth::core::Genesis cliqueGenesis(const std::vector<std::string>& signers) {
  eth::core::Genesis genesis;
  genesis.config = eth::params::ChainConfig::allAtGenesis(1337);
  genesis.config.clique = eth::params::CliqueConfig{1, 30000, false};
  genesis.gasLimit = 20'000'000;
  genesis.difficulty = eth::uint256(1);
  genesis.timestamp = 1'000'000;
  genesis.extraData = checkpointExtra(signers);
  return genesis;
}

// The environment of calls and estimates on a block assembled on a parent of parentTime, as the node's API
// makes it: with the other second the block may be sealed in.
eth::core::CallEnv callEnvOf(const eth::core::Genesis& genesis, const eth::Header& h, uint64_t parentTime) {
  eth::core::CallEnv env;
  env.rules = genesis.config.rules(h.number);
  env.block.number = h.number;
  env.block.timestamp = h.time;
  env.block.gasLimit = h.gasLimit;
  env.block.chainId = eth::uint256(genesis.config.chainId);
  eth::core::sealingSeconds(env, parentTime);
  return env;
}

TEST(Sealing, SignersTakeTurnsAndVoteAMemberInAndOut) {
  auto order = byAddress({"A", "B", "C"});
  auto genesis = cliqueGenesis(order);
  std::atomic<uint64_t> clock{genesis.timestamp};

  std::map<std::string, std::unique_ptr<Node>> nodes;
  for (const auto& n : {"A", "B", "C", "D"}) nodes[n] = std::make_unique<Node>(n, genesis, clock);
  auto signersAtHead = [&] {
    auto& e = *nodes["A"]->engine;
    auto head = nodes["A"]->chain->currentHeader();
    return (*e.snapshot(*nodes["A"]->chain, head.number, head.hash()))->Signers;
  };

  struct Step {
    std::string sealer;
    uint64_t difficulty;  // 0: not checked
    std::map<std::string, std::pair<std::string, bool>> propose;  // node -> (account, authorise) before sealing
  };
  const std::string d = "D";
  std::vector<Step> steps = {
      {order[1], 2, {}},                                   // 1 in turn
      {order[2], 2, {}},                                   // 2 in turn
      {order[0], 2, {}},                                   // 3 in turn
      {order[2], 1, {}},                                   // 4 out of turn
      {order[1], 1, {{order[1], {d, true}}}},              // 5 out of turn, first vote for D
      {order[0], 2, {{order[0], {d, true}}}},              // 6 in turn, second vote: D joins
      {d, 0, {}},                                          // 7 sealed by the newcomer
      {order[2], 0, {{order[2], {d, false}}}},             // 8 first vote to drop D
      {order[1], 0, {{order[1], {d, false}}}},             // 9
      {order[0], 0, {{order[0], {d, false}}}},             // 10 third vote: D leaves
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE("block " + std::to_string(i + 1) + " by " + s.sealer);
    for (const auto& [node, vote] : s.propose) nodes[node]->engine->Propose(addrOf(vote.first), vote.second);
    clock = nodes[s.sealer]->chain->currentHeader().time + 1;
    auto block = nodes[s.sealer]->sealNext();
    ASSERT_TRUE(block.has_value()) << block.error().message;
    EXPECT_EQ(nodes[s.sealer]->engine->author(block->header), addrOf(s.sealer));
    if (s.difficulty) {
      EXPECT_EQ(block->header.difficulty, eth::uint256(s.difficulty));
    }
    for (auto& [name, node] : nodes) {
      auto r = node->chain->insertChain({*block});
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message;
      EXPECT_EQ(node->chain->currentHeader().hash(), block->hash()) << name;
    }
    if (i + 1 == 6) EXPECT_TRUE(signersAtHead().contains(addrOf(d)));
  }
  auto final = signersAtHead();
  EXPECT_EQ(final, (std::set<eth::Address>{addrOf("A"), addrOf("B"), addrOf("C")}));

  // The newcomer, voted out, may no longer seal; a forged block by it is refused by the others.
  clock = nodes[d]->chain->currentHeader().time + 1;
  auto refused = nodes[d]->sealNext();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, errUnauthorizedSigner);
  Header forged = makeHeader(nodes["A"]->chain->currentHeader(), {.signer = d, .difficulty = 1});
  EXPECT_EQ(nodes["A"]->engine->verifyHeader(*nodes["A"]->chain, forged, true),
            Result<void>(std::unexpected(eth::Error(errUnauthorizedSigner))));
}

// A signer whose miner was given another etherbase builds blocks of fee-paying transfers: the fees go to the
// signer, as every importer credits them, so a follower that verifies and processes each block takes them all.
TEST(Sealing, FeesGoToTheSignerWhateverTheEtherbase) {
  auto genesis = cliqueGenesis({"A"});
  genesis.alloc[addrOf("S")].balance = eth::uint256(1) << 80;
  std::atomic<uint64_t> clock{genesis.timestamp};
  Node a("A", genesis, clock), follower("F", genesis, clock);
  a.miner->setEtherbase(addrOf("X"));
  const eth::uint256 price(1'000'000'000);
  uint64_t nonce = 0;
  for (int block = 1; block <= 3; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    for (int i = 0; i < block; ++i)
      ASSERT_TRUE(a.pool->add(eth::engines::testing::signedTx(keyFor("S"), nonce++, addrOf("R"), 1, 1337, price)));
    clock = a.chain->currentHeader().time + 1;
    auto b = a.sealNext();
    ASSERT_TRUE(b.has_value()) << b.error().message;
    ASSERT_EQ(b->transactions.size(), size_t(block));
    for (auto* n : {&a, &follower}) {
      auto in = n->chain->insertChain({*b});
      ASSERT_TRUE(in.has_value()) << n->name << ": " << in.error().message;
      ASSERT_EQ(n->chain->currentHeader().hash(), b->hash()) << n->name;
    }
  }
  auto st = follower.chain->state();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(st->getBalance(addrOf("A")), price * eth::uint256(21000 * nonce));
  EXPECT_EQ(st->getBalance(addrOf("X")), eth::uint256(0));
  EXPECT_EQ(st->getBalance(addrOf("R")), eth::uint256(nonce));
}

// Two out-of-turn blocks at one height reach two nodes in opposite orders; both settle on the same head.
TEST(Sealing, CompetingBlocksSettleOnOneHead) {
  auto order = byAddress({"A", "B", "C", "D", "E"});
  auto genesis = cliqueGenesis(order);
  std::atomic<uint64_t> clock{genesis.timestamp};
  std::map<std::string, std::unique_ptr<Node>> nodes;
  for (const auto& n : order) nodes[n] = std::make_unique<Node>(n, genesis, clock);
  for (int i = 1; i <= 2; ++i) {
    auto& sealer = *nodes[order[i]];
    clock = sealer.chain->currentHeader().time + 1;
    auto b = sealer.sealNext();
    ASSERT_TRUE(b.has_value()) << b.error().message;
    for (auto& [name, node] : nodes) ASSERT_TRUE(node->chain->insertChain({*b}).has_value()) << name;
  }
  // Block 3 is order[3]'s turn; order[1] and order[2] signed too recently; order[0] and order[4] seal out
  // of turn. At block 3, order[0] last had its turn 3 blocks ago and order[4] (3 - 4 wrapping) 0 blocks ago.
  clock = nodes[order[0]]->chain->currentHeader().time + 1;
  auto first = nodes[order[0]]->sealNext();
  auto last = nodes[order[4]]->sealNext();
  ASSERT_TRUE(first.has_value() && last.has_value());
  ASSERT_EQ(first->header.difficulty, eth::uint256(1));
  ASSERT_EQ(last->header.difficulty, eth::uint256(1));
  auto& x = *nodes[order[1]];
  auto& y = *nodes[order[2]];
  ASSERT_TRUE(x.chain->insertChain({*first}).has_value());
  ASSERT_TRUE(x.chain->insertChain({*last}).has_value());
  ASSERT_TRUE(y.chain->insertChain({*last}).has_value());
  ASSERT_TRUE(y.chain->insertChain({*first}).has_value());
  EXPECT_EQ(x.chain->currentHeader().hash(), first->hash());
  EXPECT_EQ(y.chain->currentHeader().hash(), first->hash());
  EXPECT_EQ(y.logs.field("CLIQUE: used rule 3 to resolve proposed chain", "accepted proposed"), "true");
}

// With period 0 a block may share its parent's second. A transaction that writes the block's time into a slot
// its previous call wrote costs less in the parent's second (the write changes nothing) than a second later,
// when it is actually sealed after its sender's round trip: the pending state estimates it a second past the head.
TEST(Sealing, PendingStateIsPastTheHeadsSecond) {
  auto genesis = cliqueGenesis({"A"});
  genesis.config.clique->period = 0;
  const eth::Address stamp = eth::HexToAddress("0x00000000000000000000000000000000000005ca");
  genesis.alloc[stamp].code = *eth::fromHex("4260005500");  // TIMESTAMP PUSH1 0 SSTORE STOP
  genesis.alloc[addrOf("A")].balance = eth::uint256(1) << 80;
  std::atomic<uint64_t> clock{genesis.timestamp};
  Node a("A", genesis, clock);
  const eth::PrivateKey key = keyFor("A");
  auto sealWithTx = [&](uint64_t nonce, uint64_t gas) -> eth::Receipt {
    EXPECT_TRUE(a.pool->add(eth::engines::testing::signedTx(key, nonce, stamp, 0, 1337, eth::uint256(1), gas), true));
    auto b = a.sealNext();
    EXPECT_TRUE(b.has_value()) << b.error().message;
    if (!b) return {};
    EXPECT_TRUE(a.chain->insertChain({*b}).has_value());
    auto receipts = a.chain->getReceiptsByHash(b->hash());
    EXPECT_TRUE(receipts && receipts->size() == 1);
    return receipts && !receipts->empty() ? receipts->front() : eth::Receipt{};
  };
  clock = genesis.timestamp + 1;
  ASSERT_EQ(sealWithTx(0, 100000).status, eth::kReceiptStatusSuccessful);
  const eth::Header head = a.chain->currentHeader();

  // Still the head's second: the estimate is made on the pending state.
  auto view = a.miner->pendingWork();
  ASSERT_TRUE(view.has_value()) << view.error().message;
  const eth::Header& h = view->block.header;
  EXPECT_GT(h.time, head.time);
  EXPECT_EQ(a.miner->buildWork()->block.header.time, head.time) << "a sealed block may still share the second";
  const eth::core::CallEnv env = callEnvOf(genesis, h, head.time);
  eth::core::CallArgs args{.from = addrOf("A"), .to = stamp, .gasPrice = eth::uint256(1)};
  auto gas = eth::core::estimateGas(*view->state, env, args);
  ASSERT_TRUE(gas.has_value()) << gas.error().message;

  // Sealed a second later, with exactly the estimate.
  clock = head.time + 1;
  auto r = sealWithTx(1, *gas);
  EXPECT_EQ(r.status, eth::kReceiptStatusSuccessful) << "estimate " << *gas << ", used " << r.gasUsed;
}

// A block may be sealed in its parent's second or a second later, and an estimate made on the pending state
// (a second past the head) must hold in both. Two contracts whose cost depends on it: one writes a fresh slot
// only when its block shares the second of the block that last called it, the other writes the block's time
// into a slot, a no-op within the same second. Sends with the estimate, sealed in either second in turn.
TEST(Sealing, EstimatesHoldInEitherSecond) {
  const eth::Address repeats = eth::HexToAddress("0x00000000000000000000000000000000000005cb");
  const eth::Address stamps = eth::HexToAddress("0x00000000000000000000000000000000000005ca");
  struct Case {
    const char* name;
    eth::Address at;
  };
  for (const Case& c : {Case{"costlier in the same second", repeats}, Case{"costlier a second later", stamps}}) {
    auto genesis = cliqueGenesis({"A"});
    genesis.config.clique->period = 0;
    // TIMESTAMP == SLOAD(0) ? SSTORE(NUMBER, TIMESTAMP) : SSTORE(0, TIMESTAMP)
    genesis.alloc[repeats].code = *eth::fromHex("4260005414600d5742600055005b42435500");
    genesis.alloc[stamps].code = *eth::fromHex("4260005500");  // SSTORE(0, TIMESTAMP)
    genesis.alloc[addrOf("A")].balance = eth::uint256(1) << 80;
    std::atomic<uint64_t> clock{genesis.timestamp + 1};
    Node a("A", genesis, clock);
    const eth::PrivateKey key = keyFor("A");
    int outOfGas = 0;
    for (uint64_t nonce = 0; nonce < 20; ++nonce) {
      const eth::Header head = a.chain->currentHeader();
      clock = head.time;
      auto view = a.miner->pendingWork();
      ASSERT_TRUE(view.has_value()) << view.error().message;
      const eth::Header& h = view->block.header;
      const eth::core::CallEnv env = callEnvOf(genesis, h, head.time);
      eth::core::CallArgs args{.from = addrOf("A"), .to = c.at, .gasPrice = eth::uint256(1)};
      auto gas = eth::core::estimateGas(*view->state, env, args);
      ASSERT_TRUE(gas.has_value()) << gas.error().message;

      clock = head.time + nonce % 2;  // the head's second, then the next one
      ASSERT_TRUE(a.pool->add(eth::engines::testing::signedTx(key, nonce, c.at, 0, 1337, eth::uint256(1), *gas), true));
      auto b = a.sealNext();
      ASSERT_TRUE(b.has_value()) << b.error().message;
      ASSERT_EQ(b->header.time, head.time + nonce % 2);
      ASSERT_TRUE(a.chain->insertChain({*b}).has_value());
      auto receipts = a.chain->getReceiptsByHash(b->hash());
      ASSERT_TRUE(receipts && receipts->size() == 1);
      if (receipts->front().status != eth::kReceiptStatusSuccessful) ++outOfGas;
    }
    EXPECT_EQ(outOfGas, 0) << c.name << ": sends of 20 out of gas";
  }
}

// A lone validator on the wall clock whose engine signs with a keystore account and reports each signature's
// outcome to the miner, as the node authorises it.
struct KeystoreValidator {
  eth::testing::TempDir dir{"clique-keystore-signer"};
  eth::accounts::KeyStore ks{dir.path(), 4096, 6};
  eth::accounts::Account account;
  eth::db::MemoryDB db;
  LogCapture engineLogs;
  eth::miner::testing::LogLines lines;
  std::shared_ptr<Clique> engine;
  std::unique_ptr<eth::core::BlockChain> chain;
  std::unique_ptr<eth::core::TxPool> pool;
  std::unique_ptr<eth::miner::Miner> miner;

  KeystoreValidator() {
    auto imported = ks.ImportECDSA(keyFor("A"), "pass");
    EXPECT_TRUE(imported) << imported.error().message;
    account = *imported;
    EXPECT_TRUE(ks.Unlock(account, "pass"));
    auto genesis = cliqueGenesis({"A"});
    EXPECT_TRUE(eth::core::setupGenesisBlock(db, &genesis).has_value());
    engine = Clique::New(*genesis.config.clique, db, Options{.log = engineLogs.log()});
    engine->Authorize(account.address, [this](const eth::Address& a, std::string_view mime, BytesView data) -> Result<Bytes> {
      auto sig = ks.SignData(eth::accounts::Account{a, {}}, mime, data);
      if (!sig) miner->sealerCannotSign(a, sig.error());
      else miner->sealerSigned(a);
      if (!sig) return std::unexpected(sig.error());
      return Bytes(sig->begin(), sig->end());
    });
    auto c = eth::core::BlockChain::open(db, engine, {.log = [](auto, auto, const auto&) {}});
    EXPECT_TRUE(c.has_value()) << c.error().message;
    chain = std::move(*c);
    pool = std::make_unique<eth::core::TxPool>(eth::core::TxPoolConfig{}, *chain);
    miner = std::make_unique<eth::miner::Miner>(eth::miner::Config{.etherbase = account.address, .log = lines.fn()},
                                                *chain, *pool, *engine);
  }
  ~KeystoreValidator() {
    miner.reset();
    pool->stop();
    chain->stop();
    engine->close();
  }
  uint64_t head() const { return chain->currentHeader().number; }
  // The lines logged with text in them.
  size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines.get()) n += l.find(text) != std::string::npos;
    return n;
  }
};

// A validator whose signing account cannot sign (locked, or unlocked for a time that ran out) says so once for
// the whole period (a warning with the account, the reason and how to resume), is not sealing while it lasts
// (no block, however often the block is tried again), and seals again by itself once the account is unlocked.
TEST(Sealing, ASignerThatCannotSignSaysSoOnceAndResumesOnceUnlocked) {
  KeystoreValidator v;
  const std::string paused = "Sealing paused: the signing account cannot sign";
  const std::string warning = "warn " + paused + " account=" + v.account.address.hex() + " reason=" +
                              eth::accounts::kErrLocked +
                              " resume=unlock it with personal_unlockAccount; sealing resumes by itself";
  struct Way {
    const char* name;
    std::function<void()> cut;
  };
  const Way ways[] = {
      {"the account is locked", [&] { ASSERT_TRUE(v.ks.Lock(v.account.address)); }},
      {"the account's unlock runs out", [&] { ASSERT_TRUE(v.ks.TimedUnlock(v.account, "pass", 300ms)); }},
  };
  v.miner->start();
  size_t periods = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const uint64_t before = v.head();
    ASSERT_TRUE(eth::testing::eventually([&] { return v.head() >= before + 2 && v.miner->mining(); }, 60s, 10ms))
        << "not sealing";
    way.cut();
    ASSERT_TRUE(eth::testing::eventually([&] { return !v.miner->mining(); }, 60s, 10ms)) << "still said to be sealing";
    ++periods;
    // The flag turns before its line is written: the line follows.
    EXPECT_TRUE(eth::testing::eventually([&] { return v.logged(warning) == periods; }, 60s, 10ms))
        << v.logged(warning) << " warnings";
    // The block is tried again and again: no block, no second warning.
    const uint64_t held = v.head();
    const uint64_t builds = v.miner->builds();
    ASSERT_TRUE(eth::testing::eventually([&] { return v.miner->builds() >= builds + 2; }, 60s, 10ms));
    EXPECT_EQ(v.head(), held);
    EXPECT_FALSE(v.miner->mining());
    EXPECT_EQ(v.logged(paused), periods);
    // Unlocked until locked: sealing resumes, nothing else asked.
    ASSERT_TRUE(v.ks.Unlock(v.account, "pass"));
    ASSERT_TRUE(eth::testing::eventually([&] { return v.head() > held && v.miner->mining(); }, 60s, 10ms))
        << "sealing did not resume";
    const std::string resumed = "info Sealing resumed: the signing account signs again";
    EXPECT_TRUE(eth::testing::eventually([&] { return v.logged(resumed) == periods; }, 60s, 10ms))
        << v.logged(resumed) << " lines of resuming";
  }
}

}  // namespace
}  // namespace vyn::consensus::clique
