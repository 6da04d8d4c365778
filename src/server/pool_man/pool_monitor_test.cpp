/*
 * Checks the stuck-account rule first on bare sample stacks, then through a monitor whose alerts
 * go to a test HTTP receiver and whose log lines are kept in memory. Most monitor tests call
 * CheckPool directly, so ten samples pass without waiting for the interval, and then compare the
 * requests received, the log counts and Alerted. The tests of Run put it on a second thread where
 * it has to be stopped from outside, and join that thread before the objects it uses go out of
 * scope.
 */
#include "src/server/pool_man/pool_monitor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/chainsim/memory_log.hpp"
#include "tests/fakes/alert_receiver.hpp"

namespace vyn::server::pool_man {
namespace {

using namespace std::chrono_literals;

eth::Address addr(uint8_t b) {
  eth::Address a;
  a[19] = b;
  return a;
}

// n pending transactions of consecutive nonces from `first`, or with the given nonces.
std::vector<eth::Transaction> txs(size_t n, uint64_t first = 0) {
  // With n = 0 the list is empty, while the nonces otherwise run without gaps: txs(3) gives 0, 1,
  // 2.
  std::vector<eth::Transaction> out(n);
  for (size_t i = 0; i < n; ++i) out[i].nonce = first + i;
  return out;
}

// Builds one pool reading from {account byte, count} pairs. Nonces start at 0 for each account, so
// these readings never contain a gap; if an account is listed twice, the later count replaces the
// earlier one.
PendingTransactions sample(std::initializer_list<std::pair<uint8_t, size_t>> counts) {
  PendingTransactions p;
  for (auto [a, n] : counts) p[addr(a)] = txs(n);
  return p;
}

TEST(PoolMonitor, StuckAccountsNeedTenSamplesWithCountsThatNeverFall) {
  struct Case {
    const char* name;
    std::vector<size_t> counts;  // the account's pending count per sample (0: absent from the sample)
    bool stuck;
  };
  // The "one fall" row drops from 5 to 4 at its fifth sample yet ends at 6, above its start of 3,
  // so comparing only the first and last samples would wrongly report it.
  const Case cases[] = {
      {"the same count ten times", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, true},
      {"rising counts", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
      {"one fall", {3, 4, 5, 5, 4, 5, 6, 6, 6, 6}, false},
      {"absent from one sample", {3, 3, 3, 3, 0, 3, 3, 3, 3, 3}, false},
      {"nine samples", {3, 3, 3, 3, 3, 3, 3, 3, 3}, false},
  };
  for (const auto& c : cases) {
    stateStack ss;
    for (size_t n : c.counts) {
      // A second account keeps every sample non-empty.
      PendingTransactions p = sample({{9, 1 + ss.size() % 2}});
      // A count of 0 leaves the account out of the map altogether instead of entering it with an
      // empty list.
      if (n) p[addr(1)] = txs(n);
      ss.push(makePoolState(p));
    }
    auto stuck = ss.checkPending();
    bool found = std::find(stuck.begin(), stuck.end(), addr(1).hex()) != stuck.end();
    EXPECT_EQ(found, c.stuck) << c.name;
    // Account 9 is present in every sample, but its count alternates 1, 2, 1, 2 and so first falls
    // at the third sample. Presence alone must not make an account stuck.
    EXPECT_TRUE(std::find(stuck.begin(), stuck.end(), addr(9).hex()) == stuck.end()) << c.name;
  }
}

TEST(PoolMonitor, SampleCountsPendingAndNonceGaps) {
  PendingTransactions p;
  p[addr(1)] = txs(3);
  p[addr(2)] = {eth::Transaction{.nonce = 4}, eth::Transaction{.nonce = 6}, eth::Transaction{.nonce = 9}};
  auto s = makePoolState(p);
  EXPECT_EQ(s.cntPending, 6u);
  EXPECT_EQ(s.pendingAccounts.at(addr(2)), 3u);
  EXPECT_FALSE(s.noncedAccounts.contains(addr(1)));
  // The nonces 4, 6, 9 have two gaps, 4 to 6 and 6 to 9. Gaps are counted, not missing nonces,
  // which would be three (5, 7 and 8).
  EXPECT_EQ(s.noncedAccounts.at(addr(2)), 2u);
}

struct MonitorFixture : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(rx.Start()); }
  std::shared_ptr<PoolMonitor> make(const std::string& url, const std::string& prefix = "node7") {
    // The interval matters only to Run; checks made through feed follow each other without a
    // pause.
    auto m = MakePoolMonitor(url, prefix, PoolMonitor::Options{.interval = 10ms, .alertTimeLimit = 5s, .lg = mlog.lg()});
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  // Feeds the same reading several times. A failed assertion here leaves only this helper, and the
  // calling test goes on.
  void feed(PoolMonitor& m, int times, const PendingTransactions& p) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(m.CheckPool(p));
  }
  tests::fakes::AlertReceiver rx;
  tests::chainsim::MemoryLog mlog;
};

TEST_F(MonitorFixture, OneAlertPerEpisodeAsJsonPut) {
  auto m = make(rx.Url());
  PendingTransactions p;
  // Nonces 0 and 2 leave a gap, which the log check for non-contiguous nonces below relies on.
  p[addr(1)] = {eth::Transaction{.nonce = 0}, eth::Transaction{.nonce = 2}};
  // Nine samples are one short of a full stack, so neither an alert nor a warning may appear yet.
  feed(*m, 9, p);
  EXPECT_TRUE(rx.Received().empty());
  EXPECT_EQ(mlog.count("POOL MONITOR: found one or more likely 'stuck' accounts"), 0u);

  feed(*m, 1, p);
  ASSERT_EQ(rx.Received().size(), 1u);
  auto a = rx.Received()[0];
  EXPECT_EQ(a.method, "PUT");
  EXPECT_EQ(a.path, "/alert");
  EXPECT_EQ(a.contentType, "application/json");
  auto body = nlohmann::json::parse(a.body);  // strict JSON
  EXPECT_EQ(body, (nlohmann::json{{"text", "node7: found one or more (likely) STUCK ACCOUNT(s): " + addr(1).hex()}}));
  EXPECT_TRUE(m->Alerted());
  // One entry after ten checks: the gap was there from the first sample, but it is logged only
  // once stuck accounts are found.
  EXPECT_EQ(mlog.count("POOL MONITOR: found accounts with non-contiguous nonces"), 1u);

  // The episode goes on: warnings, no further alert.
  feed(*m, 3, p);
  EXPECT_EQ(rx.Received().size(), 1u);
  // One warning from the tenth check plus three from the checks after it.
  EXPECT_EQ(mlog.count("POOL MONITOR: found one or more likely 'stuck' accounts"), 4u);

  // An empty pool ends the episode and drops the samples; a new episode alerts again after ten samples.
  feed(*m, 1, {});
  EXPECT_FALSE(m->Alerted());
  EXPECT_EQ(m->Samples(), 0u);
  feed(*m, 10, p);
  EXPECT_EQ(rx.Received().size(), 2u);

  // A check without stuck accounts (the count falls) re-arms the alert as well.
  feed(*m, 1, sample({{1, 1}}));
  EXPECT_FALSE(m->Alerted());
}

// The prefix holds double quotes and a line feed, which would break the JSON body if they were not
// escaped. The parsed text must equal the original characters.
TEST_F(MonitorFixture, TextWithQuotesStaysValidJson) {
  auto m = make(rx.Url(), "it's \"node\"\n7");
  feed(*m, 10, sample({{1, 2}}));
  ASSERT_EQ(rx.Received().size(), 1u);
  auto body = nlohmann::json::parse(rx.Received()[0].body);
  EXPECT_EQ(body["text"], "it's \"node\"\n7: found one or more (likely) STUCK ACCOUNT(s): " + addr(1).hex());
}

// The status 500 leaves Alerted false, so the eleventh check sends again; once that is answered
// 200, the twelfth sends nothing.
TEST_F(MonitorFixture, RefusedAlertIsSentAgainAtTheNextCheck) {
  rx.SetStatus(500);
  auto m = make(rx.Url());
  feed(*m, 10, sample({{1, 2}}));
  EXPECT_EQ(rx.Received().size(), 1u);
  EXPECT_FALSE(m->Alerted());
  EXPECT_EQ(mlog.field("FAILED PUT TO ALERT URL", "status"), "500");

  rx.SetStatus(200);
  feed(*m, 1, sample({{1, 2}}));
  EXPECT_EQ(rx.Received().size(), 2u);
  EXPECT_TRUE(m->Alerted());
  feed(*m, 1, sample({{1, 2}}));
  EXPECT_EQ(rx.Received().size(), 2u);
}

TEST_F(MonitorFixture, UnreachableOrSlowReceiverIsLoggedAndBounded) {
  // Nothing listens on the stopped receiver's port.
  tests::fakes::AlertReceiver gone;
  ASSERT_TRUE(gone.Start());
  std::string url = gone.Url();
  gone.Stop();
  auto m = make(url);
  feed(*m, 10, sample({{1, 2}}));
  EXPECT_FALSE(m->Alerted());
  EXPECT_EQ(mlog.count("FAILED PUT TO ALERT URL"), 1u);

  // The answer would come after 1.5 s, half a second past the 1 s limit.
  rx.SetDelay(1500ms);
  auto slow = MakePoolMonitor(rx.Url(), "p", PoolMonitor::Options{.interval = 10ms, .alertTimeLimit = 1s, .lg = mlog.lg()});
  feed(**slow, 10, sample({{1, 2}}));
  EXPECT_FALSE((*slow)->Alerted());
  // Given up at its time limit rather than answered late: what is logged is a time-out.
  EXPECT_EQ(mlog.count("FAILED PUT TO ALERT URL"), 2u);
  const auto error = mlog.field("FAILED PUT TO ALERT URL", "error");
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST_F(MonitorFixture, WithoutUrlOnlyLogs) {
  auto m = make("");
  feed(*m, 10, sample({{1, 2}}));
  // The warning does not depend on an alert operation being configured.
  EXPECT_EQ(mlog.count("POOL MONITOR: found one or more likely 'stuck' accounts"), 1u);
  EXPECT_EQ(mlog.count("FAILED PUT TO ALERT URL"), 0u);
}

TEST_F(MonitorFixture, TaskSamplesUntilStoppedAndEndsOnSourceError) {
  auto m = make("");
  std::atomic<int> reads{0};
  std::thread t([&] {
    auto r = m->Run([&]() -> errors::Result<PendingTransactions> {
      ++reads;
      return sample({{1, 1}});
    });
    EXPECT_TRUE(r.has_value());
  });
  // The deadline bounds the polling, so a task that stops sampling fails the count check below
  // instead of keeping the test waiting here.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reads < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  m->Stop();
  t.join();
  EXPECT_GE(reads.load(), 3);

  auto failing = make("");
  // The error ends Run at the first read, so it can be called on the test's own thread without
  // Stop.
  auto r = failing->Run([]() -> errors::Result<PendingTransactions> { return std::unexpected(errors::Str("pool gone")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::message(r.error()), "pool gone");

  // A stop during the long wait ends the task at once.
  auto slow = MakePoolMonitor("", "", PoolMonitor::Options{.interval = 1h, .lg = mlog.lg()});
  // Set from the task's thread; waiting for it makes sure that Run has begun before Stop is
  // called. With an interval of an hour, the join returns promptly only if Stop wakes the wait.
  std::atomic<bool> sampled{false};
  std::thread t2([&] {
    (void)(*slow)->Run([&]() -> errors::Result<PendingTransactions> {
      sampled = true;
      return PendingTransactions{};
    });
  });
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!sampled && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  (*slow)->Stop();
  t2.join();
}

// The monitor's stop ends an alert in flight at once: its task, waiting on a receiver that never answers,
// ends with the stop rather than at the alert's time limit (a minute here), and the alert counts as undelivered.
TEST_F(MonitorFixture, StopEndsAnAlertInFlight) {
  ASSERT_TRUE(rx.SetFault("silent"));
  auto m = MakePoolMonitor(rx.Url(), "p", PoolMonitor::Options{.interval = 10ms, .alertTimeLimit = 60s, .lg = mlog.lg()});
  ASSERT_TRUE(m);
  std::jthread task([&] {
    auto r = (*m)->Run([]() -> errors::Result<PendingTransactions> { return sample({{1, 2}}); });
    EXPECT_TRUE(r.has_value());
  });
  // The alert goes out only at the tenth sample, after nine waits of 10 ms. Waiting until the
  // receiver holds the request makes Stop hit the sending and not a pause between samples.
  ASSERT_TRUE(rx.Server().AwaitHeld(1, 30s));
  const auto stopping = std::chrono::steady_clock::now();
  (*m)->Stop();
  task.join();
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE((*m)->Alerted());
  // The interrupted alert is logged as failed exactly once, since the stopped task makes no
  // further check that would send it again.
  EXPECT_EQ(mlog.count("FAILED PUT TO ALERT URL"), 1u);
  rx.SetFault("none");
}

// A null service must come back as an error with its op, kind and reason set, and without any call
// of Stop.
TEST(PoolMonitorTask, WithoutChainServiceFails) {
  auto m = MakePoolMonitor("", "");
  auto r = doPoolMonitor(**m, nullptr);
  ASSERT_FALSE(r);
  auto e = errors::asError(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Op(), "doPoolMonitor");
  EXPECT_TRUE(errors::Is(r.error(), errors::K::Invalid));
  EXPECT_EQ(e->GetField("reason").first, "no ethereum instance");
}

}  // namespace
}  // namespace vyn::server::pool_man
