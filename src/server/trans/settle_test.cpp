#include "src/server/trans/settle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "eth/common/keccak.hpp"
#include "src/server/vyn_db/testing.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::trans {
namespace {

using eth::Address;
using tests::chainsim::SimChain;
using vyn_db::ChannelDB;

class SettleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tm = chain.Manager(0, logs.lg());
    auto s = tests::chainsim::DeployContentSpace(*tm, 2);
    ASSERT_TRUE(s) << errors::message(s.error());
    space = *s;
    chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
      if (tx.to == space.contentFactory) ++factoryTxs;
      return {};
    };
  }
  // n charges queued for the space (tenant fixed, users and time stamps distinct).
  void queue(size_t n, uint64_t ts = 1'700'000'000'000) {
    for (size_t i = 0; i < n; ++i) {
      Address user;
      user[0] = 0xbb;
      user[19] = uint8_t(i);
      user[18] = uint8_t(i >> 8);
      vyn_db::ChannelDetail d;
      d.OpCode = 1 + uint32_t(i % 2);
      d.Amount = long(i);
      d.To = space.contents[i % space.contents.size()];
      ASSERT_FALSE(*ch.PutDetail(space.space, tenant, user, ts + i, d));
    }
  }
  errors::Result<std::vector<int64_t>> settle() {
    auto recs = ch.GetBatch(100000, space.space);
    if (!recs) return std::unexpected(recs.error());
    return SettleCharges(*tm, ch, space.space, *recs, std::vector<eth::Hash>(recs->size()));
  }
  // Settled charges on the chain per (user, time stamp): each must appear once.
  std::map<std::pair<Address, eth::BigInt>, int> onChain() {
    eth::bind::FilterQuery q;
    q.fromBlock = 0;
    q.topics = {{eth::keccak256("AccessRequestV3(uint256,address,bytes32,address,uint256)"),
                 eth::keccak256("AccessCompleteV3(uint256,bool,address,bytes32,address,uint256)")}};
    std::map<std::pair<Address, eth::BigInt>, int> out;
    auto found = chain.sim->filterLogs(q);
    EXPECT_TRUE(found);
    for (auto& l : found.value_or(std::vector<eth::Log>{})) {
      size_t u = l.topics[0] == q.topics[0][0] ? 3 : 4;
      auto word = [&](size_t w) { return eth::BytesView(l.data).subspan(w * 32, 32); };
      ++out[{eth::BytesToAddress(word(u)), eth::BigInt::fromBigEndian(word(u + 1))}];
    }
    return out;
  }
  void expectEachOnce(size_t n) {
    auto seen = onChain();
    EXPECT_EQ(seen.size(), n);
    for (auto& [k, count] : seen) EXPECT_EQ(count, 1) << k.first.hex() << " " << k.second.toDecimal();
  }

  SimChain chain{4};
  tests::chainsim::MemoryLog logs;
  TransManPtr tm;
  tests::chainsim::ContentSpace space;
  vyn_db::testing::TempStore store;
  ChannelDB ch{store.db, store.lg()};
  const Address tenant = chain.keys[2].address();
  int factoryTxs = 0;
};

TEST_F(SettleTest, QueuedChargesAreSettledAndRemoved) {
  queue(250);
  auto st = settle();
  ASSERT_TRUE(st) << errors::message(st.error());
  EXPECT_EQ(*st, std::vector<int64_t>(250, BatchStatusSettled));
  EXPECT_EQ(factoryTxs, 3);
  EXPECT_EQ(ch.CountAll(), 0u);
  EXPECT_EQ(ch.countPrefix("CHAX"), 0u);
  EXPECT_TRUE(ch.Settlements()->empty());
  expectEachOnce(250);
}

TEST_F(SettleTest, AFailedWaitNeverSendsTheMinedChunksAgain) {
  queue(250);
  WaitOptions short_ = tm->GetWaitOptions();
  short_.timeout = std::chrono::milliseconds(100);
  tm->SetWaitOptions(short_);
  chain.hooks->receipt = [](const eth::Hash&) -> eth::Result<std::optional<eth::Receipt>> {
    return eth::fail("connection reset");
  };
  ASSERT_FALSE(settle());
  EXPECT_EQ(factoryTxs, 3);
  EXPECT_EQ(ch.CountAll(), 250u);
  EXPECT_EQ(ch.Settlements()->size(), 3u);

  // The next run finds the three transactions mined and applies them; nothing is sent again.
  chain.hooks->receipt = nullptr;
  auto again = settle();
  ASSERT_TRUE(again) << errors::message(again.error());
  EXPECT_EQ(factoryTxs, 3);
  EXPECT_EQ(ch.CountAll(), 0u);
  EXPECT_TRUE(ch.Settlements()->empty());
  expectEachOnce(250);
}

TEST_F(SettleTest, ChargesOfAChunkThatCannotBeSentStayQueued) {
  queue(250);
  int calls = 0;
  chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    if (tx.to == space.contentFactory && ++calls == 2) return eth::fail("txpool is full");
    return {};
  };
  // The two chunks that went are applied; the run fails with the send error, the unsent hundred (refused by the
  // node, which does not know their transaction) stay queued (not failed) and nothing of them is in flight.
  auto st = settle();
  ASSERT_FALSE(st);
  EXPECT_NE(errors::message(st.error()).find("txpool is full"), std::string::npos) << errors::message(st.error());
  EXPECT_EQ(ch.CountAll(), 100u);
  EXPECT_EQ(ch.countPrefix("CHAX"), 0u);
  EXPECT_TRUE(ch.Settlements()->empty());
  expectEachOnce(150);

  // The next run settles them, and nothing twice.
  chain.hooks->beforeSend = nullptr;
  auto again = settle();
  ASSERT_TRUE(again) << errors::message(again.error());
  EXPECT_EQ(*again, std::vector<int64_t>(100, BatchStatusSettled));
  EXPECT_EQ(ch.CountAll(), 0u);
  EXPECT_EQ(ch.countPrefix("CHAX"), 0u);
  expectEachOnce(250);
}

TEST_F(SettleTest, AChunkWhoseAnswerIsLostIsSettledOnce) {
  // The second chunk's submission fails without an error answer of the node. Taken by the chain, the manager
  // finds it there and the run settles everything. Never taken, the chunk stays queued and in the journal; the
  // next run settles its charges (the same signed transaction again, or a new batch once its nonce is used by
  // another): every charge once, the journal empty.
  struct Case {
    const char* name;
    bool taken;
    const char* firstRun;  // "" when it settles everything
  } cases[] = {
      {"taken by the chain", true, ""},
      {"never reached the chain", false, "charges in doubt"},
  };
  uint64_t ts = 1'700'000'000'000;
  size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue(250, ts);
    ts += 1'000'000;
    total += 250;
    int calls = 0;
    const auto second = [&](const eth::Transaction& tx) { return tx.to == space.contentFactory && ++calls == 2; };
    if (c.taken) {
      chain.hooks->loseAnswer = second;
    } else {
      chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
        if (!second(tx)) return {};
        // A time-out before anything of the request was written.
        eth::Error e(eth::ErrorKind::Timeout, "i/o timeout");
        e.delivery = eth::Delivery::NotSent;
        return std::unexpected(e);
      };
    }
    auto st = settle();
    chain.hooks->loseAnswer = nullptr;
    chain.hooks->beforeSend = nullptr;
    if (*c.firstRun == 0) {
      ASSERT_TRUE(st) << errors::message(st.error());
      EXPECT_EQ(*st, std::vector<int64_t>(250, BatchStatusSettled));
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(errors::message(st.error()).find(c.firstRun), std::string::npos) << errors::message(st.error());
      EXPECT_EQ(ch.CountAll(), 100u);
      EXPECT_EQ(ch.Settlements()->size(), 1u);
      auto again = settle();
      ASSERT_TRUE(again) << errors::message(again.error());
    }
    EXPECT_EQ(ch.CountAll(), 0u);
    EXPECT_EQ(ch.countPrefix("CHAX"), 0u);
    EXPECT_TRUE(ch.Settlements()->empty());
    expectEachOnce(total);
  }
}

TEST_F(SettleTest, AStoppedManagerEndsRecoveryAndKeepsTheJournal) {
  queue(150);
  chain.hooks->swallow = [&](const eth::Transaction& tx) { return tx.to == space.contentFactory; };
  ASSERT_FALSE(settle());  // both transactions lost: their journal entries stay
  ASSERT_EQ(ch.Settlements()->size(), 2u);
  chain.hooks->swallow = nullptr;
  // Recovery waits for the entries (resubmitted, never mined: the sends are held back) until the stop.
  chain.hooks->beforeSend = [](const eth::Transaction&) -> eth::Result<void> { return eth::fail("pool busy"); };
  WaitOptions w = tm->GetWaitOptions();
  w.timeout = std::chrono::minutes(10);
  tm->SetWaitOptions(w);
  std::jthread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logs.count("settlement transaction could not be submitted again") == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tm->Stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto rep = RecoverSettlements(*tm, ch);
  ASSERT_FALSE(rep);
  EXPECT_TRUE(errors::Is(rep.error(), errors::K::Cancelled)) << errors::message(rep.error());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(ch.Settlements()->size(), 2u);
  EXPECT_EQ(ch.CountAll(), 150u);
  // A stopped manager sends nothing more.
  EXPECT_FALSE(settle());
  EXPECT_EQ(ch.CountAll(), 150u);
}

TEST_F(SettleTest, LostTransactionsAreSubmittedAgain) {
  queue(150);
  chain.hooks->swallow = [&](const eth::Transaction& tx) { return tx.to == space.contentFactory; };
  ASSERT_FALSE(settle());  // the waits end: the node lost both transactions
  EXPECT_EQ(ch.CountAll(), 150u);
  EXPECT_EQ(ch.Settlements()->size(), 2u);
  chain.hooks->swallow = nullptr;

  auto rep = RecoverSettlements(*tm, ch);
  ASSERT_TRUE(rep) << errors::message(rep.error());
  EXPECT_EQ(rep->resubmitted, 2u);
  EXPECT_EQ(ch.CountAll(), 0u);
  expectEachOnce(150);
}

TEST_F(SettleTest, ReplacedTransactionsLeaveTheirChargesQueued) {
  queue(10);
  chain.hooks->swallow = [&](const eth::Transaction& tx) { return tx.to == space.contentFactory; };
  ASSERT_FALSE(settle());
  chain.hooks->swallow = nullptr;
  // Another transaction of the account takes the lost one's nonce.
  auto used = tm->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
        eth::Transaction tx;
        tx.nonce = *o.nonce;
        tx.to = tenant;
        tx.gas = 21000;
        tx.gasPrice = eth::uint256(1);
        auto s = eth::bind::signTx(o, tx);
        if (!s) return s;
        auto c = chain.Maker()();
        if (auto ok = (*c)->sendTransaction(*s); !ok) return std::unexpected(ok.error());
        return *s;
      },
      false);
  ASSERT_TRUE(used);

  auto st = settle();
  ASSERT_TRUE(st) << errors::message(st.error());
  EXPECT_EQ(*st, std::vector<int64_t>(10, BatchStatusSettled));
  EXPECT_EQ(logs.count("settlement transaction was replaced - its charges stay queued"), 1u);
  EXPECT_EQ(ch.CountAll(), 0u);
  expectEachOnce(10);
}

TEST_F(SettleTest, ChargesTheChainRefusedAreKeptAsFailed) {
  queue(4);
  // A charge of an operation the factory does not know is skipped.
  vyn_db::ChannelDetail d;
  d.OpCode = 7;
  d.To = space.contents[0];
  ASSERT_FALSE(*ch.PutDetail(space.space, tenant, tenant, 5, d));
  auto st = settle();
  ASSERT_TRUE(st) << errors::message(st.error());
  EXPECT_EQ(std::count(st->begin(), st->end(), BatchStatusFailed), 1);
  EXPECT_EQ(ch.CountAll(), 0u);
  ASSERT_EQ(ch.countPrefix("CHAX"), 1u);
  auto failed = store.db->get(ChannelDB::makeChannelKey("CHAX", space.space, tenant, tenant, 5));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ(vyn_db::decodeDetailsCompat(**failed)->Status, eth::BigInt(1000));
}

}  // namespace
}  // namespace vyn::server::trans
