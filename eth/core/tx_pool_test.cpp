#include "eth/core/tx_pool.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "eth/common/test_fixtures.hpp"
#include "eth/engines/test_env.hpp"

namespace eth::core {
namespace {

using engines::testing::Env;
using engines::testing::signedTx;

const uint256 kGwei(1000000000);
const Address kTo = HexToAddress("0x00000000000000000000000000000000000000d0");

Transaction tx(const PrivateKey& key, uint64_t nonce, uint256 price = kGwei, uint64_t gas = 21000, uint64_t chainId = 1337) {
  return signedTx(key, nonce, kTo, 1, chainId, price, gas);
}

std::vector<uint64_t> nonces(const std::map<Address, std::vector<Transaction>>& m, const Address& a) {
  std::vector<uint64_t> out;
  if (auto it = m.find(a); it != m.end())
    for (const auto& t : it->second) out.push_back(t.nonce);
  return out;
}

TEST(TxPool, AdmissionReplacementPromotionAndLimits) {
  Env env;
  TxPoolConfig cfg;
  cfg.priceLimit = kGwei;
  cfg.accountSlots = 2;
  cfg.globalSlots = 4;
  cfg.accountQueue = 2;
  cfg.globalQueue = 3;
  cfg.followChain = false;
  TxPool pool(cfg, *env.chain);
  const PrivateKey a = env.key, b = env.key2, poor = engines::testing::testKey(9);
  const Address addrA = env.addr, addrB = engines::testing::addressOf(b);

  struct Step {
    const char* name;
    Transaction tx;
    std::string error;  // empty: accepted
    std::vector<uint64_t> pendingA, queuedA, pendingB;
  };
  const uint256 bumpTooSmall = kGwei * uint256(105) / uint256(100);
  const uint256 bumped = kGwei * uint256(110) / uint256(100);
  const std::vector<Step> steps = {
      {"first", tx(a, 0), "", {0}, {}, {}},
      {"again", tx(a, 0), "already known", {0}, {}, {}},
      {"bump below 10%", tx(a, 0, bumpTooSmall), "replacement transaction underpriced", {0}, {}, {}},
      {"bump of 10%", tx(a, 0, bumped), "", {0}, {}, {}},
      {"gap", tx(a, 2), "", {0}, {2}, {}},
      {"queued duplicate", tx(a, 2, kGwei), "already known", {0}, {2}, {}},
      {"gap closes", tx(a, 1), "", {0, 1, 2}, {}, {}},
      {"below the floor", tx(a, 3, kGwei / uint256(2)), "transaction underpriced", {0, 1, 2}, {}, {}},
      {"above block gas limit", tx(a, 3, kGwei, 30'000'000), "exceeds block gas limit", {0, 1, 2}, {}, {}},
      {"intrinsic gas", tx(a, 3, kGwei, 20'000), "intrinsic gas too low", {0, 1, 2}, {}, {}},
      {"no funds", tx(poor, 0), "insufficient funds for gas * price + value", {0, 1, 2}, {}, {}},
      {"other chain", tx(a, 3, kGwei, 21000, 1), "invalid sender", {0, 1, 2}, {}, {}},
      {"queue 1", tx(a, 10), "", {0, 1, 2}, {10}, {}},
      {"queue 2", tx(a, 11), "", {0, 1, 2}, {10, 11}, {}},
      {"queue over the account limit", tx(a, 12), "txpool is full", {0, 1, 2}, {10, 11}, {}},
      // B's second pending transaction puts the pool over 4 pending: A (over its 2 slots) gives up nonce 2.
      {"B first", tx(b, 0), "", {0, 1, 2}, {10, 11}, {0}},
      {"B second", tx(b, 1), "", {0, 1}, {10, 11}, {0, 1}},
      // 6 held; one more queued fills the pool (7).
      {"fill", tx(b, 5), "", {0, 1}, {10, 11}, {0, 1}},
      {"full: not cheaper than the cheapest", tx(b, 6), "transaction underpriced", {0, 1}, {10, 11}, {0, 1}},
  };
  for (const auto& s : steps) {
    auto r = pool.add(s.tx);
    if (s.error.empty())
      EXPECT_TRUE(r) << s.name << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message, s.error) << s.name;
    auto pend = pool.pending();
    auto q = pool.queued();
    EXPECT_EQ(nonces(pend, addrA), s.pendingA) << s.name;
    EXPECT_EQ(nonces(q, addrA), s.queuedA) << s.name;
    EXPECT_EQ(nonces(pend, addrB), s.pendingB) << s.name;
  }
  EXPECT_EQ(pool.nonce(addrA), 2u);
  EXPECT_TRUE(pool.has(tx(a, 0, bumped).hash()));
  EXPECT_FALSE(pool.has(tx(a, 0).hash()));

  // A pricier transaction evicts the cheapest one of a full pool.
  ASSERT_TRUE(pool.add(tx(b, 6, kGwei * uint256(3))));
  EXPECT_TRUE(pool.has(tx(b, 6, kGwei * uint256(3)).hash()));
  // Local transactions skip the floor, but a full pool holds them to its limits as any other.
  auto local = pool.add(tx(a, 2, uint256(1)), true);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "transaction underpriced");
}

TEST(TxPool, InclusionRemovesAndNoncesMoveOn) {
  Env env;
  TxPoolConfig cfg;
  cfg.followChain = false;
  TxPool pool(cfg, *env.chain);
  for (uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(pool.add(tx(env.key, n)));
  auto ch = std::make_shared<event::Chan<NewTxsEvent>>(10);
  auto sub = pool.subscribeNewTxsEvent(ch);
  auto blocks = env.makeBlocks(env.chain->genesis(), 1, [&](BlockGen& g) {
    ASSERT_TRUE(g.addTx(tx(env.key, 0)));
    ASSERT_TRUE(g.addTx(tx(env.key, 1)));
  });
  ASSERT_TRUE(env.chain->insertChain(blocks));
  pool.reset(env.chain->genesis().header, blocks[0].header);
  EXPECT_EQ(nonces(pool.pending(), env.addr), std::vector<uint64_t>{2});
  auto r = pool.add(tx(env.key, 1, kGwei * uint256(2)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nonce too low");
  ASSERT_TRUE(pool.add(tx(env.key, 3)));
  auto ev = ch->tryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->txs.size(), 1u);
  EXPECT_EQ(ev->txs[0].nonce, 3u);
}

// Local transactions outlive the process: a new pool over the same journal has them back, less those a block
// took meanwhile; a record cut short at the end is left out.
TEST(TxPool, JournalBringsLocalTransactionsBack) {
  eth::testing::TempDir dir("txjournal");
  Env env;
  TxPoolConfig cfg;
  cfg.followChain = false;
  cfg.journal = dir.path() / "transactions.rlp";
  {
    TxPool pool(cfg, *env.chain);
    for (uint64_t n : {0, 1, 2, 4}) ASSERT_TRUE(pool.add(tx(env.key, n), true));
    ASSERT_TRUE(pool.add(tx(env.key2, 0)));  // remote: not journaled
  }  // as if the process had died: nothing is written at the end
  {
    std::ofstream torn(cfg.journal, std::ios::app | std::ios::binary);
    torn << '\xf8' << '\x6b' << "cut";
  }
  auto blocks = env.makeBlocks(env.chain->genesis(), 1, [&](BlockGen& g) { ASSERT_TRUE(g.addTx(tx(env.key, 0))); });
  ASSERT_TRUE(env.chain->insertChain(blocks));
  TxPool pool(cfg, *env.chain);
  EXPECT_EQ(nonces(pool.pending(), env.addr), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(nonces(pool.queued(), env.addr), std::vector<uint64_t>{4});
  EXPECT_TRUE(pool.pending().count(engines::testing::addressOf(env.key2)) == 0);
  // The journal now holds exactly what the pool holds.
  auto again = TxJournal(cfg.journal).load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
}

// A dropped transaction's sender's later ones wait for the gap, or leave with it (from the pending and the
// queued lists and from the journal, not refused); its earlier ones and other senders' stay. Only the dropped
// one is refused, with the reason given.
TEST(TxPool, ADroppedTransactionsLaterOnesWaitOrLeaveWithIt) {
  struct Case {
    bool withLater;
    std::vector<uint64_t> pending, queued;  // of the sender after nonce 1 is dropped
    std::vector<uint64_t> removed;          // what the drop names, in order
  };
  for (const auto& c : std::vector<Case>{{false, {0}, {2, 4}, {1}}, {true, {0}, {}, {1, 2, 4}}}) {
    SCOPED_TRACE(c.withLater);
    eth::testing::TempDir dir("txdrop");
    Env env;
    TxPoolConfig cfg;
    cfg.followChain = false;
    cfg.journal = dir.path() / "transactions.rlp";
    TxPool pool(cfg, *env.chain);
    for (uint64_t n : {0, 1, 2, 4}) ASSERT_TRUE(pool.add(tx(env.key, n), true));
    ASSERT_TRUE(pool.add(tx(env.key2, 0), true));
    const auto removed = pool.drop(tx(env.key, 1).hash(), "refused for a reason", c.withLater);
    std::vector<uint64_t> removedNonces;
    for (const auto& r : removed) {
      EXPECT_EQ(r.from, env.addr);
      EXPECT_EQ(r.hash, tx(env.key, r.nonce).hash());
      removedNonces.push_back(r.nonce);
    }
    EXPECT_EQ(removedNonces, c.removed);
    EXPECT_EQ(nonces(pool.pending(), env.addr), c.pending);
    EXPECT_EQ(nonces(pool.queued(), env.addr), c.queued);
    EXPECT_EQ(nonces(pool.pending(), engines::testing::addressOf(env.key2)), std::vector<uint64_t>{0});
    auto journaled = TxJournal(cfg.journal).load();
    ASSERT_TRUE(journaled);
    EXPECT_EQ(journaled->size(), c.pending.size() + c.queued.size() + 1);
    auto refused = pool.add(tx(env.key, 1), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "refused for a reason");
    if (c.withLater) {
      EXPECT_TRUE(pool.add(tx(env.key, 2), true));  // may be sent again
    }
  }
}

// Transactions of the node's clients (local: journaled, exempt from the price floor) are held to the limits
// as remote ones are; only the senders the node marks exempt (its keystore) keep more than their share of
// pending slots. What cannot run yet is bounded for every sender, in count and in bytes.
TEST(TxPool, ClientTransactionsAreHeldToTheLimits) {
  for (bool exemptA : {false, true}) {
    SCOPED_TRACE(exemptA ? "A exempt" : "A a client");
    Env env;
    TxPoolConfig cfg;
    cfg.accountSlots = 1;
    cfg.globalSlots = 2;
    cfg.accountQueue = 2;
    cfg.globalQueue = 8;
    cfg.followChain = false;
    const Address addrA = env.addr, addrB = engines::testing::addressOf(env.key2);
    if (exemptA) cfg.exempt = [&](const Address& a) { return a == addrA; };
    TxPool pool(cfg, *env.chain);
    // Over the slots, an account's transaction past its share is refused at once ("txpool is full").
    for (uint64_t n = 0; n < 4; ++n) {
      auto r = pool.add(tx(env.key, n), true);
      EXPECT_EQ(r ? "" : r.error().message, exemptA || n != 2 ? "" : "txpool is full") << n;  // 3 waits in the queue
    }
    for (uint64_t n = 0; n < 2; ++n) (void)pool.add(tx(env.key2, n), true);
    EXPECT_EQ(nonces(pool.pending(), addrA).size(), exemptA ? 4u : 1u);
    EXPECT_EQ(nonces(pool.pending(), addrB).size(), 1u);
    // Gapped ones: at most accountQueue per sender, exempt or not.
    for (uint64_t n = 10; n < 15; ++n) (void)pool.add(tx(env.key, n), true);
    EXPECT_EQ(nonces(pool.queued(), addrA).size(), 2u);
  }
}

// Each transaction's signature is recovered once on its way in, whether the pool asks the exemption (the node's
// keystore) or not, and the sender recovered for the exemption is the one the entry keeps.
TEST(TxPool, SenderRecoveredOncePerTransaction) {
  struct Case {
    const char* name;
    bool exemptConfigured, local, batch;
  };
  const Case cases[] = {
      {"local, exemption asked", true, true, false},
      {"local, no exemption", false, true, false},
      {"remote", true, false, false},
      {"remote batch", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    TxPoolConfig cfg;
    cfg.followChain = false;
    std::vector<Address> asked;
    if (c.exemptConfigured) cfg.exempt = [&](const Address& a) {
      asked.push_back(a);
      return a == env.addr;
    };
    TxPool pool(cfg, *env.chain);
    std::vector<Transaction> txs;
    for (uint64_t n = 0; n < 20; ++n) txs.push_back(tx(n % 2 ? env.key2 : env.key, n / 2));
    const PrivateKey poor = engines::testing::testKey(9);
    txs.push_back(tx(poor, 0));  // refused (no funds) after its sender was recovered, once too
    const uint64_t before = senderRecoveries();
    std::vector<Result<void>> results;
    if (c.batch) {
      results = pool.addRemotes(txs);
    } else {
      for (const auto& t : txs) results.push_back(pool.add(t, c.local));
    }
    EXPECT_EQ(senderRecoveries() - before, txs.size());
    // A held transaction is found with the sender recovered when it came in.
    for (size_t i = 0; i + 1 < txs.size(); ++i) {
      auto held = pool.find(txs[i].hash());
      ASSERT_TRUE(held) << i;
      EXPECT_EQ(held->from, i % 2 ? engines::testing::addressOf(env.key2) : env.addr) << i;
    }
    EXPECT_FALSE(pool.find(txs.back().hash()));
    EXPECT_EQ(senderRecoveries() - before, txs.size());
    for (size_t i = 0; i + 1 < txs.size(); ++i) EXPECT_TRUE(results[i]) << i << ": " << results[i].error().message;
    EXPECT_EQ(results.back() ? "" : results.back().error().message, "insufficient funds for gas * price + value");
    EXPECT_EQ(nonces(pool.pending(), env.addr).size(), 10u);
    EXPECT_EQ(nonces(pool.pending(), engines::testing::addressOf(env.key2)).size(), 10u);
    ASSERT_EQ(asked.size(), c.local && c.exemptConfigured ? txs.size() : 0u);
    for (size_t i = 0; i < asked.size(); ++i)
      EXPECT_EQ(asked[i], i == 20 ? poor.address() : i % 2 ? engines::testing::addressOf(env.key2) : env.addr) << i;
  }
}

TEST(TxPool, QueuedBytesAreBounded) {
  Env env;
  TxPoolConfig cfg;
  cfg.followChain = false;
  cfg.globalQueueBytes = 2500;
  TxPool pool(cfg, *env.chain);
  // Unfunded senders at gas price 0 (below the floor: local ones skip it), each with a gap and a kilobyte of
  // data.
  for (uint8_t i = 0; i < 5; ++i) {
    auto r = pool.add(signedTx(engines::testing::testKey(uint8_t(20 + i)), 1, kTo, 0, 1337, uint256(0), 100'000,
                               Bytes(1000, 0xab)),
                      true);
    EXPECT_TRUE(r || r.error().message == "txpool is full") << r.error().message;
  }
  EXPECT_EQ(pool.stats().second, 2u);
}

// Senders paying nothing (unfunded, gas price 0, each after a gap) fill the queue to its bound: past it they are
// refused, and the queued transactions of an account that pays are never pushed out by them, whichever bound
// (count or bytes) is reached.
TEST(TxPool, FreeSendersNeverPushOutPayingOnes) {
  for (bool byBytes : {false, true}) {
    SCOPED_TRACE(byBytes ? "bytes bound" : "count bound");
    Env env;
    TxPoolConfig cfg;
    cfg.followChain = false;
    if (byBytes)
      cfg.globalQueueBytes = 5 * 1200;
    else
      cfg.globalQueue = 5;
    TxPool pool(cfg, *env.chain);
    auto sized = [](const PrivateKey& k, uint64_t nonce, uint256 price) {
      return signedTx(k, nonce, kTo, 0, 1337, price, 100'000, Bytes(1000, 0xab));
    };
    for (uint64_t n = 10; n < 13; ++n) ASSERT_TRUE(pool.add(sized(env.key, n, kGwei), true));
    size_t taken = 0, refused = 0;
    for (uint8_t i = 0; i < 20; ++i) {
      auto r = pool.add(sized(engines::testing::testKey(uint8_t(40 + i)), 1, uint256(0)), true);
      if (r) {
        ++taken;
      } else {
        EXPECT_EQ(r.error().message, "txpool is full");
        ++refused;
      }
    }
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(refused, 18u);
    EXPECT_EQ(nonces(pool.queued(), env.addr), (std::vector<uint64_t>{10, 11, 12}));
    EXPECT_EQ(pool.stats().second, 5u);
  }
}

// A journal far larger than the pool may hold (a client's gapped transactions) loads within its limits, and is
// rewritten with what the pool kept.
TEST(TxPool, AnOversizedJournalLoadsWithinTheLimits) {
  eth::testing::TempDir dir("txjournal");
  Env env;
  TxPoolConfig cfg;
  cfg.followChain = false;
  cfg.accountQueue = 8;
  cfg.journal = dir.path() / "transactions.rlp";
  {
    TxJournal j(cfg.journal);
    std::vector<Transaction> txs;
    for (uint64_t n = 1; n <= 3000; ++n) txs.push_back(tx(env.key, n));
    ASSERT_TRUE(j.rotate(txs));
  }
  TxPool pool(cfg, *env.chain);
  EXPECT_EQ(pool.stats().second, 8u);
  auto again = TxJournal(cfg.journal).load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 8u);
}

// A two-block branch with transfers and logs loses to a longer one: its logs come back removed and its
// transactions return to the pool, which follows the chain by itself.
TEST(TxPool, ReorganisationReinjectsTransactionsAndRemovesLogs) {
  Env env;
  TxPool pool(TxPoolConfig{}, *env.chain);
  auto removedCh = std::make_shared<event::Chan<RemovedLogsEvent>>(10);
  auto sub = env.chain->subscribeRemovedLogsEvent(removedCh);
  auto common = env.makeBlocks(env.chain->genesis(), 1, {});
  std::vector<Transaction> sent;
  auto branchA = env.makeBlocks(common[0], 2, [&](BlockGen& g) {
    sent.push_back(tx(env.key, g.txNonce(env.addr)));
    ASSERT_TRUE(g.addTx(sent.back()));
    sent.push_back(engines::testing::logTx(env.key, g.txNonce(env.addr)));
    ASSERT_TRUE(g.addTx(sent.back()));
  });
  auto branchB = env.makeBlocks(common[0], 3, [](BlockGen& g) { g.setExtra({0xbb}); });
  ASSERT_TRUE(env.chain->insertChain(common));
  ASSERT_TRUE(env.chain->insertChain(branchA));
  ASSERT_TRUE(env.chain->insertChain(branchB));
  ASSERT_EQ(env.chain->currentBlock().hash(), branchB.back().hash());

  auto removed = removedCh->recvFor(std::chrono::seconds(5));
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->logs.size(), 2u);
  for (const auto& l : removed->logs) {
    EXPECT_TRUE(l.removed);
    EXPECT_EQ(l.topics, std::vector<Hash>{engines::testing::kLogTopic});
  }

  std::vector<uint64_t> want = {0, 1, 2, 3};
  for (int i = 0; i < 500 && nonces(pool.pending(), env.addr) != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto pend = pool.pending();
  ASSERT_EQ(nonces(pend, env.addr), want);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(pend[env.addr][i].hash(), sent[i].hash());
}

}  // namespace
}  // namespace eth::core
