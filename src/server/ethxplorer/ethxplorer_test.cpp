// The explorer's pieces on the simulated chain: the pending-commit watcher's scans, completion and resume
// from its journal, its JSON forms, time stamps and the balance listing's batches.
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/ContentFactoryHelper.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/server/ethxplorer/acct_balance.hpp"
#include "src/server/ethxplorer/commit_watcher.hpp"
#include "src/server/ethxplorer/rfc3339.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::ethxplorer {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
namespace fs = std::filesystem;
using eth::Address;

// A chain client that counts the log windows it is asked for, passing everything on.
class Counting final : public trans::ChainClient {
 public:
  // The counter is shared, not owned: the watcher holds the client, while the test keeps its own
  // pointer and reads the total afterwards. Clients made by the same maker add to one sum, and the
  // atomic lets them do so from several threads.
  Counting(trans::ClientPtr c, std::shared_ptr<std::atomic<int>> windows) : c_(std::move(c)), windows_(std::move(windows)) {}
  eth::Result<eth::Bytes> codeAt(const Address& a, std::optional<uint64_t> b) override { return c_->codeAt(a, b); }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& m, std::optional<uint64_t> b) override {
    return c_->callContract(m, b);
  }
  eth::Result<eth::Bytes> pendingCodeAt(const Address& a) override { return c_->pendingCodeAt(a); }
  eth::Result<uint64_t> pendingNonceAt(const Address& a) override { return c_->pendingNonceAt(a); }
  eth::Result<eth::uint256> suggestGasPrice() override { return c_->suggestGasPrice(); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg& m) override { return c_->estimateGas(m); }
  eth::Result<void> sendTransaction(const eth::Transaction& tx) override { return c_->sendTransaction(tx); }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override {
    // Counted before the call is passed on, so a query that fails counts as well.
    ++*windows_;
    return c_->filterLogs(q);
  }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    return c_->subscribeFilterLogs(q, std::move(sink));
  }
  eth::Result<uint64_t> networkID() override { return c_->networkID(); }
  eth::Result<uint64_t> chainID() override { return c_->chainID(); }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t> n) override { return c_->headerByNumber(n); }
  eth::Result<eth::uint256> balanceAt(const Address& a, std::optional<uint64_t> b) override { return c_->balanceAt(a, b); }
  eth::Result<uint64_t> nonceAt(const Address& a, std::optional<uint64_t> b) override { return c_->nonceAt(a, b); }
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash& h) override {
    return c_->transactionReceipt(h);
  }
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash& h) override {
    return c_->transactionByHash(h);
  }
  void close() override { c_->close(); }

 private:
  trans::ClientPtr c_;
  std::shared_ptr<std::atomic<int>> windows_;
};

// Builds the text of an unencrypted content hash whose digest is 32 bytes of `fill` and whose id
// comes from the contract's address. Different fills give different hashes for one object, and the
// id inside lets a test expect the object's id in the watcher's report.
std::string contentHash(const Address& content, uint8_t fill) {
  auto h = std::make_shared<format::hash::Hash>();
  h->Type = {format::hash::Q, format::hash::Unencrypted};
  h->Digest = eth::Bytes(32, fill);
  h->Size = 100;
  h->ID = id::NewID(id::Q, content.view());
  return h->String();
}

// Each test gets its own simulated chain with one content space, a manager that signs as account
// 0, and a library that keeps commits pending. Tests create objects with waitingContent(), commit
// hashes to them with commit(), and then point a watcher at the block range in question.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tm = chain.Manager(0);
    // A failed ASSERT leaves SetUp early, which is why TearDown checks `client` before closing it.
    auto s = tests::chainsim::DeployContentSpace(*tm, 1);
    ASSERT_TRUE(s) << s.error()->Message();
    space = *s;
    client = *tm->MakeClient();
    // A library that does not say whether it reviews: commits of its content wait for a reviewer.
    auto mute = tm->ExecWaitDeploy<cb::ContentFactoryHelper>(
        [&](const auto& o) { return cb::DeployContentFactoryHelper(o, client); });
    ASSERT_TRUE(mute);
    muteLib = mute->first;
  }
  void TearDown() override {
    if (client) client->close();
    tm->Close();
  }
  // A content object of the mute library: its commits stay pending.
  Address waitingContent() {
    auto c = tm->ExecWaitDeploy<cb::BaseContent>(
        [&](const auto& o) { return cb::DeployBaseContent(o, client, space.space, muteLib, Address()); });
    EXPECT_TRUE(c) << (c ? "" : c.error()->Message());
    return c ? c->first : Address();
  }
  // Commits `hash` to the object and gives the receipt, whose block number and transaction hash
  // the tests copy into earlier records. A failed transaction marks the test as failed but still
  // returns an empty receipt, so the caller runs on.
  eth::Receipt commit(const Address& obj, const std::string& hash) {
    auto ed = *cb::NewEditable(obj, client);
    auto r = tm->ExecWaitTrans([&](const auto& o) { return ed.Commit(o, hash); }, false);
    EXPECT_TRUE(r) << (r ? "" : r.error()->Message());
    return r ? *r : eth::Receipt{};
  }
  uint64_t head() { return client->headerByNumber(std::nullopt)->number; }
  // Wraps whatever the chain's own maker returns, so each client made this way reports to the same
  // counter. A failure of the inner maker is handed on as it is.
  trans::ClientMaker counting(std::shared_ptr<std::atomic<int>> windows) {
    auto inner = chain.Maker();
    return [inner, windows]() -> errors::Result<trans::ClientPtr> {
      auto c = inner();
      if (!c) return c;
      return trans::ClientPtr(std::make_shared<Counting>(*c, windows));
    };
  }

  // Declared first so that it is destroyed last: the manager and the client below work against
  // this chain and must be gone before it.
  tests::chainsim::SimChain chain{2};
  trans::TransManPtr tm;
  tests::chainsim::ContentSpace space;
  trans::ClientPtr client;
  Address muteLib;
};

TEST_F(WatcherTest, ReportsUnconfirmedCommitsCompletedAndTakesOverAnEarlierRun) {
  // Before the range: a commit that an earlier run reported and that is still pending.
  const Address older = waitingContent();
  const std::string h3 = contentHash(older, 3);
  const eth::Receipt r3 = commit(older, h3);
  // Starting one block past the head keeps the commit of `older` out of the scanned range. The
  // watcher can know of it only through the `existing` list passed in later.
  const uint64_t from = head() + 1;

  const std::string h1 = contentHash(space.contents[0], 1);  // confirmed at once (the object's editor commits)
  commit(space.contents[0], h1);
  const Address waiting = waitingContent();
  const std::string h2 = contentHash(waiting, 2);
  commit(waiting, h2);
  const Address other = waitingContent();
  commit(other, "not-a-content-hash");

  // The owner is left empty on purpose, since the test later expects the watcher to fill it in.
  // The time stamp is exactly one hour before the clock set below, which gives the expected
  // duration of 1.0000h.
  EventInfo earlier3;
  earlier3.EventName = "CommitPending";
  earlier3.ObjHash = h3;
  earlier3.ObjId = id::NewID(id::Q, older.view()).String();
  earlier3.BlockNumber = r3.blockNumber;
  earlier3.BlockTimestamp = "2020-01-01T00:00:00Z";
  earlier3.TxHash = eth::toHex0x(r3.txHash.view());
  // Only the hash is set for the commit that has been confirmed since; that is enough for the
  // watcher to count it as completed.
  EventInfo earlier1;
  earlier1.ObjHash = h1;
  std::vector<EventMap> existing{{{h3, earlier3}, {h1, earlier1}}};

  // An upper bound of 0 stands for the current head, as the check of GetToBlockInfo below shows.
  auto w = CommitEventWatcher::New(chain.Maker(), int64_t(from), 0);
  ASSERT_TRUE(w) << w.error()->Message();
  (*w)->SetClock([] { return 1577840400.0; });  // 2020-01-01T01:00:00Z
  EXPECT_EQ((*w)->GetFromBlockInfo().Number, from);
  EXPECT_EQ((*w)->GetToBlockInfo().Number, head());
  auto p = (*w)->GetPendingHash(existing);
  ASSERT_TRUE(p) << p.error()->Message();
  // The three commits in the range are h1, h2 and the odd text. The one of `older` lies before
  // `from` and is not counted here; it shows up in PendingEarlier instead, while h1 is the one in
  // CompletedEarlier.
  EXPECT_EQ(p->TotalCommits, 3);
  EXPECT_EQ(p->CompletedEarlier, 1);
  EXPECT_EQ(p->PendingEarlier, 1);
  // The first map holds what this run found pending, and the second what is left of the earlier
  // run's list.
  ASSERT_EQ(p->Maps.size(), 2u);

  const EventMap& now = p->Maps[0];
  // h1 is missing here because it was confirmed at once, which leaves h2 and the odd text.
  ASSERT_EQ(now.size(), 2u);
  ASSERT_TRUE(now.count(h2));
  const EventInfo& e2 = now.at(h2);
  EXPECT_EQ(e2.EventName, "CommitPending");
  EXPECT_EQ(e2.ObjId, id::NewID(id::Q, waiting.view()).String());
  EXPECT_EQ(e2.ObjOwner, eth::toChecksumHex(tm->GetAddress()));
  EXPECT_EQ(e2.FromAddress, eth::toChecksumHex(tm->GetAddress()));
  EXPECT_EQ(e2.SpaceAddress, eth::toChecksumHex(space.space));
  EXPECT_EQ(e2.ParentAddress, eth::toChecksumHex(muteLib));
  EXPECT_EQ(e2.ObjVersion, "BaseContent20200928120000PO");
  EXPECT_EQ(e2.LibId, id::NewID(id::QLib, muteLib.view()).String());
  EXPECT_EQ(ParseRFC3339(e2.BlockTimestamp).has_value(), true) << e2.BlockTimestamp;
  // The sign is optional because the clock is fixed in 2020, while the block's time comes from the
  // simulated chain and may lie after it.
  EXPECT_THAT(e2.PendingDuration, ::testing::MatchesRegex("-?[0-9]+\\.[0-9]{4}h"));
  // Not a content hash: no object id, so no owner or versions; still reported with its sender.
  const EventInfo& odd = now.at("not-a-content-hash");
  EXPECT_EQ(odd.ObjId, "");
  EXPECT_EQ(odd.ObjOwner, "");
  EXPECT_EQ(odd.FromAddress, eth::toChecksumHex(tm->GetAddress()));

  // The earlier run's pending commit stays, dated again from its block time.
  const EventMap& before = p->Maps[1];
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before.at(h3).PendingDuration, "1.0000h");
  EXPECT_EQ(before.at(h3).ObjOwner, eth::toChecksumHex(tm->GetAddress()));

  // Once cleared on the chain, the commit is dropped from the report.
  ASSERT_TRUE(tm->ClearPendingCommit(id::NewID(id::Q, waiting.view())));
  // The same watcher can be asked again and looks at the chain's present state. With no earlier
  // list there is just one map in the result.
  auto again = (*w)->GetPendingHash({});
  ASSERT_TRUE(again) << again.error()->Message();
  ASSERT_EQ(again->Maps.size(), 1u);
  EXPECT_FALSE(again->Maps[0].count(h2));
  EXPECT_TRUE(again->Maps[0].count("not-a-content-hash"));
}

// A first run is stopped by its progress callback after one window, and a second run must finish
// from the journal alone without reading that window again. The commit `a` lies in the first
// window and `b` in the second, so the final report is complete only if journaled and fresh finds
// are joined.
TEST_F(WatcherTest, AnInterruptedRunResumesFromItsJournal) {
  const uint64_t from = head() + 1;
  const Address a = waitingContent();
  const std::string ha = contentHash(a, 0xa);
  commit(a, ha);
  // Past the first window of 1000 blocks.
  while (head() < from + 1100) ASSERT_TRUE(chain.sim->commit());
  const Address b = waitingContent();
  const std::string hb = contentHash(b, 0xb);
  commit(b, hb);
  const uint64_t to = head();

  // The process id in the name keeps test processes that run at the same time out of each other's
  // journal.
  fs::path dir = fs::temp_directory_path() / ("watcher-journal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "out.json.progress").string();
  // A file left by an earlier process with the same id would otherwise be resumed and spoil the
  // first run.
  fs::remove(path);

  // First run: the commit scan stops after its first window, as if the process had been stopped there.
  {
    // This block's end destroys the watcher and then the journal, which closes the file before it
    // is damaged and opened again below.
    auto j = ScanJournal::Open(path, "req");
    ASSERT_TRUE(j);
    EXPECT_FALSE((*j)->Resumed());
    auto w = CommitEventWatcher::New(chain.Maker(), int64_t(from), int64_t(to));
    ASSERT_TRUE(w);
    // Begin must come before the scan, because it writes the header line that Open later looks
    // for. An Err that tests as false means success.
    ASSERT_FALSE((*j)->Begin(from, to));
    (*w)->SetJournal(j->get());
    (*w)->SetProgress([](Scan s, uint64_t) -> errors::Err {
      // An error from the callback stops the scan and makes GetPendingHash fail. The window is
      // already journaled by then, as the later check for `from + 1000` proves.
      return s == Scan::CommitPending ? errors::Str("interrupted") : nullptr;
    });
    auto p = (*w)->GetPendingHash({});
    ASSERT_FALSE(p);
  }
  // A torn line at the end (the process died while writing) is dropped.
  std::ofstream(path, std::ios::app) << "{\"scan\":0,\"next\":";

  // Second run: only the commit scan's second window is read again.
  auto windows = std::make_shared<std::atomic<int>>(0);
  auto j = ScanJournal::Open(path, "req");
  ASSERT_TRUE(j) << j.error()->Message();
  ASSERT_TRUE((*j)->Resumed());
  EXPECT_EQ((*j)->Range(), std::make_pair(from, to));
  // Next is the first block still to be read. The commit scan did from to from + 999, so it goes
  // on at from + 1000, while a scan that reached the end stands at to + 1.
  EXPECT_EQ((*j)->Next(Scan::CommitPending), from + 1000);
  EXPECT_EQ((*j)->Next(Scan::VersionConfirmV3), to + 1);
  // Resume takes the block range as it was journaled, so the head having moved on in the meantime
  // would not change what is scanned.
  auto w = CommitEventWatcher::Resume(counting(windows), from, to);
  ASSERT_TRUE(w);
  (*w)->SetJournal(j->get());
  uint64_t progressed = 0;
  (*w)->SetProgress([&](Scan, uint64_t blocks) -> errors::Err {
    progressed += blocks;
    return nullptr;
  });
  auto p = (*w)->GetPendingHash({});
  ASSERT_TRUE(p) << p.error()->Message();
  // One log query in all: the scans that had finished ask for nothing, and the commit scan asks
  // only for its second window.
  EXPECT_EQ(windows->load(), 1);
  // Three scans each cover to - from + 1 blocks, and blocks taken from the journal are reported as
  // progress too, so a display would still reach its full total.
  EXPECT_EQ(progressed, 3 * (to - from + 1));  // what the journal had, then the last window
  ASSERT_EQ(p->Maps.size(), 1u);
  // This commit can come only from the journal, since its window was not read again.
  EXPECT_TRUE(p->Maps[0].count(ha));
  EXPECT_TRUE(p->Maps[0].count(hb));
  EXPECT_EQ(p->TotalCommits, 2);

  // A journal of other settings is not resumed.
  j->reset();
  // Opening with another request text finds a header that does not match, so the old content is
  // thrown away and each scan would start afresh.
  auto other = ScanJournal::Open(path, "other request");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->Resumed());
  EXPECT_EQ((*other)->Next(Scan::CommitPending), 0u);
  ASSERT_FALSE((*other)->Remove());
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(dir);
}

TEST(WatcherData, JsonRoundTripSummaryAndFieldOrder) {
  EventInfo e;
  e.EventName = "CommitPending";
  e.BlockNumber = 7;
  e.ObjHash = "hq__x";
  e.ObjId = "iq__a";
  e.FromAddress = "0xA";
  WatcherDataInOut d;
  d.FromBlock = 1;
  d.ToBlock = 9;
  d.TotalPendingCommit = 2;
  // Same sender and same object as `e`, with another hash. The summary below must therefore put
  // both under one object, and only this record has a library id.
  EventInfo e2 = e;
  e2.ObjHash = "hq__y";
  e2.LibId = "ilibL";
  d.PendingCommits = {{{"hq__x", e}}, {{"hq__y", e2}}};
  const std::string text = MarshalWatcherData(d);
  // The 20 characters cover the brace, the line end, two blanks and the first member. Two blanks,
  // not one, because each line after the first is shifted by one more than its level.
  EXPECT_EQ(text.substr(0, 20), "{\n  \"from_block\": 1,");
  // Alphabetical order would put block-number first, so this shows that members keep the order in
  // which they were set.
  EXPECT_LT(text.find("\"event-name\""), text.find("\"block-number\""));
  EXPECT_EQ(text.find("\"lib-id\""), text.rfind("\"lib-id\""));  // only where it is set
  auto back = ParseWatcherData(text);
  ASSERT_TRUE(back) << back.error()->Message();
  EXPECT_EQ(back->ToBlock, 9);
  ASSERT_EQ(back->PendingCommits.size(), 2u);
  EXPECT_EQ(back->PendingCommits[1].at("hq__y"), e2);
  EXPECT_FALSE(ParseWatcherData("[1]"));
  EXPECT_FALSE(ParseWatcherData("{\"pending_commits\": 3}"));

  auto q = SummariseBySender(d.PendingCommits);
  ASSERT_EQ(q.size(), 1u);
  // Two commits of one object list its id once, while both hashes are kept in the order of the
  // maps.
  EXPECT_EQ(q["0xA"].ObjIds, std::vector<std::string>{"iq__a"});
  EXPECT_EQ(q["0xA"].VersionHashes["iq__a"], (std::vector<std::string>{"hq__x", "hq__y"}));
  EXPECT_NE(MarshalQInfo(q).find("\"version_hashes\""), std::string::npos);
}

// Three of the texts name the same instant: 13:30 at +01:00 and 10:00 at -02:30 are both 12:30
// UTC, so they share one number. The refused ones lack a time or a zone, name a day, month or hour
// that does not exist, carry extra text, or are empty.
TEST(Rfc3339, ParseAndFormat) {
  struct Case {
    const char* text;
    int64_t want;
  } ok[] = {{"1970-01-01T00:00:00Z", 0},
            {"2024-02-29T12:30:00Z", 1709209800},
            {"2024-02-29T13:30:00+01:00", 1709209800},
            {"2024-02-29T10:00:00.123-02:30", 1709209800},
            {"2024-01-01t00:00:00z", 1704067200}};
  for (const auto& c : ok) {
    auto v = ParseRFC3339(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error()->Message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  for (const char* bad : {"2024-01-01", "2024-01-01T00:00:00", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00Zjunk", ""})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  // The formatted text carries its own offset, so reading it back must give the same second
  // although the machine's zone is not known here.
  for (int64_t t : {int64_t(0), int64_t(1709209800)}) EXPECT_EQ(*ParseRFC3339(FormatRFC3339Local(t)), t);
}

TEST(AccountBalance, BatchesAndBlockNumbers) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  // Both ends of a range are included: 2501 items have the indexes 0 to 2500, and the last batch
  // holds just 501 of them. With 3001 items the last batch is a single one, and with none there is
  // no batch.
  EXPECT_EQ(batchRanges(2501, 1000), (R{{0, 999}, {1000, 1999}, {2000, 2500}}));
  EXPECT_EQ(batchRanges(3001, 1000), (R{{0, 999}, {1000, 1999}, {2000, 2999}, {3000, 3000}}));
  EXPECT_EQ(batchRanges(1, 1000), (R{{0, 0}}));
  EXPECT_EQ(batchRanges(0, 1000), R{});
  EXPECT_EQ(blockNumberArg(0), "0x0");
  // 2500 is 9 * 256 + 12 * 16 + 4, in hex without leading zeros.
  EXPECT_EQ(blockNumberArg(2500), "0x9c4");
  EXPECT_EQ((AcctBalance{"0xA", 1.5}).String(), "0xA: 1.5");
}

}  // namespace
}  // namespace vyn::server::ethxplorer
