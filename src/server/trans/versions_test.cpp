/*
 * Tests the pruning of versions at two levels: the plain choice of entries on made-up lists, and
 * the complete deletion against contracts on a simulated chain. The chain tests build up a known
 * number of versions by committing, run DeleteVersions through a manager, and compare the status
 * lines, the account's nonce and the hashes left on the contract. Sleeps are replaced by counters
 * where a delay is given and deletions are due, so no test really waits.
 */
#include "src/server/trans/versions.hpp"

#include <gtest/gtest.h>

#include "src/contracts/build/Editable.hpp"
#include "src/server/trans/trans_man.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::trans {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;
using tests::chainsim::SimChain;

std::vector<int64_t> ords(const std::vector<VersionEntry>& v) {
  std::vector<int64_t> out;
  for (auto& e : v) out.push_back(e.ord);
  return out;
}

TEST(VersionsToDelete, KeepsTheTenNewestByTimeAndOrdersTheRestByIndex) {
  // Index order and time order differ: index 5 holds the second newest version.
  std::vector<VersionEntry> v;
  for (int64_t i = 0; i < 15; ++i) v.push_back({"h" + std::to_string(i), 1000 + i, i});
  // Time stamp 2000 puts index 5 ahead of all the others (1000 to 1014). It stays together with
  // indexes 6 to 14, which leaves 0 to 4 to delete.
  v[5].timestamp = 2000;
  auto doomed = VersionsToDelete(v);
  EXPECT_EQ(ords(doomed), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Exactly ten entries is the boundary: nothing is deleted yet.
  EXPECT_TRUE(VersionsToDelete(std::vector<VersionEntry>(v.begin(), v.begin() + 10)).empty());
  EXPECT_TRUE(VersionsToDelete({}).empty());
}

// Gives each test a fresh chain with one content object, the manager of account 0 and a separate
// client for reading the contract directly.
class DeleteVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tm = chain.Manager(0);
    space = *tests::chainsim::DeployContentSpace(*tm, 1);
    obj = space.contents[0];
    client = *tm->MakeClient();
    ed = std::make_unique<cb::Editable>(*cb::NewEditable(obj, client));
  }
  void TearDown() override { client->close(); }
  // Commits count versions (the first commit gives the current hash, each later one a further version).
  void commit(int from, int to) {
    // The number in each hash is the commit's number, so a test can tell from a hash how old the
    // version is.
    for (int i = from; i < to; ++i)
      ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return ed->Commit(o, "hq__" + std::to_string(i)); }, false));
  }
  // A set, because deletions reorder the contract's list and only the hashes left matter.
  std::set<std::string> versions() {
    std::set<std::string> out;
    auto n = ed->CountVersionHashes(nullptr)->toUint64();
    for (uint64_t i = 0; i < n; ++i) out.insert(*ed->VersionHashes(nullptr, eth::BigInt(i)));
    return out;
  }
  // Differences of this nonce tell how many transactions the account has sent.
  uint64_t nonce() { return *chain.sim->nonceAt(tm->GetAddress(), std::nullopt); }

  // Declared first and so destroyed last, after the manager, client and binding that were made
  // from it.
  SimChain chain{2};
  TransManPtr tm;
  tests::chainsim::ContentSpace space;
  Address obj;
  ClientPtr client;
  std::unique_ptr<cb::Editable> ed;
  std::vector<std::string> status;
  TransactionManager::StatusFn collect = [this](const std::string& s) { status.push_back(s); };
};

TEST_F(DeleteVersionsTest, TwentyFiveVersionsGiveFifteenDeletions) {
  // 26 commits give 25 versions, hq__0 to hq__24, with hq__25 as the current hash.
  commit(0, 26);
  // Deleting a version moves the last one into its place: index order no longer follows time.
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return ed->DeleteVersion(o, "hq__6"); }, true));
  // Committing hq__26 turns hq__25 into a version, which brings the count back from 24 to 25.
  commit(26, 27);
  ASSERT_EQ(versions().size(), 25u);
  std::set<std::string> newest;
  // Without hq__6, the versions are 0 to 5 and 7 to 25; the ten newest are 16 to 25.
  for (int i = 16; i <= 25; ++i) newest.insert("hq__" + std::to_string(i));

  // A dry run only tells.
  const uint64_t before = nonce();
  ASSERT_TRUE(tm->DeleteVersions(space.space, id::NewID(id::Q, obj.view()), true, 0, collect));
  // hq__24 now sits at index 6 and is kept, so the doomed indexes are 0 to 5 and 7 to 15. That is
  // why the last time stamp is the one at index 15.
  EXPECT_EQ(status, (std::vector<std::string>{"will delete 15 versions; first, last timestamp: " +
                                             ed->VersionTimestamp(nullptr, eth::BigInt(0))->toDecimal() + ", " +
                                             ed->VersionTimestamp(nullptr, eth::BigInt(15))->toDecimal()}));
  EXPECT_EQ(nonce(), before);

  status.clear();
  int pauses = 0;
  tm->SetSleep([&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(3));
    ++pauses;
  });
  ASSERT_TRUE(tm->DeleteVersions(space.space, id::NewID(id::Q, obj.view()), false, 3, collect));
  EXPECT_EQ(nonce() - before, 15u);
  EXPECT_EQ(versions(), newest);
  // The current hash is not in the version list, so pruning leaves it alone.
  EXPECT_EQ(*ed->ObjectHash(nullptr), "hq__26");
  // One line announces the plan and one reports the single batch.
  ASSERT_EQ(status.size(), 2u);
  EXPECT_TRUE(status[1].starts_with("successfully deleted 15 versions, 0 remaining, error count 0, last trans logs, gas: 1, "))
      << status[1];
  // The pause comes after the only batch too.
  EXPECT_EQ(pauses, 1);

  // Nothing left to delete.
  status.clear();
  ASSERT_TRUE(tm->DeleteVersions(space.space, id::NewID(id::Q, obj.view()), false, 3, collect));
  EXPECT_EQ(status, (std::vector<std::string>{"nothing to delete: 10 versions, the newest 10 are kept"}));
}

TEST_F(DeleteVersionsTest, BatchesOfAHundredWithFailedSendsCounted) {
  commit(0, 121);  // 120 versions: 110 to delete
  int sends = 0;
  // Set after the commits, which also go to the object and would otherwise be counted as sends.
  chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    // The counter rises on each send to the object, refused or not, so the 3rd and the 50th
    // deletion fail, both in the first batch.
    if (tx.to == obj && (++sends == 3 || sends == 50)) return eth::fail("txpool is full");
    return {};
  };
  int pauses = 0;
  tm->SetSleep([&](std::chrono::milliseconds) { ++pauses; });
  ASSERT_TRUE(tm->DeleteVersions(space.space, id::NewID(id::Q, obj.view()), false, 1, collect));
  ASSERT_EQ(status.size(), 3u);
  EXPECT_TRUE(status[0].starts_with("will delete 110 versions; ")) << status[0];
  EXPECT_TRUE(status[1].starts_with("successfully deleted 100 versions, 10 remaining, error count 2, ")) << status[1];
  // The error count runs over all batches: still 2, though no send of the second batch failed.
  EXPECT_TRUE(status[2].starts_with("successfully deleted 10 versions, 0 remaining, error count 2, ")) << status[2];
  EXPECT_EQ(pauses, 2);
  // 108 of the 110 deletions went through, so 12 of the 120 versions remain: the ten newest and
  // the two whose sends failed.
  EXPECT_EQ(versions().size(), 12u);
}

TEST_F(DeleteVersionsTest, AnAccountThatCannotCommit) {
  commit(0, 12);
  auto other = chain.Manager(1);
  auto r = other->DeleteVersions(space.space, id::NewID(id::Q, obj.view()), false, 0, collect);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::message(r.error()),
            "user account specified cannot commit to target object - version delete will fail: " +
                other->GetAddress().hex());
  // The refusal comes before the list is read, so no status line is given although one of the 11
  // versions would be due for deletion.
  EXPECT_TRUE(status.empty());
}

}  // namespace
}  // namespace vyn::server::trans
