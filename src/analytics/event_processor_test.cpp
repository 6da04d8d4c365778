// The tenant event data processor on the simulated chain with the real contracts: windows, dispatch to the
// definitions of a tenant, per-definition progress with failed events retried and exported ones not repeated.
#include "src/analytics/event_processor.hpp"

#include <gtest/gtest.h>

#include <set>

#include "eth/common/keccak.hpp"
#include "src/server/trans/guarantor_batch.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::analytics {
namespace {

namespace id = format::id;
using eth::Address;
using tests::chainsim::SimChain;

std::string text(const errors::Err& e) { return e ? errors::NoTraceText(e) : "<none>"; }

// Records what it is given; fails the events of the blocks in failBlocks.
class Recorder final : public ExportHandler {
 public:
  // The parse result is dereferenced unchecked, so a test must pass a list that
  // ProcessEventRefList accepts.
  explicit Recorder(std::string events = "BaseContentFactory20200803.AccessRequest") {
    refs = *ProcessEventRefList(events);
  }
  bool FilterLibrary(const Address& lib) override { return only.isZero() || lib == only; }
  std::vector<EventRef> GetEventRefs() override { return refs; }
  // Both members are dereferenced straight from getIf, so an event must carry BlockNumber and
  // Data.request_timestamp as uint64_t. The lock lets concurrent calls share seen.
  errors::Err HandleEvent(server::trans::ChainClient&, const Address&, Map& event, BlockTimeLookup&) override {
    const uint64_t block = *event["BlockNumber"].getIf<uint64_t>();
    const uint64_t ts = *(*event["Data"].map())["request_timestamp"].getIf<uint64_t>();
    std::lock_guard lk(mu);
    // Failing before the push_back keeps rejected events out of seen, so an event that fails once
    // and is handed over again later is listed once.
    if (failBlocks.contains(block)) return errors::E("handle", errors::K::IO, "reason", "node away", "block", block);
    seen.push_back(ts);
    return nullptr;
  }
  // The call is counted even when doneErr makes it fail.
  errors::Err OnDone() override {
    ++done;
    return doneErr;
  }
  // A multiset makes comparisons independent of arrival order but still shows an event delivered
  // twice, which a set would hide.
  std::multiset<uint64_t> Seen() {
    std::lock_guard lk(mu);
    return {seen.begin(), seen.end()};
  }

  std::vector<EventRef> refs;
  // The zero address means no restriction; see FilterLibrary.
  Address only;
  std::mutex mu;
  std::vector<uint64_t> seen;  // request time stamps
  // Tests change this between runs, not during one, because they do so without taking mu.
  std::set<uint64_t> failBlocks;
  std::atomic<int> done{0};
  errors::Err doneErr;
};

// Fills in the event side of a definition; Key and DataHandler keep their defaults.
TenantExportDef def(const id::ID& tenant, std::shared_ptr<ExportHandler> h) {
  TenantExportDef d;
  d.TenantId = tenant;
  d.DefType = "event_export";
  d.SinkType = "nop";
  d.Handler = std::move(h);
  return d;
}

const id::ID kTenant = id::NewID(id::Tenant, eth::Bytes(20, 0x71));
// No resolver in these tests answers with this tenant, so a definition that belongs to it must
// receive nothing.
const id::ID kOther = id::NewID(id::Tenant, eth::Bytes(20, 0x72));

// An EventRef lists the event name first and the contract second, the reverse of the text:
// "BaseContent.AccessRequestV3" becomes {"AccessRequestV3", "BaseContent"}. Without a dot the
// contract stays empty.
TEST(EventRefs, ListForms) {
  struct Case {
    std::string text;
    std::vector<EventRef> want;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"AccessRequest", {{"AccessRequest", ""}}},
      {"BaseContent.AccessRequestV3,CommitPending", {{"AccessRequestV3", "BaseContent"}, {"CommitPending", ""}}},
      {"a,", {{"a", ""}, {"", ""}}},
      {" a . b", {{" b", " a "}}},  // pieces are not trimmed
      {"a.b.c", {}, true},
  };
  for (const auto& c : cases) {
    auto got = ProcessEventRefList(c.text);
    // A failed result has no value to compare, so these cases check the message and skip the rest
    // of the loop body.
    if (c.fails) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(text(got.error()).find("invalid event ref. expect either [contract name].[event name] or just [event name]"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ErrorStack, KeepsTheFirstThousand) {
  ExecErrorStack s;
  // Pushes errors numbered 0 to 1000. The stack holds 1000 entries, so number 999 is the last one
  // kept and number 1000 is dropped; the oldest are not pushed out.
  for (int i = 0; i < 1001; ++i) s.Push(errors::NoTrace("e", errors::K::IO, "n", i));
  auto errs = s.GetErrors();
  ASSERT_EQ(errs.size(), 1000u);
  EXPECT_NE(text(errs.back()).find("999"), std::string::npos);
}

// A chain of 2500 empty blocks (after genesis) is read in windows of 1001 blocks.
TEST(Windows, CoverTheChainIn1001BlockWindows) {
  SimChain chain(1);
  // Genesis is block 0, so these commits put the head at 2500 and make 2501 blocks in all.
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(chain.sim->commit());
  auto h = std::make_shared<Recorder>();
  TenantEventDataProcessor p(id::NewID(id::QSpace, eth::Bytes(20, 1)), {def(kTenant, h)},
                             [](const id::ID&, const id::ID&) -> errors::Result<id::ID> { return kTenant; });
  std::mutex mu;
  std::vector<std::string> reported;
  // The lock guards the list against calls from other threads. The expectations below compare a
  // vector, so the windows must also be reported in ascending order.
  auto report = [&](const std::string& s) {
    std::lock_guard lk(mu);
    reported.push_back(s);
  };
  ScanCounters counters;
  auto r = p.Exec(chain.Maker(), 0, report, &counters);
  ASSERT_TRUE(r) << text(r.error());
  // next is the first block not yet read: the head 2500 plus one.
  EXPECT_EQ(r->next, 2501u);
  // Both ends of a window are inclusive, and the last one is cut off at the head: 1001 + 1001 +
  // 499 blocks add up to the 2501 scanned.
  EXPECT_EQ(reported, (std::vector<std::string>{"read and submitted 0 events from blocks 0 to 1000",
                                                "read and submitted 0 events from blocks 1001 to 2001",
                                                "read and submitted 0 events from blocks 2002 to 2500"}));
  EXPECT_EQ(counters.blocksScanned.load(), 2501u);
  // There is one entry per definition, holding its next block and the events exported beyond it;
  // with no failure that list is empty.
  EXPECT_EQ(r->progress, (std::vector<DefProgress>{{2501, {}}}));
  // OnDone runs once per run, not once per window.
  EXPECT_EQ(h->done.load(), 1);

  reported.clear();
  // Starting exactly at the head still reads that one block.
  r = p.Exec(chain.Maker(), 2500, report);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->next, 2501u);
  EXPECT_EQ(reported, (std::vector<std::string>{"read and submitted 0 events from blocks 2500 to 2500"}));

  // Beyond the head: nothing is read, no handler finished, the start comes back.
  reported.clear();
  r = p.Exec(chain.Maker(), 2501, report);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->next, 2501u);
  EXPECT_TRUE(reported.empty());
  // Still two, one from each of the earlier runs.
  EXPECT_EQ(h->done.load(), 2);
  EXPECT_EQ(r->progress, (std::vector<DefProgress>{{2501, {}}}));
}

// A content space with a legacy content factory, so that settled charges log AccessRequest events of
// its library.
class Processor : public ::testing::Test {
 protected:
  // The chain is shared by all tests of the suite and keeps growing, so each test takes head() + 1
  // as its start before it settles anything. Otherwise it would also see the events of the tests
  // before it.
  static void SetUpTestSuite() {
    chain_ = new SimChain(2);
    auto tm = chain_->Manager(0);
    auto s = tests::chainsim::DeployContentSpace(*tm, 2);
    ASSERT_TRUE(s) << text(s.error());
    space_ = new tests::chainsim::ContentSpace(*s);
    ASSERT_TRUE(tests::chainsim::UseLegacyContentFactory(*tm, *space_));
  }
  static void TearDownTestSuite() {
    delete space_;
    delete chain_;
  }
  void SetUp() override { tm = chain_->Manager(0); }

  // Settles n access requests with time stamps tsBase.. in one transaction; answers its block.
  uint64_t settle(size_t n, uint64_t tsBase) {
    server::trans::GuarantorBatch b;
    b.spaceAddr = space_->space;
    // The vectors of the batch are parallel: entry i of each describes request i, so every turn
    // must push to all of them.
    for (size_t i = 0; i < n; ++i) {
      Address user;
      user[0] = 0xab;
      // One byte tells the users apart, so they are distinct for up to 256 requests; after that
      // the addresses repeat.
      user[19] = uint8_t(i);
      b.opCodes.push_back(1);
      b.from.push_back(user);
      b.to.push_back(space_->contents[i % space_->contents.size()]);
      b.reqNonces.emplace_back(0);
      b.val.emplace_back(0);
      // The time stamp travels as the nonce and comes back as the request_timestamp that Recorder
      // notes down.
      b.nonce.emplace_back(long(tsBase + i));
      b.ctxHashes.push_back(eth::Hash(eth::keccak256(std::to_string(tsBase + i))));
    }
    auto st = server::trans::ProcessGuarantorBatch(*tm, b);
    // An ASSERT cannot be used in a function that returns a value, so a failed batch is recorded
    // and the test carries on.
    EXPECT_TRUE(st) << text(st.error());
    return head();
  }
  uint64_t head() { return chain_->sim->headerByNumber(std::nullopt)->number; }
  LibraryTenantResolver libraryOfTenant() {
    // The library id is captured by value, so the resolver stays valid after this function
    // returns. The space argument is ignored, and a library other than this one answers NotExist.
    return [lib = id::NewID(id::QLib, space_->library.view())](const id::ID&, const id::ID& l) -> errors::Result<id::ID> {
      if (l == lib) return kTenant;
      return std::unexpected(errors::E("map", errors::K::NotExist));
    };
  }
  // The time stamps that settle(n, from) produces: range(100, 5) holds 100 to 104.
  static std::multiset<uint64_t> range(uint64_t from, size_t n) {
    std::multiset<uint64_t> s;
    for (size_t i = 0; i < n; ++i) s.insert(from + i);
    return s;
  }

  static inline SimChain* chain_ = nullptr;
  static inline tests::chainsim::ContentSpace* space_ = nullptr;
  server::trans::TransManPtr tm;
  // This id is not the address of the deployed space; the resolver above does not look at it.
  const id::ID spaceId = id::NewID(id::QSpace, eth::Bytes(20, 9));
};

TEST_F(Processor, EventsReachEveryDefinitionOfTheirTenant) {
  const uint64_t from = head() + 1;
  settle(30, 5000);
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>("AccessRequest");
  auto other = std::make_shared<Recorder>();
  auto lowerCase = std::make_shared<Recorder>("accessrequest");
  auto elsewhere = std::make_shared<Recorder>();
  elsewhere->only = eth::BytesToAddress(eth::Bytes(20, 0x33));
  TenantEventDataProcessor p(spaceId,
                             {def(kTenant, a), def(kTenant, b), def(kOther, other), def(kTenant, lowerCase), def(kTenant, elsewhere)},
                             libraryOfTenant());
  auto r = p.Exec(chain_->Maker(), from);
  ASSERT_TRUE(r) << text(r.error());
  EXPECT_EQ(a->Seen(), range(5000, 30));
  EXPECT_EQ(b->Seen(), range(5000, 30));  // a second export of the same tenant gets the events too
  EXPECT_TRUE(other->Seen().empty());     // another tenant's
  EXPECT_TRUE(lowerCase->Seen().empty()); // scanned, but dispatch compares the exact name
  EXPECT_TRUE(elsewhere->Seen().empty()); // filtered by library
  EXPECT_EQ(r->failedEvents, 0u);
  // Definitions that received nothing move on to the head as well, since an event that is not
  // theirs does not hold them back.
  for (const auto& pr : r->progress) EXPECT_EQ(pr, (DefProgress{head() + 1, {}}));
}

TEST_F(Processor, FailedEventsAreRetriedAndExportedOnesNotRepeated) {
  const uint64_t from = head() + 1;
  // Three transactions give three blocks, so the failing one has delivered blocks on both sides.
  const uint64_t b1 = settle(5, 100), b2 = settle(5, 200), b3 = settle(5, 300);
  auto h = std::make_shared<Recorder>(), steady = std::make_shared<Recorder>();
  h->failBlocks = {b2};
  TenantEventDataProcessor p(spaceId, {def(kTenant, h), def(kTenant, steady)}, libraryOfTenant());
  auto r = p.Exec(chain_->Maker(), from);
  ASSERT_TRUE(r) << text(r.error());
  // These are the five events of b2 as seen by h; steady accepts the same events and adds no
  // failure.
  EXPECT_EQ(r->failedEvents, 5u);
  EXPECT_EQ(r->errors.size(), 5u);
  // The scan itself got to the head; the failure shows in the progress of the one definition.
  EXPECT_EQ(r->next, head() + 1);
  // The failing definition stays at the failed block and lists what it exported after it.
  ASSERT_EQ(r->progress[0].next, b2);
  // The events of b1 lie below next and need no entry. Those of b3 lie above it, and without their
  // keys the next run would deliver them again.
  ASSERT_EQ(r->progress[0].exported.size(), 5u);
  for (const auto& k : r->progress[0].exported) EXPECT_EQ(k.block, b3);
  EXPECT_EQ(r->progress[1], (DefProgress{head() + 1, {}}));
  EXPECT_EQ(h->Seen(), [&] {
    auto s = range(100, 5);
    s.merge(range(300, 5));
    return s;
  }());
  (void)b1;

  // The next run hands over the failed events only; then the definition is level with the other.
  h->failBlocks.clear();
  // This overload takes the progress of the earlier run, one entry per definition, in place of a
  // common start block.
  auto again = p.Exec(chain_->Maker(), r->progress);
  ASSERT_TRUE(again) << text(again.error());
  auto want = range(100, 5);
  want.merge(range(200, 5));
  want.merge(range(300, 5));
  // Each of the 15 time stamps must occur exactly once, so a repeat from b1 or b3 would fail here.
  EXPECT_EQ(h->Seen(), want);
  EXPECT_EQ(steady->Seen(), want);
  // Once the gap at b2 is closed, next jumps to the head and the list of exported keys is empty
  // again.
  EXPECT_EQ(again->progress[0], (DefProgress{head() + 1, {}}));
  EXPECT_EQ(again->failedEvents, 0u);
}

TEST_F(Processor, AFailedFinishKeepsTheDefinitionWhereItWas) {
  const uint64_t from = head() + 1;
  settle(3, 700);
  auto h = std::make_shared<Recorder>(), ok = std::make_shared<Recorder>();
  h->doneErr = errors::E("finish", errors::K::IO, "reason", "disk full");
  TenantEventDataProcessor p(spaceId, {def(kTenant, h), def(kTenant, ok)}, libraryOfTenant());
  auto r = p.Exec(chain_->Maker(), from);
  ASSERT_TRUE(r) << text(r.error());
  // A failed OnDone does not fail the run; it is reported separately from the event errors.
  ASSERT_EQ(r->finishErrors.size(), 1u);
  // HandleEvent accepted all three events, yet none counts as exported until OnDone succeeds. The
  // definition therefore stays at from with an empty list, and a later run starts there again.
  EXPECT_EQ(r->progress[0], (DefProgress{from, {}}));
  EXPECT_EQ(r->progress[1], (DefProgress{head() + 1, {}}));
  EXPECT_EQ(ok->done.load(), 1);  // the other handler is finished all the same
}

TEST_F(Processor, AFailedScanEndsTheRunUnfinished) {
  const uint64_t from = head() + 1;
  settle(3, 900);
  auto h = std::make_shared<Recorder>();
  TenantEventDataProcessor p(spaceId, {def(kTenant, h)}, libraryOfTenant());
  // The counter is shared, so copies of the lambda below count together.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto flaky = [inner = chain_->Maker(), calls]() -> errors::Result<server::trans::ClientPtr> {
    // fetch_add gives the value before the addition, so the second call is the one refused; the
    // first call and those after the second get a real client.
    if (calls->fetch_add(1) == 1) return std::unexpected(errors::E("dial", errors::K::IO, "reason", "refused"));
    return inner();
  };
  auto r = p.Exec(flaky, from);
  ASSERT_FALSE(r);
  EXPECT_NE(text(r.error()).find("refused"), std::string::npos);
  // With the scan incomplete, the handler must not be finished, even if it has already received
  // events.
  EXPECT_EQ(h->done.load(), 0);
}

}  // namespace
}  // namespace vyn::analytics
