// The event and usage exports end to end: the simulated chain with the real contracts, the fake content
// node holding a tenant's context and usage libraries, the readers of this module and the processor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "eth/common/keccak.hpp"
#include "src/analytics/event_export.hpp"
#include "src/analytics/event_processor.hpp"
#include "src/analytics/fabric_readers.hpp"
#include "src/analytics/file_sink.hpp"
#include "src/analytics/usage_export.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/fabric/handler_util.hpp"
#include "src/fabric/usage_test_util.hpp"
#include "src/server/trans/guarantor_batch.hpp"
#include "src/util/encoding/encoding.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::analytics {
namespace {

namespace id = format::id;
namespace fs = std::filesystem;
using eth::Address;
using fabric::FabricEthHandler;
using tests::chainsim::SimChain;
using tests::fakes::ContentNode;

std::string text(const errors::Err& e) { return e ? errors::NoTraceText(e) : "<none>"; }

// Serves the string in pieces as large as the caller's buffer. The position is held in a
// shared_ptr, so copies of the reader continue where the last call stopped instead of starting
// over.
client::api::Reader memReader(std::string data) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos](std::span<uint8_t> b) -> errors::Result<size_t> {
    // Once everything is read this yields 0, which marks the end. For 100 bytes and a buffer of
    // 64, the calls return 64, 36 and 0.
    size_t n = std::min(b.size(), data.size() - *pos);
    std::copy_n(data.data() + *pos, n, b.data());
    *pos += n;
    return n;
  };
}

class CollectSink final : public DataSink {
 public:
  // The time stamp is ignored, and rows are kept in the order they arrive.
  errors::Err PutData(int64_t, Row row) override {
    std::lock_guard lk(mu);
    rows.push_back(std::move(row));
    return nullptr;
  }
  errors::Err OnDone() override { return nullptr; }
  // The row of a user (by the "accessorAddress" or "Data.userAddress").
  Row* ofUser(const Address& user) {
    // Matches on Data.userAddress and returns the first hit. It takes no lock and hands out a
    // pointer into the vector, so call it after the run has ended; a further PutData could
    // invalidate the pointer.
    for (auto& r : rows) {
      auto* d = r["Data"].map();
      if (d != nullptr && d->contains("userAddress") && (*d)["userAddress"] == Value(user)) return &r;
    }
    return nullptr;
  }
  std::mutex mu;
  std::vector<Row> rows;
};

// Addresses differ in the last byte alone, so each n gives its own user.
Address user(uint8_t n) {
  Address a;
  a[0] = 0xcc;
  a[19] = n;
  return a;
}

// One chain with a content space whose owner (account 0) is the KMS, its library mapped to the tenant,
// the tenant's context and usage libraries, and a content node that trusts the KMS key.
class ExportChain : public ::testing::Test {
 protected:
  // The order matters: the libraries need the content space and a running node, and settings()
  // later needs the ids of both libraries.
  static void SetUpTestSuite() {
    chain_ = new SimChain(3);
    auto tm = chain_->Manager(0);
    auto s = tests::chainsim::DeployContentSpace(*tm, 2);
    ASSERT_TRUE(s) << text(s.error());
    space_ = new tests::chainsim::ContentSpace(*s);
    ASSERT_TRUE(tests::chainsim::UseLegacyContentFactory(*tm, *space_));
    // Account 2 stands for a content node that writes usage parts: it has an access wallet in the space.
    auto nodeTm = chain_->Manager(2);
    auto client = nodeTm->MakeClient();
    ASSERT_TRUE(client);
    server::trans::ClientCloser closer(*client);
    auto sp = contracts::build::NewBaseContentSpace(space_->space, *client);
    ASSERT_TRUE(sp);
    ASSERT_TRUE(nodeTm->ExecWaitTrans([&](const auto& o) { return sp->CreateAccessWallet(o); }, true));
    // This is the key that authority() signs with, so the node accepts the requests of the
    // handlers below.
    node_ = new ContentNode(ContentNode::Options{.trustedKms = chain_->keys[0].address()});
    ASSERT_EQ(node_->Start(), "");
    auto ta = authority();
    // The library id is left empty here, so the handler sets up a library for the tenant; its id
    // is kept for the tests, which pass it in explicitly.
    auto cxt = FabricEthHandler::MakeFabricContextHandler(tm, spaceId(), kTenant, {}, kmsId(), ta, node_->Url());
    ASSERT_TRUE(cxt) << text(cxt.error());
    cxtLib_ = new id::ID((*cxt)->GetTargetLibraryID());
    auto usage = FabricEthHandler::MakeFabricUsageHandler(tm, spaceId(), kTenant, {}, kmsId(), ta, node_->Url());
    ASSERT_TRUE(usage) << text(usage.error());
    usageLib_ = new id::ID((*usage)->GetTargetLibraryID());
  }
  static void TearDownTestSuite() {
    delete usageLib_;
    delete cxtLib_;
    delete node_;
    delete space_;
    delete chain_;
  }
  void SetUp() override { tm = chain_->Manager(0); }

  // Signs with the key of account 0, the same account that tm sends transactions from.
  static std::shared_ptr<auth::SecpAuthorizer> authority() {
    return auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(chain_->keys[0]), nullptr);
  }
  static id::ID spaceId() { return id::NewID(id::QSpace, space_->space.view()); }
  // The KMS id is the address of account 0, which must agree with trustedKms of the node.
  static id::ID kmsId() { return id::NewID(id::KMS, chain_->keys[0].address().view()); }

  DataHandlerSettings settings() {
    DataHandlerSettings s;
    s.spaceId = spaceId();
    s.kmsId = kmsId();
    s.fabricUrl = node_->Url();
    s.kmsTransMan = tm;
    s.authorizer = authority();
    // Maps the content library and the tenant's own two libraries to the tenant. The usage library
    // has to be among them, because the usage export works on commits made in it. The lambda uses
    // static members and captures nothing, so it stays valid for the whole suite.
    s.resolveTenantId = [](const id::ID&, const Address& lib) -> errors::Result<id::ID> {
      if (lib == space_->library || lib == fabric::addrOf(*cxtLib_) || lib == fabric::addrOf(*usageLib_)) return kTenant;
      return std::unexpected(errors::E("resolve tenant", errors::K::NotExist, "library", lib.hex()));
    };
    return s;
  }
  // Adapts the address-based resolver of the settings to the processor, which asks by library id.
  // The settings are copied into the lambda, so it does not depend on a local variable.
  LibraryTenantResolver libraryTenants() {
    auto s = settings();
    return [s](const id::ID& space, const id::ID& lib) { return s.resolveTenantId(space, fabric::addrOf(lib)); };
  }
  // Ignores space and tenant and answers the given id, which lets a test hand in an empty or a
  // wrong library.
  LibraryOfTenant library(const id::ID& lib) {
    return [lib](const id::ID&, const id::ID&) -> errors::Result<id::ID> { return lib; };
  }
  uint64_t head() { return chain_->sim->headerByNumber(std::nullopt)->number; }

  struct Charge {
    Address user;
    uint64_t ts;
    // Goes into the event as its context hash and is what the reader uses to find the context
    // part.
    eth::Hash digest;
  };
  // Settles all charges in one transaction, so their events share a block. A failing ASSERT leaves
  // this function but not the test that called it.
  void settle(const std::vector<Charge>& charges) {
    server::trans::GuarantorBatch b;
    b.spaceAddr = space_->space;
    for (const auto& c : charges) {
      b.opCodes.push_back(1);
      b.from.push_back(c.user);
      // All charges go to the first content, so the expected objectAddress and qid are the same
      // for every row.
      b.to.push_back(space_->contents[0]);
      b.reqNonces.emplace_back(0);
      b.val.emplace_back(0);
      b.nonce.emplace_back(long(c.ts));
      b.ctxHashes.push_back(c.digest);
    }
    auto st = server::trans::ProcessGuarantorBatch(*tm, b);
    ASSERT_TRUE(st) << text(st.error());
  }
  // The processor gets a ready handler, so the type, sink and key members stay at their defaults.
  TenantExportDef def(std::shared_ptr<ExportHandler> h) {
    TenantExportDef d;
    d.TenantId = kTenant;
    d.Handler = std::move(h);
    return d;
  }

  static inline const id::ID kTenant = id::NewID(id::Tenant, eth::Bytes(20, 0x5e));
  static inline SimChain* chain_ = nullptr;
  static inline tests::chainsim::ContentSpace* space_ = nullptr;
  static inline ContentNode* node_ = nullptr;
  static inline id::ID* cxtLib_ = nullptr;
  static inline id::ID* usageLib_ = nullptr;
  server::trans::TransManPtr tm;
};

TEST_F(ExportChain, AccessEventsWithTheirContext) {
  // The daemon's flush wrote the context of two requests of one day into one part.
  const uint64_t ts1 = 1'700'000'000'001, ts2 = 1'700'000'000'002, ts3 = 1'700'000'000'003;
  auto cxt = FabricEthHandler::MakeFabricContextHandler(tm, spaceId(), kTenant, *cxtLib_, kmsId(), authority(), node_->Url());
  ASSERT_TRUE(cxt) << text(cxt.error());
  // One JSON record per line, keyed by ":", the checksummed user address, ":" and the request
  // time. The record of user 9 has the same time as that of user 1, so a lookup that ignored the
  // address could pick the wrong one.
  const std::string lines = R"({"_cxt_key":":)" + eth::toChecksumHex(user(1)) + ":" + std::to_string(ts1) +
                            R"(","ip":"203.0.113.1"})" "\n" R"({"_cxt_key":":)" + eth::toChecksumHex(user(9)) + ":" +
                            std::to_string(ts1) + R"(","ip":"203.0.113.9"})" "\n";
  // The returned digest identifies the part, and the charges below refer to it. The partition
  // comes from ts1; the three times are a millisecond apart and fall on the same day.
  auto digest = (*cxt)->WriteContextData(fabric::makeTargetPartitionKey(fabric::ContextPartitionPrefix, ts1), memReader(lines));
  ASSERT_TRUE(digest) << text(digest.error());
  const eth::Hash unknown = eth::keccak256(std::string_view("never written"));

  // Taken after the set-up and before the charges, so the scan covers the block of the charges and
  // nothing earlier.
  const uint64_t from = head() + 1;
  settle({{user(1), ts1, *digest},   // context found
          {user(2), ts2, *digest},   // part read, no record for this user
          {user(3), ts3, unknown},   // part not there: no context, one warning
          {user(4), ts3, unknown},
          {user(5), 0, *digest}});   // no request time: the block's time
  const uint64_t block = head();

  // The test keeps its own pointer to the reader so that it can ask for the read count after the
  // run.
  auto reader = std::make_shared<ContextDataHandler>(settings(), library(*cxtLib_));
  auto sink = std::make_shared<CollectSink>();
  auto h = MakeEventExportHandler(nlohmann::json::object(), sink, reader);
  ASSERT_TRUE(h) << text(h.error());
  TenantEventDataProcessor p(spaceId(), {def(*h)}, libraryTenants());
  // Taken after the last transaction of the set-up, so a transaction sent by account 0 during the
  // export would raise it.
  const uint64_t nonce = *tm->CurrentNonce();
  auto r = p.Exec(chain_->Maker(), from);
  ASSERT_TRUE(r) << text(r.error());
  EXPECT_EQ(r->failedEvents, 0u) << (r->errors.empty() ? "" : text(r->errors[0]));
  ASSERT_EQ(sink->rows.size(), 5u);
  EXPECT_EQ(*tm->CurrentNonce(), nonce);  // reading sent nothing
  // Users 1, 2 and 5 share the written digest and users 3 and 4 the unknown one. Five events thus
  // cost two reads, and the failed read is not repeated either.
  EXPECT_EQ(reader->PartReads(), 2u);     // one read per digest

  const std::string digest64 = util::encoding::Base64Encode(digest->view());
  const std::string qid = id::NewID(id::Q, space_->contents[0].view()).String();
  Row* r1 = sink->ofUser(user(1));
  ASSERT_NE(r1, nullptr);
  // The record's key comes out empty in the context, while its other members are passed on
  // unchanged.
  EXPECT_EQ(PlainText((*r1)["Context"]), "map[_cxt_key: ip:203.0.113.1]");
  EXPECT_EQ(PlainText((*(*r1)["Data"].map())["contextHash"]), digest64);
  // The charge names a content object, while the parent address in the row is the library of that
  // object.
  EXPECT_EQ((*r1)["parentAddress"], Value(space_->library));
  EXPECT_EQ((*r1)["accessorAddress"], Value(user(1)));
  EXPECT_EQ((*r1)["objectAddress"], Value(space_->contents[0]));
  EXPECT_EQ(PlainText((*r1)["qid"]), qid);
  EXPECT_EQ(PlainText((*r1)["ts_millis"]), std::to_string(ts1));
  EXPECT_EQ(PlainText((*r1)["EventName"]), "AccessRequest");
  EXPECT_EQ(PlainText((*r1)["BlockNumber"]), std::to_string(block));

  Row* r2 = sink->ofUser(user(2));
  ASSERT_NE(r2, nullptr);
  // A missing context leaves the member out rather than storing an empty one, and the event is
  // still exported with its hash.
  EXPECT_FALSE(r2->contains("Context"));
  EXPECT_EQ((*r2)["accessorAddress"], Value(user(2)));
  EXPECT_EQ(PlainText((*(*r2)["Data"].map())["contextHash"]), digest64);
  Row* r3 = sink->ofUser(user(3));
  ASSERT_NE(r3, nullptr);
  EXPECT_FALSE(r3->contains("Context"));
  Row* r5 = sink->ofUser(user(5));
  ASSERT_NE(r5, nullptr);
  // The header time is in seconds and ts_millis in milliseconds, hence the factor 1000: a block at
  // 1'700'000'000 gives 1'700'000'000'000.
  EXPECT_EQ(PlainText((*r5)["ts_millis"]), std::to_string(chain_->sim->headerByNumber(block)->time * 1000));
}

TEST_F(ExportChain, AContextLibraryIsNeverMadeByAnExport) {
  const uint64_t nonce = *tm->CurrentNonce();
  // The empty id stands for a tenant that has no context library yet.
  ContextDataHandler none(settings(), library(id::ID()));
  auto got = none.GetEventContext(eth::keccak256(std::string_view("x")), space_->library, user(1), 1'700'000'000'000);
  ASSERT_FALSE(got);
  EXPECT_NE(text(got.error()).find("tenant has no context library: " + kTenant.String()), std::string::npos);
  // A library that is not the tenant's context library (its usage library) is refused the same way.
  ContextDataHandler wrong(settings(), library(*usageLib_));
  got = wrong.GetEventContext(eth::keccak256(std::string_view("y")), space_->library, user(1), 1'700'000'000'000);
  ASSERT_FALSE(got);
  EXPECT_NE(text(got.error()).find("is not a context library"), std::string::npos) << text(got.error());
  // One check covers both attempts: neither the missing nor the wrong library led to a transaction
  // that would have set one up.
  EXPECT_EQ(*tm->CurrentNonce(), nonce);
}

TEST_F(ExportChain, UsageRecordsOfCommittedVersions) {
  constexpr uint64_t kDay = 1'709'596'800'000;  // 5 March 2024, 00:00 UTC
  auto usage = FabricEthHandler::MakeFabricUsageHandler(tm, spaceId(), kTenant, *usageLib_, kmsId(), authority(), node_->Url());
  ASSERT_TRUE(usage) << text(usage.error());
  // Gives account 2, which stands for the node that writes usage parts, rights on the object for
  // this day.
  auto qid = (*usage)->EnsureTargetObjectWithRights(*usageLib_, kDay, {chain_->keys[2].address()});
  ASSERT_TRUE(qid) << text(qid.error());

  // The rows describe the playout of another content, 0x42; the object that holds the part is a
  // different one. The qid checked below is the one from the rows.
  const eth::Bytes part =
      fabric::testutil::usagePart(fabric::testutil::playoutRows(kTenant, id::NewID(id::Q, eth::Bytes(20, 0x42)), kDay, 3));
  const std::string version = node_->PutVersion(*usageLib_, *qid, "{}", {std::string(part.begin(), part.end())});
  // Taken after the object was made and before the commit, so that the commit falls into the
  // scanned range.
  const uint64_t from = head() + 1;
  auto ref = format::hash::FromString(version);
  // Two checks: the parse must succeed, and the hash it gives must not be empty.
  ASSERT_TRUE(ref && *ref);
  ASSERT_TRUE((*usage)->CommitContent(*qid, *ref)) << "commit";

  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("export-chain-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The first argument is a prefix, not a file name: the sink appends the day and the extension,
  // which gives usage-2024-03-05.ndjson here. With compression off, the test can read it as plain
  // text.
  auto sink = std::make_shared<FileSink>((dir / "usage").string(), false);
  auto reader = std::make_shared<UsageDataHandler>(settings(), library(*usageLib_));
  auto h = MakeUsageExportHandler(nlohmann::json::object(), sink, reader, *usageLib_);
  ASSERT_TRUE(h) << text(h.error());
  auto events = std::make_shared<CollectSink>();
  auto access = MakeEventExportHandler(nlohmann::json::object(), events,
                                       std::make_shared<ContextDataHandler>(settings(), library(*cxtLib_)));
  // Both definitions see the same commit, so the second one checks that an event export leaves
  // usage commits alone.
  TenantEventDataProcessor p(spaceId(), {def(*h), def(*access)}, libraryTenants());
  auto r = p.Exec(chain_->Maker(), from);
  ASSERT_TRUE(r) << text(r.error());
  EXPECT_EQ(r->failedEvents, 0u) << (r->errors.empty() ? "" : text(r->errors[0]));

  std::ifstream in(dir / "usage-2024-03-05.ndjson");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // A file that could not be opened gives no lines and stops the test here.
  ASSERT_EQ(lines.size(), 3u);
  std::set<int64_t> segments;
  for (const auto& l : lines) {
    segments.insert(l["playout_segment_num"].get<int64_t>());
    EXPECT_EQ(l["playout_format"], "720p");
    EXPECT_EQ(l["qid"], id::NewID(id::Q, eth::Bytes(20, 0x42)).String());
    // The commit was the last transaction, so its block is still the head.
    EXPECT_EQ(l["block_number"], head());
    // The time of a row is the start of the playout, not the time of the commit.
    EXPECT_EQ(l["ts_millis"], l["start_time"]);
    EXPECT_TRUE(l.contains("sessionID") && l.contains("insertID"));
    EXPECT_FALSE(l.contains("id"));
  }
  // Compared as a set, since the order of the lines does not matter; with three lines, three
  // different numbers also rule out a duplicate.
  EXPECT_EQ(segments, (std::set<int64_t>{0, 1, 2}));
  EXPECT_TRUE(events->rows.empty());  // commits are not access events
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyn::analytics
