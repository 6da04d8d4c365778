// The node service on a real node: its life cycle and readiness, its accounts, the default content space,
// the index kept from contract events (also across a chain reorganisation) and the watchers' recovery.
#include "src/server/svc/service.hpp"

#include <gtest/gtest.h>

#include "eth/types/contract_address.hpp"

#include <chrono>
#include <regex>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/engines/faker.hpp"
#include "eth/core/chain_makers.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/ethclient/client.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/types/contract_address.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/format/hash/hash.hpp"
#include "src/server/trans/catalogue.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "src/server/svc/testing.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::svc {
namespace {

using namespace std::chrono_literals;
using namespace svc::testing;
using eth::Address;
namespace id = format::id;
namespace cb = contracts::build;

// ---- life cycle

// A background part that records what it sees.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return steps;
  }
};

class RecordingTask final : public ServiceTask {
 public:
  RecordingTask(std::string name, std::shared_ptr<Recorder> rec, VynService& svc)
      : name_(std::move(name)), rec_(std::move(rec)), svc_(svc) {}
  void Start() override { rec_->add(name_ + " start" + (svc_.IsReady() ? " (ready)" : "")); }
  errors::Result<void> Shutdown(std::chrono::nanoseconds) override {
    // The database is still there for a run that finishes now.
    vyn_db::ChannelDetail d;
    d.OpCode = vyn_db::OpAccessRequest;
    auto put = svc_.PutChannelDetail(Address{}, Address{}, Address{}, 1, d);
    rec_->add(name_ + " stop, database " + (put ? "open" : "closed"));
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Recorder> rec_;
  VynService& svc_;
};

TEST(VynService, LifeCycleOrderAndReadiness) {
  auto rec = std::make_shared<Recorder>();
  NodeSetup s;
  s.initTimeout = 300ms;
  s.ext.Apis = [rec](VynService&) {
    rec->add("apis");
    return std::vector<eth::rpc::API>{};
  };
  s.ext.BatchWorker = [rec](VynService& svc) {
    rec->add("worker made");
    return std::make_shared<RecordingTask>("worker", rec, svc);
  };
  ServiceNode n(s);
  ASSERT_TRUE(n.Register());
  EXPECT_EQ(rec->get(), std::vector<std::string>{"apis"});
  // The key server of a node without a KMS account listens and has no routes.
  EXPECT_EQ(n.svc->ServeHTTP(KeyRequest{.method = "GET", .path = "/jwt/q/x"}).status, 404);

  // Before PostStart a request waits the configured time, then fails; with no time at all it fails at once.
  auto t0 = std::chrono::steady_clock::now();
  auto early = n.svc->waitReady();
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(early);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(std::regex_match(errors::NoTraceText(early.error()),
                               std::regex(R"(server not ready after waiting [0-9.]+m?s)")))
      << errors::NoTraceText(early.error());
  n.cfg->SvcConfig->ApiRequestInitTimeout = 0ms;
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(n.svc->waitReady());
  // Well under the default limit (5 s), so a zero read as "the default" or as "no limit" shows, and far above
  // what a loaded machine adds to a call that does not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  // A request waiting when PostStart completes goes on at once.
  n.cfg->SvcConfig->ApiRequestInitTimeout = 60s;
  std::atomic<bool> waiterOk{false}, waiterDone{false};
  std::jthread waiter([&] {
    waiterOk = bool(n.svc->waitReady());
    waiterDone = true;
  });
  n.Start();
  ASSERT_TRUE(eventually([&] { return n.svc->KeyServerPort() != 0; }));
  EXPECT_FALSE(waiterDone);
  ASSERT_TRUE(n.PostStart());
  ASSERT_TRUE(eventually([&] { return waiterDone.load(); }, 10s));
  EXPECT_TRUE(waiterOk);
  EXPECT_TRUE(n.svc->IsReady());
  n.cfg->SvcConfig->ApiRequestInitTimeout = 0ms;
  EXPECT_TRUE(n.svc->waitReady());

  // The worker starts before readiness and stops before the database goes.
  ASSERT_TRUE(n.node->close());
  n.node.reset();
  EXPECT_EQ(rec->get(), (std::vector<std::string>{"apis", "worker made", "worker start", "worker stop, database open"}));
  EXPECT_EQ(n.logs.count("STOPPING key service"), 1u);
  EXPECT_EQ(n.logs.count("Key service HTTP server stopped normally"), 1u);
}

// ---- accounts

TEST(VynService, NodeWithoutKmsAccount) {
  ServiceNode n;
  n.Up();
  auto& s = *n.svc;
  EXPECT_FALSE(s.KeyMan());
  EXPECT_FALSE(s.Authorizer());
  EXPECT_FALSE(s.KmsTransMan());
  EXPECT_FALSE(s.BindContext());
  EXPECT_FALSE(s.OAuthBindings());
  ASSERT_TRUE(s.NodeTransMan());
  EXPECT_EQ(s.NodeTransMan()->GetAddress(), n.nodeKey.address());
  auto req = s.MakeContentRequest();
  ASSERT_FALSE(req);
  EXPECT_EQ(errors::NoTraceText(req.error()), "authorization failure - this service is not a KMS");
  EXPECT_FALSE(s.GetOTPTrustProvider());
  EXPECT_FALSE(s.GetRequestSecpAuthorizer());
  EXPECT_FALSE(s.MakeIssuerUserAddress("issuer", "user"));
  auto merge = s.MergeNtpState("t", "i", "o", {});
  ASSERT_FALSE(merge);
  EXPECT_EQ(errors::NoTraceText(merge.error()), "not currently implemented");
  EXPECT_EQ(n.logs.count("initialized TRUSTED AUTH provider"), 0u);
}

TEST(VynService, KmsAccountsAndTheirTransactor) {
  ServiceNode n(NodeSetup{.kmsAccounts = 2});
  n.Up();
  auto& s = *n.svc;
  // The first of the listed accounts supplies the KMS key.
  ASSERT_TRUE(s.KeyMan());
  EXPECT_EQ(s.KeyMan()->GetKMSAddr(), n.kmsKeys[0].address());
  EXPECT_EQ(n.logs.count("initialized TRUSTED AUTH provider"), 1u);
  ASSERT_TRUE(s.KmsTransMan());
  EXPECT_EQ(s.KmsTransMan()->GetAddress(), n.kmsKeys[0].address());
  EXPECT_TRUE(s.BindContext());
  EXPECT_TRUE(s.OAuthBindings());
  EXPECT_TRUE(s.MakeContentRequest());
  auto user = s.MakeIssuerUserAddress("https://issuer.example", "user-1");
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, *s.MakeIssuerUserAddress("https://issuer.example", "user-1"));
  EXPECT_NE(*user, *s.MakeIssuerUserAddress("https://issuer.example", "user-2"));

  // The KMS transactor signs for its own account only, and what it signs is that account's.
  auto opts = NewVynTransactor(s.Authorizer(), kChainId);
  EXPECT_EQ(opts.from, n.kmsKeys[0].address());
  eth::Transaction tx;
  tx.gas = 21000;
  tx.to = n.nodeKey.address();
  auto other = opts.signer(n.nodeKey.address(), tx);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "not authorized to sign this account");
  auto mine = opts.signer(opts.from, tx);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*eth::Signer::eip155(kChainId).sender(*mine), n.kmsKeys[0].address());
  // And the KMS account sends through its manager.
  auto c = s.MakeEthClient();
  trans::ClientCloser closer(c);
  auto sent = s.KmsTransMan()->SendFunds(c, n.nodeKey.address(), eth::uint256(1));
  EXPECT_TRUE(sent) << errors::NoTraceText(sent.error());
}

// A batch worker whose run waits for the receipt of the transaction it is handed; its shutdown waits for the
// run until the deadline, as the real worker does.
class WaitingWorker final : public ServiceTask {
 public:
  explicit WaitingWorker(VynService& svc) : svc_(svc) {}
  void Start() override {
    task_ = std::jthread([this] {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return tx_.has_value(); });
      const eth::Transaction tx = *tx_;
      lk.unlock();
      auto r = svc_.KmsTransMan()->WaitReceipt(tx);
      lk.lock();
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  errors::Result<void> Shutdown(std::chrono::nanoseconds deadline) override {
    std::unique_lock lk(mu_);
    if (!tx_) {
      tx_ = eth::Transaction{};  // never handed one: the run ends at once
    }
    cv_.notify_all();
    if (!cv_.wait_for(lk, deadline, [&] { return result_.has_value(); }))
      return std::unexpected(errors::Str("context deadline exceeded"));
    lk.unlock();
    task_.join();
    return {};
  }
  void Hand(const eth::Transaction& tx) {
    std::lock_guard lk(mu_);
    tx_ = tx;
    cv_.notify_all();
  }
  std::optional<errors::Result<eth::Receipt>> Result() {
    std::lock_guard lk(mu_);
    return result_;
  }

 private:
  VynService& svc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<eth::Transaction> tx_;
  std::optional<errors::Result<eth::Receipt>> result_;
  std::jthread task_;
};

TEST(VynService, StopEndsABatchRunWaitingForItsReceiptAtOnce) {
  std::shared_ptr<WaitingWorker> worker;
  NodeSetup setup{.kmsAccounts = 1};
  setup.ext.BatchWorker = [&](VynService& svc) {
    worker = std::make_shared<WaitingWorker>(svc);
    return worker;
  };
  ServiceNode n(setup);
  n.Up();
  auto& s = *n.svc;
  ASSERT_TRUE(worker);
  n.cfg->SvcConfig->Timeout = std::chrono::milliseconds(60s);
  // A transfer that is never mined (no sealing): the run waits for its receipt (up to a minute).
  n.chain->stopMining();
  auto c = s.MakeEthClient();
  auto tx = s.KmsTransMan()->ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
    eth::Transaction t;
    t.nonce = *o.nonce;
    t.to = n.nodeKey.address();
    t.value = eth::uint256(1);
    t.gas = 21000;
    t.gasPrice = eth::uint256(1000000000);
    auto signed_ = eth::bind::signTx(o, t);
    if (!signed_) return signed_;
    if (auto ok = c->sendTransaction(*signed_); !ok) return std::unexpected(ok.error());
    return *signed_;
  });
  c->close();
  ASSERT_TRUE(tx) << errors::NoTraceText(tx.error());
  worker->Hand(*tx);

  // The stop ends the wait at once, so the worker's shutdown does not run into its deadline.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(n.node->close());
  n.node.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(n.logs.count("failed BATCH WORKER shutdown"), 0u);
  auto r = worker->Result();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(errors::Is(r->error(), errors::K::Cancelled)) << errors::NoTraceText(r->error());
}

TEST(VynService, RegistrationRefusals) {
  {
    ServiceNode n(NodeSetup{.kmsAccounts = 1, .kmsPassphrase = "wrong"});
    EXPECT_FALSE(n.Register());
  }
  {
    // The node account cannot also be a KMS account.
    ServiceNode n(NodeSetup{.kmsAccounts = 1});
    ASSERT_TRUE(n.Register());
    n.cfg->KmsAccount = n.cfg->NodeAccount;
    auto again = VynService::RegisterVynService(*n.node, n.cfg);
    ASSERT_FALSE(again);
    EXPECT_EQ(errors::NoTraceText(again.error()), "coinbase and kms-accounts are same");
  }
  {
    // A key service port past 16 bits is refused, not wrapped onto another port.
    ServiceNode n(NodeSetup{.kmsAccounts = 1});
    ASSERT_TRUE(n.Register());
    n.cfg->VynPort = 100588;
    auto again = VynService::RegisterVynService(*n.node, n.cfg);
    ASSERT_FALSE(again);
    EXPECT_EQ(errors::NoTraceText(again.error()), "vyn service port 100588 is out of range 0-65535");
  }
}

// ---- the default content space

TEST(VynService, DefaultSpaceAddress) {
  ServiceNode n;
  n.Up();
  const Address expected = eth::CreateAddress(n.nodeKey.address(), 0);
  EXPECT_EQ(*n.svc->GetDefaultSpaceAddr(false), expected);
  auto required = n.svc->GetDefaultSpaceAddr(true);
  ASSERT_FALSE(required);
  EXPECT_EQ(errors::NoTraceText(required.error()), "configured space ID is required but not present");
  const Address configured = eth::HexToAddress("0x00000000000000000000000000000000000000a1");
  n.cfg->SvcConfig->SpaceIdStr = idOf(id::QSpace, configured).String();
  EXPECT_EQ(*n.svc->GetDefaultSpaceAddr(true), configured);
  n.cfg->SvcConfig->SpaceIdStr = "not an id";
  EXPECT_FALSE(n.svc->GetDefaultSpaceAddr(false));
}

TEST(VynService, InitSpaceOnTheZeroValidatorOnly) {
  {
    ServiceNode n(NodeSetup{.initSpace = config::SpaceInitOn});
    ASSERT_TRUE(n.Register());
    n.Start();
    ASSERT_TRUE(n.PostStart(eth::HexToAddress("0x00000000000000000000000000000000000000b1")));
    EXPECT_EQ(n.logs.count("flag 'init-space' is specified but this node is not the 0th validator - ignoring"), 1u);
    EXPECT_EQ(n.cfg->SvcConfig->SpaceIdStr, "");
  }
  ServiceNode n(NodeSetup{.initSpace = config::SpaceInitOn});
  n.Up();
  const Address expected = eth::CreateAddress(n.nodeKey.address(), 0);
  EXPECT_EQ(n.cfg->SvcConfig->SpaceIdStr, idOf(id::QSpace, expected).String());
  EXPECT_EQ(n.logs.field("created DEFAULT SPACE with node account", "space ID"), n.cfg->SvcConfig->SpaceIdStr);
  EXPECT_TRUE(*n.tm().CheckCodeAt(expected));
  EXPECT_EQ(*n.svc->GetDefaultSpaceAddr(true), expected);
}

// ---- contract events and the index

TEST(VynService, IndexFollowsLibraryContentAndVersionEvents) {
  ServiceNode n;
  n.Up();
  auto space = tests::chainsim::DeployContentSpace(n.tm(), 2);
  ASSERT_TRUE(space) << errors::NoTraceText(space.error());
  const auto spaceId = idOf(id::QSpace, space->space);
  ASSERT_TRUE(eventually([&] { return n.contentsOf(space->space, space->library).size() == 2; }));
  auto libs = n.svc->IndexDB()->GetLibraries(spaceId, std::nullopt, 10);
  ASSERT_TRUE(libs);
  EXPECT_EQ(libs->ids, std::vector<id::ID>{idOf(id::QLib, space->library)});
  // The new library is mapped in the tenant context (to the default tenant), and its objects with it.
  auto tenant = n.svc->TenantContext()->MapLibraryIdToTenantId(spaceId, idOf(id::QLib, space->library));
  ASSERT_TRUE(tenant) << errors::NoTraceText(tenant.error());
  auto direct = ethutils::IdToAddress(*tenant);
  auto viaObject = n.svc->MapObjAddrToTenantAddr(space->contents[0]);
  ASSERT_EQ(viaObject.has_value(), direct.has_value());
  if (direct) EXPECT_EQ(*viaObject, *direct);
  EXPECT_FALSE(n.svc->MapObjAddrToTenantAddr(eth::HexToAddress("0x00000000000000000000000000000000000000e5")));

  // Versions: each confirmed commit becomes the latest; deleting the latest falls back to the one before.
  auto client = n.svc->MakeEthClient();
  trans::ClientCloser closer(client);
  auto content = cb::NewBaseContent(space->contents[0], client);
  ASSERT_TRUE(content);
  const std::string v1 = versionHash(space->contents[0], 1), v2 = versionHash(space->contents[0], 2);
  for (const auto& v : {v1, v2}) {
    auto r = n.tm().ExecWaitTrans([&](const auto& o) { return content->Commit(o, v); }, false);
    ASSERT_TRUE(r) << errors::NoTraceText(r.error());
    ASSERT_TRUE(eventually([&] { return n.latestOf(space->contents[0]) == v; })) << n.latestOf(space->contents[0]);
  }
  auto del = n.tm().ExecWaitTrans([&](const auto& o) { return content->DeleteVersion(o, v2); }, false);
  ASSERT_TRUE(del);
  EXPECT_TRUE(eventually([&] { return n.latestOf(space->contents[0]) == v1; })) << n.latestOf(space->contents[0]);

  // A deleted object leaves the library's list.
  auto lib = cb::NewBaseLibrary(space->library, client);
  ASSERT_TRUE(lib);
  auto gone = n.tm().ExecWaitTrans([&](const auto& o) { return lib->DeleteContent(o, space->contents[1]); }, false);
  ASSERT_TRUE(gone) << errors::NoTraceText(gone.error());
  EXPECT_TRUE(eventually([&] { return n.contentsOf(space->space, space->library).size() == 1; }));
  EXPECT_EQ(n.logs.count("failed HANDLING LOG"), 0u);

  // A validation scan finds everything in place.
  auto started = n.svc->validateIndexes();
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->starts_with("STARTED VALIDATE. Search for log prefix 'VALIDATE INDEXES - "));
  const std::string prefix = started->substr(started->find('\'') + 1, started->rfind('\'') - started->find('\'') - 1);
  ASSERT_TRUE(eventually([&] { return n.logs.field(prefix, "status") == "COMPLETE"; })) << *started;
  EXPECT_EQ(n.logs.count("failed HANDLING LOG"), 0u);
  EXPECT_EQ(n.contentsOf(space->space, space->library).size(), 1u);
}

TEST(VynService, TwoBlockReorganisationLeavesTheIndexCorrect) {
  ServiceNode n;
  n.Up();
  auto space = tests::chainsim::DeployContentSpace(n.tm(), 0);
  ASSERT_TRUE(space) << errors::NoTraceText(space.error());
  auto common = n.chain->chain().currentBlock();
  // Branch A: two blocks, one new content object in each.
  auto client = n.svc->MakeEthClient();
  trans::ClientCloser closer(client);
  auto lib = cb::NewBaseLibrary(space->library, client);
  ASSERT_TRUE(lib);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(n.tm().ExecWaitTrans([&](const auto& o) { return lib->CreateContent(o, Address{}); }, false));
  ASSERT_EQ(n.chain->chain().currentBlock().header.number, common.header.number + 2);
  ASSERT_TRUE(eventually([&] { return n.contentsOf(space->space, space->library).size() == 2; }));
  const auto created = n.contentsOf(space->space, space->library);

  // Branch B: three empty blocks on the common block win; the two objects are gone from the chain.
  n.chain->stopMining();
  auto branch = eth::core::generateChain(n.chain->chain().config(), common, n.chain->engine(), n.chain->chain().db(), 3,
                                         [](eth::core::BlockGen& g) {
                                           g.offsetTime(-9);
                                           g.setExtra({0xbb});
                                         });
  ASSERT_TRUE(branch);
  // The sealed blocks run ahead of the wall clock (a second each); the engine takes them as they come.
  auto* faker = dynamic_cast<eth::engines::Faker*>(&n.chain->engine());
  ASSERT_NE(faker, nullptr);
  faker->setClock([] { return uint64_t(1) << 62; });
  ASSERT_TRUE(n.chain->chain().insertChain(*branch));
  ASSERT_EQ(n.chain->chain().currentBlock().hash(), branch->back().hash());
  EXPECT_TRUE(eventually([&] { return n.contentsOf(space->space, space->library).empty(); }));
  EXPECT_GE(n.logs.count("got REMOVED trans log"), 2u);
  // Taken out, not marked deleted: the objects may come back.
  EXPECT_FALSE(*n.svc->IndexDB()->CheckAddressDeleted(*ethutils::IdToAddress(created[0])));

  // Sealing again brings the returned transactions back on the new branch, and the objects with them.
  ASSERT_TRUE(n.chain->startMining(1));
  EXPECT_TRUE(eventually([&] { return n.contentsOf(space->space, space->library).size() == 2; }));
  EXPECT_EQ(n.contentsOf(space->space, space->library), created);
}

// The dispatcher over logs made by hand: every topic with a handler is handled, the others are warned about,
// and the history drops a log seen before.
TEST(VynService, LogDispatchAndHistory) {
  for (int64_t history : {-1, 0, 1000}) {
    ServiceNode n(NodeSetup{.logHistory = history});
    n.Up();
    auto table = n.svc->makeWatchAllFilterAndHandlers();
    ASSERT_TRUE(table);
    const auto& [query, handlers] = *table;
    ASSERT_EQ(handlers.size(), 12u);
    ASSERT_EQ(query.topics.size(), 1u);
    EXPECT_EQ(query.topics[0].size(), 12u);

    std::unique_ptr<LogHistory> cache;
    if (history >= 1) cache = std::make_unique<LogHistory>(size_t(history));
    auto word = [](const Address& a) {
      eth::Bytes w(12, 0);
      w.insert(w.end(), a.begin(), a.end());
      return w;
    };
    eth::Log created;
    created.address = eth::HexToAddress("0x00000000000000000000000000000000000000c1");
    created.topics = {trans::LibraryABI().event("ContentObjectCreated")->id};
    for (uint8_t b : {0xd1, 0x00, 0xe1}) {
      auto w = word(eth::HexToAddress("0x00000000000000000000000000000000000000" + eth::toHex(eth::Bytes{b})));
      created.data.insert(created.data.end(), w.begin(), w.end());
    }
    created.blockNumber = 7;
    created.blockHash = eth::HexToHash("0x77");
    created.index = 3;
    auto first = n.svc->handleLog(handlers, false, cache.get(), created);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto second = n.svc->handleLog(handlers, false, cache.get(), created);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(n.logs.count("handleCreateContent"), history >= 1 ? 1u : 2u) << history;
    // The same log taken back by a reorganisation is never a duplicate: the object, which has no contract
    // on the chain, leaves the index.
    created.removed = true;
    auto removed = n.svc->handleLog(handlers, false, cache.get(), created);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed) << history;
    EXPECT_EQ(n.logs.count("got REMOVED trans log"), 1u);
    created.removed = false;

    if (history != -1) continue;
    // A transfer: one handler, three topics without one.
    eth::Log transfer;
    transfer.topics = {trans::TradableABI().event("Transfer")->id, eth::HexToHash("0x01"), eth::HexToHash("0x02"),
                       eth::HexToHash("0x05")};
    EXPECT_FALSE(*n.svc->handleLog(handlers, false, nullptr, transfer));
    EXPECT_EQ(n.logs.count("got log topic with NO HANDLER"), 3u);
    EXPECT_EQ(n.logs.field("Transfer", "tokenId"), "5");
    // A second topic that is an event id is handled too; undecodable data fails only that handler.
    eth::Log twice = transfer;
    twice.topics = {trans::TradableABI().event("SetTokenURI")->id, trans::TradableABI().event("SetTokenURI")->id};
    twice.data = eth::Bytes(5, 1);
    EXPECT_FALSE(*n.svc->handleLog(handlers, false, nullptr, twice));
    EXPECT_EQ(n.logs.count("failed HANDLING LOG"), 2u);
    // An OAuth status change on a node without a KMS key changes nothing.
    eth::Log oauth;
    oauth.topics = {trans::GroupABI().event("OAuthStatusChanged")->id};
    oauth.data = eth::Bytes(32, 0);
    oauth.data[31] = 1;
    EXPECT_FALSE(*n.svc->handleLog(handlers, false, nullptr, oauth));
    // Only the exact group id "tenant_admin" records an alias; only the exact key "_tenantId" re-reads a library.
    eth::Log group;
    group.address = created.address;
    group.topics = {trans::TenantABI().event("AddTenantGroup")->id};
    group.data = eth::Bytes(32, 0);
    const std::string almost = "tenant_admins";
    std::copy(almost.begin(), almost.end(), group.data.begin());
    auto w = word(created.address);
    group.data.insert(group.data.end(), w.begin(), w.end());
    EXPECT_FALSE(*n.svc->handleLog(handlers, false, nullptr, group));
    auto meta = n.svc->handleLog(handlers, false, nullptr, [&] {
      eth::Log m;
      m.address = created.address;
      m.topics = {trans::LibraryABI().event("ObjectMetaChanged")->id};
      const std::string key = "_tenantIds";
      m.data = eth::Bytes(96, 0);
      m.data[31] = 0x20;
      m.data[63] = uint8_t(key.size());
      std::copy(key.begin(), key.end(), m.data.begin() + 64);
      return m;
    }());
    EXPECT_FALSE(*meta);
    EXPECT_EQ(n.logs.count("failed HANDLING LOG"), 2u);
  }
}

// A log handler that throws is a boundary: one line names the event (not the log's data), that handler
// changes nothing, and the log's other topics and the next logs are handled.
TEST(VynService, ALogHandlerThatThrowsIsLoggedOnceAndTheNextLogIsHandled) {
  ServiceNode n;
  ASSERT_TRUE(n.Register());
  int handled = 0;
  HandlerMap handlers;
  const auto topic = [](uint8_t b) { return eth::HexToHash("0x" + std::string(62, '0') + eth::toHex(eth::Bytes{b})); };
  handlers[topic(1)] = [](const eth::Log&, bool) -> errors::Result<bool> { throw std::out_of_range("vector::at"); };
  handlers[topic(2)] = [](const eth::Log&, bool) -> errors::Result<bool> { throw std::bad_alloc(); };
  handlers[topic(3)] = [](const eth::Log&, bool) -> errors::Result<bool> { throw 42; };
  handlers[topic(9)] = [&](const eth::Log&, bool) -> errors::Result<bool> {
    ++handled;
    return true;
  };
  const std::string secret = "5ec7e7da7a";
  const std::string msg = "contract log handler failed with an exception";
  size_t logged = 0;
  for (const auto& [t, error] : std::vector<std::pair<uint8_t, std::string>>{
           {1, "vector::at"}, {2, "std::bad_alloc"}, {3, "non-standard exception"}}) {
    eth::Log l;
    l.topics = {topic(t), topic(9)};
    l.data = *eth::fromHex(secret);
    l.blockNumber = 12;
    const int before = handled;
    auto r = n.svc->handleLog(handlers, false, nullptr, l);
    ASSERT_TRUE(r) << int(t);
    EXPECT_TRUE(*r) << int(t);  // the second topic's handler ran and changed the index
    EXPECT_EQ(handled, before + 1) << int(t);
    EXPECT_EQ(n.logs.count(msg), ++logged) << int(t);
    EXPECT_EQ(n.logs.field(msg, "error"), error);
    EXPECT_EQ(n.logs.field(msg, "block num"), "12");
    // The next log, with the good handler only.
    eth::Log next;
    next.topics = {topic(9)};
    ASSERT_TRUE(n.svc->handleLog(handlers, false, nullptr, next));
    EXPECT_EQ(handled, before + 2);
  }
  EXPECT_EQ(n.logs.count("failed HANDLING LOG"), 0u);
  for (const auto& e : n.logs.entries())
    for (const auto& name : e.fields.Names()) EXPECT_EQ(e.fields.Get(name).text().find(secret), std::string::npos) << name;
}

TEST(VynService, EditRights) {
  ServiceNode n;
  n.Up();
  auto space = tests::chainsim::DeployContentSpace(n.tm(), 1);
  ASSERT_TRUE(space);
  const Address stranger = eth::HexToAddress("0x00000000000000000000000000000000000000e5");
  EXPECT_TRUE(*n.svc->CheckEditRights(idOf(id::Q, space->contents[0]), n.nodeKey.address()));
  EXPECT_FALSE(*n.svc->CheckEditRights(idOf(id::Q, space->contents[0]), stranger));
  for (const auto& bad : {idOf(id::QLib, space->library), idOf(id::QSpace, space->space), id::ID()}) {
    auto r = n.svc->CheckEditRights(bad, n.nodeKey.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::NoTraceText(r.error()), "invalid check definition - only QID and GID are supported right now");
  }
  // A content id with no contract behind it: the call fails.
  EXPECT_FALSE(n.svc->CheckEditRights(idOf(id::Q, stranger), n.nodeKey.address()));
}

// ---- the watchers

TEST(VynService, WatchersResubscribeAndCatchUp) {
  auto feed = std::make_shared<FlakyFeed::Switch>();
  ServiceNode n(NodeSetup{.feed = feed});
  n.Up();
  ASSERT_TRUE(eventually([&] { return feed->subscriptions >= 2; }));
  auto space = tests::chainsim::DeployContentSpace(n.tm(), 0);
  ASSERT_TRUE(space);
  const int64_t head = int64_t(n.chain->chain().currentBlock().header.number);
  ASSERT_TRUE(eventually([&] { return n.svc->Ctx()->CurrentBlock() == head; }));

  // The feed goes down: both watchers log their failures and keep trying.
  feed->takeDown();
  auto client = n.svc->MakeEthClient();
  trans::ClientCloser closer(client);
  auto lib = cb::NewBaseLibrary(space->library, client);
  ASSERT_TRUE(lib);
  ASSERT_TRUE(n.tm().ExecWaitTrans([&](const auto& o) { return lib->CreateContent(o, Address{}); }, false));
  ASSERT_TRUE(eventually([&] { return n.logs.count("watchChainHead") >= 2 && n.logs.count("watchAllEventLogs") >= 2; }));
  EXPECT_TRUE(n.contentsOf(space->space, space->library).empty());

  // Back up: the head is current again and the object created meanwhile is indexed.
  const int subs = feed->subscriptions;
  feed->down = false;
  EXPECT_TRUE(eventually([&] { return feed->subscriptions >= subs + 2; }));
  EXPECT_TRUE(eventually([&] { return n.svc->Ctx()->CurrentBlock() == head + 1; }));
  EXPECT_TRUE(eventually([&] { return n.contentsOf(space->space, space->library).size() == 1; }));
}

}  // namespace
}  // namespace vyn::server::svc
