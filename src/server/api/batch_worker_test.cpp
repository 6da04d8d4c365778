// The flush rules and the worker over the real charge queue (LevelDB) and settlement on eth/sim.
#include "src/server/api/batch_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eth/common/unit.hpp"
#include "eth/common/keccak.hpp"
#include "src/channel/testing.hpp"
#include "src/server/ctxwrite/context_writer.hpp"

namespace vyn::server::api {
namespace {

using channel::testing::kNow;
using eth::Address;
using vyn_db::ChannelDetail;

eth::PrivateKey userKey(int i) {
  eth::Bytes b(32, 0);
  b[0] = 0x42;
  b[30] = uint8_t(i >> 8);
  b[31] = uint8_t(i);
  return *eth::PrivateKey::fromBytes(b);
}

uint64_t nowMillis() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

class FlushTest : public channel::testing::ChannelEnv {
 protected:
  const Address tenant = Address(std::array<uint8_t, 20>{0x7e, 1});

  void queue(int i, const Address& c, uint64_t ts, const Address& spaceAddr, const Address& owner) {
    const auto k = userKey(i);
    ChannelDetail d;
    d.OpCode = 1;
    d.Amount = eth::BigInt(0L);
    d.To = c;
    d.Sig = chit(k, k.address(), c, d.Amount, int64_t(ts));
    ASSERT_FALSE(*ch->PutDetail(spaceAddr, owner, k.address(), ts, d));
  }

  FlushEnv env() {
    FlushEnv e;
    e.channelDB = ch;
    e.kmsTransMan = owner;
    e.defaultSpace = [this]() -> errors::Result<Address> { return space.space; };
    e.writeContext = [](const format::id::ID& s, const format::id::ID& t, const channel::BatchContexts& c) {
      return ctxwrite::WriteBatchContext({}, s, t, c);
    };
    e.mapObjToTenant = [this](const Address& c) -> errors::Result<Address> {
      if (mapFails) return std::unexpected(errors::Str("no tenant for " + c.hex()));
      return tenant;
    };
    e.settings = [this] { return settings; };
    e.lg = log.lg();
    return e;
  }
  errors::Result<void> run(std::optional<int64_t> max = std::nullopt) {
    return BatchProcessor(env(), mu, runs, max);
  }
  // A plain value transfer from tm's account, waited for.
  void transfer(trans::TransactionManager& tm, const Address& to, const eth::uint256& value, const eth::uint256& price) {
    auto r = tm.ExecWaitTrans(
        [&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
          eth::Transaction tx;
          tx.nonce = *o.nonce;
          tx.to = to;
          tx.gas = 21000;
          tx.gasPrice = price;
          tx.value = value;
          auto s = eth::bind::signTx(o, tx);
          if (!s) return s;
          if (auto ok = client()->sendTransaction(*s); !ok) return std::unexpected(ok.error());
          return *s;
        },
        false);
    ASSERT_TRUE(r) << errors::message(r.error());
  }
  // How often the chain recorded each charge, by user and time stamp.
  std::map<std::pair<Address, std::string>, int> settledOnChain() {
    eth::bind::FilterQuery q;
    q.fromBlock = 0;
    const eth::Hash request = eth::keccak256("AccessRequestV3(uint256,address,bytes32,address,uint256)");
    const eth::Hash complete = eth::keccak256("AccessCompleteV3(uint256,bool,address,bytes32,address,uint256)");
    q.topics = {{request, complete}};
    auto logs = client()->filterLogs(q);
    EXPECT_TRUE(logs);
    std::map<std::pair<Address, std::string>, int> seen;
    for (const auto& l : logs.value_or(std::vector<eth::Log>{})) {
      size_t u = l.topics[0] == request ? 3 : 4;
      auto word = [&](size_t w) { return eth::BytesView(l.data).subspan(w * 32, 32); };
      ++seen[{eth::BytesToAddress(word(u)), eth::toHex(word(u + 1))}];
    }
    return seen;
  }

  FlushSettings settings;
  bool mapFails = false;
  std::mutex mu;
  int64_t runs = 0;
};

TEST_F(FlushTest, ThresholdAndFullFlushSchedule) {
  // Nothing queued: nothing to do, also on a full-flush run.
  settings = {100000, 1, 1};
  ASSERT_TRUE(run());
  EXPECT_EQ(log.field("checked batch flush - NOTHING to do", "count"), "0");

  settings = {100000, 50, 10};
  runs = 0;
  const uint64_t base = nowMillis();
  for (int i = 0; i < 5; ++i) queue(i, space.contents[size_t(i) % 3], base + uint64_t(i), space.space, tenant);
  const size_t idleBefore = log.count("checked batch flush - NOTHING to do");
  for (int r = 1; r <= 9; ++r) ASSERT_TRUE(run());
  EXPECT_EQ(log.count("checked batch flush - NOTHING to do") - idleBefore, 9u);
  EXPECT_EQ(ch->countPrefix("CHAN"), 5u);
  auto tenth = run();
  ASSERT_TRUE(tenth) << errors::message(tenth.error());
  EXPECT_EQ(runs, 10);
  EXPECT_EQ(ch->countPrefix("CHAN"), 0u);
  EXPECT_EQ(log.field("successful BATCH FLUSH", "batch count"), "5");
}

TEST_F(FlushTest, TheRunsMaximumAndItsOverride) {
  settings = {3, 1, 10};
  const uint64_t base = nowMillis();
  for (int i = 0; i < 5; ++i) queue(i, space.contents[0], base + uint64_t(i), space.space, tenant);
  ASSERT_TRUE(run(int64_t(0)));  // an administrator's run with maximum 0 takes nothing
  EXPECT_EQ(ch->countPrefix("CHAN"), 5u);
  ASSERT_TRUE(run());
  EXPECT_EQ(ch->countPrefix("CHAN"), 2u);
  ASSERT_TRUE(run());
  EXPECT_EQ(ch->countPrefix("CHAN"), 0u);
}

TEST_F(FlushTest, OtherSpacesDoNotTakeTheDefaultSpacesShare) {
  // A space whose keys sort before the default space's: with a maximum of 2 the first two keys are its own.
  const Address early = Address(std::array<uint8_t, 20>{0x00, 0x01});
  ASSERT_LT(early, space.space);
  settings = {2, 1, 10};
  const uint64_t base = nowMillis();
  for (int i = 0; i < 3; ++i) queue(i, space.contents[0], base + uint64_t(i), early, tenant);
  for (int i = 3; i < 5; ++i) queue(i, space.contents[0], base + uint64_t(i), space.space, tenant);
  auto r = run();
  ASSERT_TRUE(r) << errors::message(r.error());
  EXPECT_EQ(ch->countPrefix("CHAN"), 3u);  // the other space's charges stay queued
  EXPECT_EQ(log.field("successful BATCH FLUSH", "batch count"), "2");
  EXPECT_GE(log.count("TEMP! skipping BATCH FLUSH for non-configured space"), 1u);
}

TEST_F(FlushTest, LegacyChargesWithoutAKnownTenantStayQueued) {
  settings = {100000, 1, 10};
  const auto legacyUser = userKey(9);
  const uint64_t ts = nowMillis();
  ChannelDetail d;
  d.OpCode = 1;
  d.Amount = eth::BigInt(0L);
  d.To = space.contents[2];
  d.Sig = chit(legacyUser, legacyUser.address(), d.To, d.Amount, int64_t(ts));
  eth::Bytes key = vyn_db::concat("CHAN", legacyUser.address().view(), legacyUser.address().view());
  for (int s = 7; s >= 0; --s) key.push_back(uint8_t(ts >> (8 * s)));
  ASSERT_TRUE(store.db->put(key, *d.encode()));
  queue(1, space.contents[0], ts + 1, space.space, tenant);

  mapFails = true;
  ASSERT_TRUE(run());
  EXPECT_TRUE(*store.db->has(key));
  EXPECT_EQ(ch->countPrefix("CHAN"), 1u);
  EXPECT_EQ(log.count("failed to map legacy cobj to tenant (max 10 warnings)"), 1u);

  // Once its tenant is known the next run settles it.
  mapFails = false;
  ASSERT_TRUE(run());
  EXPECT_FALSE(*store.db->has(key));
  EXPECT_EQ(ch->countPrefix("CHAN"), 0u);
}

TEST_F(FlushTest, AZeroFullFlushPeriodFailsTheRunAndKeepsTheCharges) {
  settings = {100000, 1, 0};
  queue(1, space.contents[0], nowMillis(), space.space, tenant);
  EXPECT_FALSE(run());
  EXPECT_EQ(ch->countPrefix("CHAN"), 1u);
  // A failing settlement keeps them too; the error is the run's.
  settings = {100000, 1, 10};
  chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    if (tx.to == space.contentFactory) return eth::fail("txpool is full");
    return {};
  };
  EXPECT_FALSE(run());  // nothing went out: the run fails and the charge waits for the next
  EXPECT_EQ(ch->countPrefix("CHAN"), 1u);
  EXPECT_EQ(ch->countPrefix("CHAX"), 0u);
}

TEST_F(FlushTest, AnAccountWithoutFundsSendsNothingAndLosesNothing) {
  settings = {100000, 1, 10};
  const uint64_t base = nowMillis();
  for (int i = 0; i < 5; ++i) queue(i, space.contents[size_t(i) % 3], base + uint64_t(i), space.space, tenant);
  // The KMS account gives away all it has but the fee of that transfer.
  auto price = client()->suggestGasPrice();
  ASSERT_TRUE(price);
  auto balance = client()->balanceAt(owner->GetAddress(), std::nullopt);
  ASSERT_TRUE(balance);
  transfer(*owner, user.address(), *balance - *price * eth::uint256(21000), *price);
  ASSERT_EQ(*client()->balanceAt(owner->GetAddress(), std::nullopt), eth::uint256(0));

  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(log.count("failed BATCH FLUSH"), 1u);
  EXPECT_EQ(log.count("successful BATCH FLUSH"), 0u);
  EXPECT_EQ(ch->countPrefix("CHAN"), 5u);
  EXPECT_EQ(ch->countPrefix("CHAX"), 0u);
  EXPECT_TRUE(ch->Settlements()->empty());
  EXPECT_TRUE(settledOnChain().empty());

  // Funded again, the next run settles every charge, each once.
  transfer(*userTm, owner->GetAddress(), eth::uint256(10) * eth::uint256(1000000000000000000ULL), *price);
  r = run();
  ASSERT_TRUE(r) << errors::message(r.error());
  EXPECT_EQ(log.count("successful BATCH FLUSH"), 1u);
  EXPECT_EQ(ch->countPrefix("CHAN"), 0u);
  EXPECT_EQ(ch->countPrefix("CHAX"), 0u);
  auto seen = settledOnChain();
  EXPECT_EQ(seen.size(), 5u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k.first.hex();
}

template <class F>
bool waitFor(F f, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

TEST(Worker, RunsEveryIntervalAndStopsBetweenRuns) {
  std::atomic<int> calls{0};
  Worker w(std::chrono::milliseconds(5), [&]() -> errors::Result<void> {
    ++calls;
    return std::unexpected(errors::Str("boom"));  // a failing action does not stop the loop
  });
  w.Start();
  ASSERT_TRUE(waitFor([&] { return calls.load() >= 3; }));
  EXPECT_TRUE(w.Shutdown(std::chrono::seconds(20)));
  const int after = calls.load();
  EXPECT_TRUE(w.Shutdown(std::chrono::seconds(1)));  // a second shutdown does nothing
  EXPECT_EQ(calls.load(), after);
}

TEST(Worker, ShutdownWaitsForTheRunInProgressUntilItsDeadline) {
  std::atomic<bool> inRun{false}, release{false};
  Worker w(std::chrono::milliseconds(1), [&]() -> errors::Result<void> {
    inRun = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  });
  w.Start();
  ASSERT_TRUE(waitFor([&] { return inRun.load(); }));
  auto r = w.Shutdown(std::chrono::milliseconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::message(r.error()), "context deadline exceeded");
  release = true;
  ASSERT_TRUE(waitFor([&] { return w.Runs() == 1; }));
}

// The administrators' flush: its asker leaves when its own time is up, the run goes on to its end on the
// worker, and a stop before it began answers it.
TEST(Worker, AnAskedRunOutlivesItsAskerAndKeepsItsOutcome) {
  std::atomic<bool> release{false};
  std::atomic<int> scheduled{0};
  Worker w(std::chrono::hours(1), [&]() -> errors::Result<void> {
    ++scheduled;
    return {};
  });
  EXPECT_EQ(errors::message(w.Ask([] { return errors::Result<void>{}; }).error()), "batch worker not running");
  w.Start();
  auto asked = w.Ask([&]() -> errors::Result<void> {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unexpected(errors::Str("settled 3 of 4"));
  });
  ASSERT_TRUE(asked);
  // A second asker while the first run goes on is told so, not queued behind it.
  auto second = w.Ask([] { return errors::Result<void>{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(errors::message(second.error()), "an earlier batch processor run goes on in the background");
  {
    // The asker's time is up (its unit aborted): it leaves without the outcome.
    auto unit = std::make_shared<eth::CallGuard>();
    eth::UnitScope scope(unit);
    std::jthread limit([unit] { unit->abort(); });
    EXPECT_FALSE((*asked)->Await(std::chrono::hours(1)).has_value());
  }
  release = true;
  auto outcome = (*asked)->Await(std::chrono::seconds(60));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(errors::message(outcome->error()), "settled 3 of 4");
  // Once it has ended the next one may be asked, and a quick one answers its asker.
  auto third = w.Ask([] { return errors::Result<void>{}; });
  ASSERT_TRUE(third);
  auto quick = (*third)->Await(std::chrono::seconds(60));
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(*quick);
  EXPECT_EQ(scheduled.load(), 0);  // asked runs are not the scheduled ones
  EXPECT_TRUE(w.Shutdown(std::chrono::seconds(20)));
  EXPECT_EQ(errors::message(w.Ask([] { return errors::Result<void>{}; }).error()), "node service stopped");
}

TEST(Worker, AStopAnswersAnAskedRunThatHadNotBegun) {
  std::atomic<bool> inRun{false}, release{false};
  Worker w(std::chrono::milliseconds(1), [&]() -> errors::Result<void> {
    inRun = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  });
  w.Start();
  ASSERT_TRUE(waitFor([&] { return inRun.load(); }));
  std::atomic<bool> ran{false};
  auto asked = w.Ask([&]() -> errors::Result<void> {
    ran = true;
    return {};
  });
  ASSERT_TRUE(asked);
  EXPECT_FALSE(w.Shutdown(std::chrono::milliseconds(1)));  // the scheduled run still goes on
  release = true;
  auto outcome = (*asked)->Await(std::chrono::seconds(60));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(errors::message(outcome->error()), "node service stopped");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vyn::server::api
