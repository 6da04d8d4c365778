#include "src/server/tenant/tenant_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "eth/rpc/runtime.hpp"
#include "src/server/trans/call_abort.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/server/trans/trans_man.hpp"
#include "src/server/vyn_db/testing.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/sim_client.hpp"

namespace vyn::server::tenant {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;
using tests::chainsim::MemoryLog;
using tests::chainsim::SimChain;

// A chain client that can hold its log queries at a gate, so a test can act while a scan is under way.
class Gate {
 public:
  void close() {
    std::lock_guard g(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock g(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
    --waiting_;
  }
  // Waits (generously) until a query is held at the gate.
  bool awaitHeld() {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

class GatedClient final : public trans::ChainClient {
 public:
  GatedClient(trans::ClientPtr c, Gate& g) : c_(std::move(c)), g_(g) {}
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
    g_.pass();
    return c_->filterLogs(q);
  }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    return c_->subscribeFilterLogs(q, std::move(sink));
  }
  eth::Result<uint64_t> networkID() override { return c_->networkID(); }
  eth::Result<uint64_t> chainID() override { return c_->chainID(); }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t> n) override { return c_->headerByNumber(n); }
  eth::Result<eth::uint256> balanceAt(const Address& a, std::optional<uint64_t> b) override {
    return c_->balanceAt(a, b);
  }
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
  Gate& g_;
};

// A view client that counts the tenant reads (one balance read per tenant view).
class CountingViews final : public blockchain::ethmodel::ChainClient {
 public:
  explicit CountingViews(trans::ClientPtr c) : c_(std::move(c)) {}
  std::shared_ptr<eth::bind::ContractBackend> Backend() override { return c_; }
  eth::Result<eth::uint256> BalanceAt(const Address& a) override {
    ++balances;
    return c_->balanceAt(a, std::nullopt);
  }
  eth::Result<eth::Bytes> CodeAt(const Address& a) override { return c_->codeAt(a, std::nullopt); }
  int balances = 0;

 private:
  trans::ClientPtr c_;
};

id::ID spaceIdOf(const Address& a) { return id::NewID(id::QSpace, a.view()); }
id::ID libIdOf(const Address& a) { return id::NewID(id::QLib, a.view()); }
id::ID tenantIdOf(const Address& a) { return id::NewID(id::Tenant, a.view()); }

// The chain of the suite. Accounts: 0 owns the spaces and tenant T1 (with admin group G), 1 is the node's KMS,
// 2 owns tenant T2, 3 is another KMS of the space who forges a library of T1 with this KMS's tags.
//
//   space S:  forged    label T1, context and usage tags, owned by account 3   -> T1, tags ignored
//             context   label T1, context tag, owned by the KMS                -> T1's context library
//             usage1    label T1, usage tag, owned by the KMS                  -> T1's first usage library
//             usage2    label T1, usage tag, owned by T1's owner (an admin)    -> T1's second usage library
//             plain     no label                                               -> default tenant
//             garbage   label "not-an-id"                                      -> default tenant, warned
//             t2lib     label T2                                               -> T2
//             nocode    label of a tenant address without code                 -> default tenant, warned
//             legacy    label: the tenant id of G (T1's admin group)           -> legacy id; aliased: T1
//   space S2: tenant T3, no library (skipped with a warning)
class TenantContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new SimChain(4);
    auto owner = chain_->Manager(0);
    auto kms = chain_->Manager(1);
    auto other = chain_->Manager(3);
    S = must(owner->CreateContentSpace("space", false));
    for (int k : {1, 3})
      ASSERT_TRUE(owner->SetSpaceKMSAddress(S, id::NewID(id::KMS, addr(k).view()), eth::toBytes("https://kms")));
    {
      auto client = must(owner->MakeClient());
      trans::ClientCloser closer(client);
      auto sp = *cb::NewBaseContentSpace(S, client);
      auto r = owner->ExecWaitTrans([&](const auto& o) { return sp.CreateGroup(o); }, true);
      ASSERT_TRUE(r);
      G = trans::FindAndUnpackCreateGroup(r->logs)->GroupAddress;
    }
    T1 = must(owner->DeployTenant("tenant one", S, addr(0), G));
    T2 = must(kms->DeployTenant("tenant two", S, addr(2), std::nullopt));
    const std::string t1 = tenantIdOf(T1).String();
    const eth::Bytes kmsTag = addr(1).toBytes();

    libs["forged"] = lib(*other, {{"_tenantId", t1}, {"_CONTEXT_DATA", kmsTag}, {"_USAGE_DATA", kmsTag}});
    libs["context"] = lib(*kms, {{"_tenantId", t1}, {"_CONTEXT_DATA", kmsTag}});
    libs["usage1"] = lib(*kms, {{"_tenantId", t1}, {"_USAGE_DATA", kmsTag}});
    libs["usage2"] = lib(*owner, {{"_tenantId", t1}, {"_USAGE_DATA", kmsTag}});
    libs["plain"] = lib(*owner, {});
    libs["garbage"] = lib(*owner, {{"_tenantId", "not-an-id"}});
    libs["t2lib"] = lib(*owner, {{"_tenantId", tenantIdOf(T2).String()}});
    libs["nocode"] = lib(*owner, {{"_tenantId", tenantIdOf(eth::HexToAddress("0xdead")).String()}});
    libs["legacy"] = lib(*owner, {{"_tenantId", tenantIdOf(G).String()}});

    S2 = must(owner->CreateContentSpace("empty space", false));
    T3 = must(owner->DeployTenant("tenant three", S2, addr(0), std::nullopt));
  }
  static void TearDownTestSuite() { delete chain_; }

  template <class T>
  static T must(errors::Result<T> r) {
    if (!r) throw std::runtime_error(errors::message(r.error()));
    return std::move(*r);
  }
  static Address addr(int i) { return chain_->keys[size_t(i)].address(); }
  static eth::Bytes bytes(std::string_view s) { return eth::toBytes(s); }

  using MetaList = std::vector<std::pair<std::string, std::variant<std::string, eth::Bytes>>>;
  static Address lib(trans::TransactionManager& tm, const MetaList& meta) {
    auto client = must(tm.MakeClient());
    trans::ClientCloser closer(client);
    auto sp = *cb::NewBaseContentSpace(S, client);
    auto r = must(tm.ExecWaitTrans([&](const auto& o) { return sp.CreateLibrary(o, addr(1)); }, true));
    const Address a = must(trans::FindAndUnpackCreateLibrary(r.logs)).LibraryAddress;
    for (const auto& [k, v] : meta) putMeta(tm, a, k, v);
    return a;
  }
  static void putMeta(trans::TransactionManager& tm, const Address& lib, const std::string& key,
                      const std::variant<std::string, eth::Bytes>& v) {
    auto client = must(tm.MakeClient());
    trans::ClientCloser closer(client);
    auto mo = *cb::NewMetaObject(lib, client);
    const eth::Bytes value = std::holds_alternative<eth::Bytes>(v) ? std::get<eth::Bytes>(v) : bytes(std::get<std::string>(v));
    must(tm.ExecWaitTrans([&](const auto& o) { return mo.PutMeta(o, bytes(key), value); }, true));
  }

  std::string tenantOf(const TenantContext& tc, const std::string& lib) {
    auto t = tc.MapLibraryIdToTenantId(spaceIdOf(S), libIdOf(libs.at(lib)));
    return t ? t->String() : "error: " + errors::message(t.error());
  }
  // The mappings every complete boot gives on a KMS node; usageFirst: the usage library listed first.
  void expectBooted(TenantContext& tc, const std::string& usageFirst = "usage1") {
    const std::string t1 = tenantIdOf(T1).String();
    for (auto l : {"forged", "context", "usage1", "usage2"}) EXPECT_EQ(tenantOf(tc, l), t1) << l;
    for (auto l : {"plain", "garbage", "nocode"}) EXPECT_EQ(tenantOf(tc, l), DefaultTenantId) << l;
    EXPECT_EQ(tenantOf(tc, "t2lib"), tenantIdOf(T2).String());
    EXPECT_EQ(tenantOf(tc, "legacy"), tenantIdOf(G).String());
    EXPECT_EQ(tc.MapLibraryIdToAliasedTenantId(spaceIdOf(S), libIdOf(libs.at("legacy")))->String(), t1);
    EXPECT_EQ(tc.MapLibraryIdToAliasedTenantId(spaceIdOf(S), libIdOf(libs.at("plain")))->String(), DefaultTenantId);
    // The forged library's tags count for nothing: the KMS's own libraries are found.
    EXPECT_EQ(tc.MapTenantIdToContextLibId(spaceIdOf(S), tenantIdOf(T1))->String(),
              libIdOf(libs.at("context")).String());
    EXPECT_EQ(tc.MapTenantIdToUsageLibId(spaceIdOf(S), tenantIdOf(T1))->String(),
              libIdOf(libs.at(usageFirst)).String());
    EXPECT_TRUE(tc.MapTenantIdToContextLibId(spaceIdOf(S), tenantIdOf(T2))->IsNil());
    EXPECT_EQ(tc.CheckAlias(spaceIdOf(S), tenantIdOf(G))->String(), t1);
    EXPECT_TRUE(tc.CheckAlias(spaceIdOf(S), tenantIdOf(T2))->IsNil());
    auto tenants = tc.GetSpaceTenants(spaceIdOf(S));
    ASSERT_TRUE(tenants && *tenants);
    std::set<std::string> got((*tenants)->begin(), (*tenants)->end());
    EXPECT_EQ(got, (std::set<std::string>{t1, std::string(DefaultTenantId), tenantIdOf(T2).String(),
                                          tenantIdOf(G).String()}));
  }

  static inline SimChain* chain_ = nullptr;
  static inline Address S, S2, T1, T2, T3, G;
  static inline std::map<std::string, Address> libs;
  MemoryLog logs;
};

TEST_F(TenantContextTest, BootsFromBlockZero) {
  TenantContext tc(addr(1), logs.lg());
  auto booted = tc.InitTenantContext(nullptr, nullptr, chain_->Maker());
  ASSERT_TRUE(booted) << errors::message(booted.error());
  expectBooted(tc);

  EXPECT_EQ(logs.field("finished processing libraries for TENANT MAPPING", "cnt libs"), "9");
  // T1, T2, the id of G and the address without code, each looked up once.
  EXPECT_EQ(logs.field("finished processing libraries for TENANT MAPPING", "cnt tenants"), "4");
  EXPECT_EQ(logs.field("finished processing libraries for TENANT MAPPING", "cnt tenant gone"), "1");
  EXPECT_EQ(logs.field("libraries were not labelled with tenant ID and assigned to default", "CNT libs"), "3");
  EXPECT_EQ(logs.count("library has an invalid tenant ID label - assigning to default tenant"), 1u);
  EXPECT_EQ(logs.count("ignoring KMS tag of library not owned by the KMS or a tenant admin"), 1u);
  EXPECT_EQ(logs.field("found MULTIPLE CONTEXT libraries for tenant and KMS - defaulting to first found", "total libs"),
            "2");
  EXPECT_EQ(logs.count("TENANT space has no known libraries - skipping"), 1u);
  EXPECT_EQ(logs.field("TENANT space has no known libraries - skipping", "tenant ID"), tenantIdOf(T3).String());
  EXPECT_EQ(logs.field("found LEGACY tenant id in USAGE mapping", "legacy tenant ID"), "<none>");
  EXPECT_EQ(logs.count("tenant context initialized"), 1u);
  EXPECT_FALSE(tc.GetSpaceTenants(spaceIdOf(S2)).value());
}

TEST_F(TenantContextTest, PlainNodeTracksNoContextOrUsage) {
  TenantContext tc(std::nullopt, logs.lg());
  ASSERT_TRUE(tc.InitTenantContext(nullptr, nullptr, chain_->Maker()));
  EXPECT_EQ(tenantOf(tc, "context"), tenantIdOf(T1).String());
  auto cxt = tc.MapTenantIdToContextLibId(spaceIdOf(S), tenantIdOf(T1));
  ASSERT_FALSE(cxt);
  EXPECT_EQ(errors::message(cxt.error()), "invalid call - non-KMS instance does not track context info");
  auto usage = tc.MapTenantIdToUsageLibId(spaceIdOf(S2), tenantIdOf(T1));
  ASSERT_FALSE(usage);
  EXPECT_EQ(errors::message(usage.error()), "invalid call - non-KMS instance does not track usage info");
  EXPECT_EQ(logs.count("found MULTIPLE CONTEXT libraries for tenant and KMS - defaulting to first found"), 0u);
  EXPECT_EQ(logs.count("ignoring KMS tag of library not owned by the KMS or a tenant admin"), 0u);
}

// A restarted node answers from its stored labels as soon as they are loaded, while the chain is rescanned;
// lookups and event updates run beside the scan (run under ThreadSanitizer too).
TEST_F(TenantContextTest, RestartAnswersFromTheStoreDuringTheScan) {
  vyn_db::testing::TempStore store;
  auto idb = std::make_shared<vyn_db::IndexDB>(store.db, store.lg());
  auto mdb = std::make_shared<vyn_db::MetaDB>(store.db, store.lg());
  {
    TenantContext first(addr(1), logs.lg());
    ASSERT_TRUE(first.InitTenantContext(idb, mdb, chain_->Maker()));
  }

  Gate gate;
  auto maker = [&, inner = chain_->Maker()]() -> errors::Result<trans::ClientPtr> {
    auto c = inner();
    if (!c) return c;
    return trans::ClientPtr(std::make_shared<GatedClient>(*c, gate));
  };
  MemoryLog logs2;
  TenantContext tc(addr(1), logs2.lg());
  gate.close();
  errors::Result<void> booted;
  std::jthread boot([&] { booted = tc.InitTenantContext(idb, mdb, maker); });
  ASSERT_TRUE(gate.awaitHeld());

  // The scan is held at its first log query: everything below comes from the store, which keeps the labels
  // (and tags) that were found, in library key order, and the aliases.
  const std::string t1 = tenantIdOf(T1).String();
  for (auto l : {"forged", "context", "usage1", "usage2"}) EXPECT_EQ(tenantOf(tc, l), t1) << l;
  EXPECT_EQ(tenantOf(tc, "t2lib"), tenantIdOf(T2).String());
  EXPECT_EQ(tc.MapLibraryIdToAliasedTenantId(spaceIdOf(S), libIdOf(libs.at("legacy")))->String(), t1);
  EXPECT_EQ(tc.MapTenantIdToContextLibId(spaceIdOf(S), tenantIdOf(T1))->String(),
            libIdOf(libs.at("context")).String());
  const std::string usageFirst = libs.at("usage1") < libs.at("usage2") ? "usage1" : "usage2";
  EXPECT_EQ(tc.MapTenantIdToUsageLibId(spaceIdOf(S), tenantIdOf(T1))->String(), libIdOf(libs.at(usageFirst)).String());
  EXPECT_FALSE(tc.MapLibraryIdToTenantId(spaceIdOf(S), libIdOf(libs.at("plain"))));  // unlabelled: not stored
  auto page = tc.GetTenantLibraryMappings(spaceIdOf(S), 0, 100);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 6u);
  // Event updates and lookups from other tasks while the scan goes on.
  const Address fresh = eth::HexToAddress("0x00000000000000000000000000000000000f4e54");
  std::jthread events([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(tc.AddMapping(spaceIdOf(S), libIdOf(fresh), std::nullopt));
      EXPECT_TRUE(tc.MapLibraryIdToAliasedTenantId(spaceIdOf(S), libIdOf(libs.at("legacy"))));
    }
  });
  gate.open();
  boot.join();
  events.join();
  ASSERT_TRUE(booted) << errors::message(booted.error());
  expectBooted(tc, usageFirst);
  // The scan compares a usage library only with the first one listed: the second comes in again.
  EXPECT_EQ(logs2.field("found MULTIPLE CONTEXT libraries for tenant and KMS - defaulting to first found",
                        "total libs"),
            "3");
}

TEST_F(TenantContextTest, FreshNodeAnswersOnlyAfterTheScan) {
  Gate gate;
  auto maker = [&, inner = chain_->Maker()]() -> errors::Result<trans::ClientPtr> {
    auto c = inner();
    if (!c) return c;
    return trans::ClientPtr(std::make_shared<GatedClient>(*c, gate));
  };
  TenantContext tc(addr(1), logs.lg());
  gate.close();
  std::atomic<bool> scanned = false, answeredBeforeScan = false;
  std::jthread boot([&] {
    EXPECT_TRUE(tc.InitTenantContext(nullptr, nullptr, maker));
  });
  ASSERT_TRUE(gate.awaitHeld());
  std::jthread lookup([&] {
    auto t = tc.MapLibraryIdToTenantId(spaceIdOf(S), libIdOf(libs.at("t2lib")));
    answeredBeforeScan = !scanned.load();
    EXPECT_TRUE(t);
  });
  scanned = true;
  gate.open();
  boot.join();
  lookup.join();
  EXPECT_FALSE(answeredBeforeScan);
}

// A lookup made for a call waits for the scan only while its call lasts: the call's limit ends the wait with
// "execution aborted" and the scan goes on; once it has ended, the next call is answered.
TEST_F(TenantContextTest, LookupsWaitForTheScanOnlyWhileTheirCallLasts) {
  Gate gate;
  auto maker = [&, inner = chain_->Maker()]() -> errors::Result<trans::ClientPtr> {
    auto c = inner();
    if (!c) return c;
    return trans::ClientPtr(std::make_shared<GatedClient>(*c, gate));
  };
  TenantContext tc(addr(1), logs.lg());
  gate.close();
  std::jthread boot([&] { EXPECT_TRUE(tc.InitTenantContext(nullptr, nullptr, maker)); });
  ASSERT_TRUE(gate.awaitHeld());

  const auto s = spaceIdOf(S);
  const auto lib = libIdOf(libs.at("t2lib"));
  const auto t1 = tenantIdOf(T1);
  struct Lookup {
    const char* name;
    std::function<errors::Err()> run;  // the lookup's error, null when it answered
  };
  auto errOf = [](const auto& r) -> errors::Err { return r ? errors::Err() : r.error(); };
  const std::vector<Lookup> lookups = {
      {"library tenant", [&] { return errOf(tc.MapLibraryIdToTenantId(s, lib)); }},
      {"aliased library tenant", [&] { return errOf(tc.MapLibraryIdToAliasedTenantId(s, lib)); }},
      {"context library", [&] { return errOf(tc.MapTenantIdToContextLibId(s, t1)); }},
      {"usage library", [&] { return errOf(tc.MapTenantIdToUsageLibId(s, t1)); }},
      {"library page", [&] { return errOf(tc.GetTenantLibraryMappings(s, 0, 10)); }},
      {"space tenants", [&] { return errOf(tc.GetSpaceTenants(s)); }},
      {"alias", [&] { return errOf(tc.CheckAlias(s, t1)); }},
  };
  const auto limit = std::chrono::milliseconds(200);
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name);
    auto guard = std::make_shared<eth::rpc::CallGuard>();
    auto watch = eth::rpc::DeadlineTimer::process().watch(guard, eth::rpc::DeadlineTimer::Clock::now() + limit);
    ASSERT_TRUE(watch);
    const auto t0 = std::chrono::steady_clock::now();
    eth::UnitScope scope(guard);
    auto err = l.run();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, limit + std::chrono::seconds(3));
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, errors::K::Cancelled)) << errors::message(err);
  }
  gate.open();
  boot.join();
  // After the scan a call's lookup is answered at once.
  auto guard = std::make_shared<eth::rpc::CallGuard>();
  eth::UnitScope scope(guard);
  auto t = tc.MapLibraryIdToTenantId(s, lib);
  ASSERT_TRUE(t) << errors::message(t.error());
  EXPECT_EQ(t->String(), tenantIdOf(T2).String());
}

// The context lock: readers share it and a writer excludes them. A reader within a unit that waits for a writer
// is woken when its unit is aborted (by another thread, or by the timer at the unit's deadline) though its wait
// has no end of its own, and gets nothing; a waiting reader enters once the
// writer lets go, and a writer once the readers have.
TEST(ContextLock, ReadersShareAWriterExcludesAndAbortedWaitsWake) {
  using Clock = std::chrono::steady_clock;
  ContextLock l;
  l.lock_shared();
  ASSERT_TRUE(l.try_lock_shared());
  {
    eth::UnitScope scope(std::make_shared<eth::CallGuard>());
    ASSERT_TRUE(l.lockSharedInUnit());
  }
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    l.lock();
    wrote = true;
    l.unlock();
  });
  for (int i = 0; i < 3; ++i) l.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());

  l.lock();
  EXPECT_FALSE(l.try_lock_shared());
  struct Case {
    const char* name;
    bool byTimer;
  };
  for (const Case c : {Case{"another thread", false}, Case{"the timer at the unit's deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto unit = std::make_shared<eth::CallGuard>();
    std::optional<eth::DeadlineTimer::Watch> watch;
    std::thread aborter;
    if (c.byTimer) {
      auto w = eth::DeadlineTimer::process().watch(unit, Clock::now() + std::chrono::milliseconds(50));
      ASSERT_TRUE(w);
      watch.emplace(std::move(*w));
    } else {
      aborter = std::thread([unit] {
        std::this_thread::yield();
        unit->abort();
      });
    }
    {
      eth::UnitScope scope(unit);
      EXPECT_FALSE(l.lockSharedInUnit());
    }
    if (aborter.joinable()) aborter.join();
    EXPECT_FALSE(l.try_lock_shared());  // the writer still holds it
  }
  std::atomic<bool> read{false};
  std::thread reader([&] {
    eth::UnitScope scope(std::make_shared<eth::CallGuard>());
    read = l.lockSharedInUnit();
  });
  l.unlock();
  reader.join();
  EXPECT_TRUE(read.load());
  EXPECT_TRUE(l.try_lock_shared());
  l.unlock_shared();
  l.unlock_shared();
  l.lock();  // no reader left counted
  l.unlock();
}

TEST_F(TenantContextTest, EventUpdates) {
  vyn_db::testing::TempStore store;
  auto idb = std::make_shared<vyn_db::IndexDB>(store.db, store.lg());
  auto mdb = std::make_shared<vyn_db::MetaDB>(store.db, store.lg());
  TenantContext tc(addr(1), logs.lg());
  ASSERT_TRUE(tc.InitTenantContext(idb, mdb, chain_->Maker()));
  const auto s = spaceIdOf(S);
  const auto t1 = tenantIdOf(T1), t2 = tenantIdOf(T2);

  // Creation events: a new library gets the default tenant, a label replaces the default, a labelled
  // library keeps its tenant.
  const auto fresh = libIdOf(eth::HexToAddress("0x0000000000000000000000000000000000000f01"));
  ASSERT_TRUE(tc.AddMapping(s, fresh, std::nullopt));
  EXPECT_EQ(tc.MapLibraryIdToTenantId(s, fresh)->String(), DefaultTenantId);
  ASSERT_TRUE(tc.AddMapping(s, fresh, t2));
  EXPECT_EQ(tc.MapLibraryIdToTenantId(s, fresh)->String(), t2.String());
  EXPECT_TRUE(tc.AddMapping(s, fresh, t2));
  auto dup = tc.AddMapping(s, fresh, std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_EQ(errors::message(dup.error()), "invalid duplicate library ID - " + fresh.String() + ": " +
                                              std::string(DefaultTenantId));
  EXPECT_EQ(tc.MapLibraryIdToTenantId(s, fresh)->String(), t2.String());

  // A label written later: the metadata event re-reads the library, and the label reaches the store.
  auto owner = chain_->Manager(0);
  const Address late = lib(*owner, {});
  ASSERT_TRUE(tc.AddMapping(s, libIdOf(late), std::nullopt));
  putMeta(*owner, late, "_tenantId", t2.String());
  ASSERT_TRUE(tc.ProcessLibrary(chain_->Maker(), late));
  EXPECT_EQ(tc.MapLibraryIdToTenantId(s, libIdOf(late))->String(), t2.String());
  bool stored = false;
  ASSERT_TRUE(idb->VisitAllLibraries([&](const id::ID&, const id::ID& l, const vyn_db::Meta& m) -> errors::Result<bool> {
    if (l == libIdOf(late)) stored = m.contains("_tenantId") && m.at("_tenantId") == t2.String();
    return true;
  }));
  EXPECT_TRUE(stored);
  // A label that is not a tenant id does not fail the event either.
  putMeta(*owner, late, "_tenantId", "nonsense");
  ASSERT_TRUE(tc.ProcessLibrary(chain_->Maker(), late));
  EXPECT_EQ(tc.MapLibraryIdToTenantId(s, libIdOf(late))->String(), DefaultTenantId);

  // An alias from a tenant-group event, kept in the store for the next boot.
  const Address alias = eth::HexToAddress("0x00000000000000000000000000000000000a11a5");
  ASSERT_TRUE(tc.ProcessAlias(chain_->Maker(), T2, alias, 7));
  EXPECT_EQ(tc.CheckAlias(s, tenantIdOf(alias))->String(), t2.String());
  size_t aliases = 0;
  ASSERT_TRUE(mdb->VisitAllAliases([&](const Address& sp, const Address& t, const Address& a) -> errors::Result<bool> {
    aliases += sp == S && t == T2 && a == alias;
    return true;
  }));
  EXPECT_EQ(aliases, 1u);
}

TEST_F(TenantContextTest, LookupsOfUnknownSpacesAndLibraries) {
  TenantContext tc(addr(1), logs.lg());
  const auto unknownSpace = spaceIdOf(eth::HexToAddress("0x0000000000000000000000000000000000000bad"));
  const auto lib = libIdOf(eth::HexToAddress("0x0000000000000000000000000000000000000b0b"));
  ASSERT_TRUE(tc.AddMapping(spaceIdOf(S), libIdOf(libs.at("plain")), std::nullopt));
  for (const auto& space : {unknownSpace, spaceIdOf(S)}) {
    auto t = tc.MapLibraryIdToTenantId(space, lib);
    ASSERT_FALSE(t);
    EXPECT_EQ(errors::message(t.error()), "no tenant ID mapping found for space ID, library ID: '" + space.String() +
                                              "', '" + lib.String() + "'");
    EXPECT_FALSE(tc.MapLibraryIdToAliasedTenantId(space, lib));
  }
  EXPECT_TRUE(tc.MapTenantIdToContextLibId(unknownSpace, tenantIdOf(T1))->IsNil());
  EXPECT_TRUE(tc.CheckAlias(unknownSpace, tenantIdOf(G))->IsNil());
  EXPECT_FALSE(tc.GetSpaceTenants(unknownSpace).value());
  EXPECT_FALSE(tc.GetTenantLibraryMappings(unknownSpace, 0, 10)->page);
  EXPECT_FALSE(tc.CheckAlias(unknownSpace, id::NewID(id::Tenant, eth::Bytes(3, 1))));
}

TEST_F(TenantContextTest, LibraryPages) {
  TenantContext tc(std::nullopt, logs.lg());
  const auto s = spaceIdOf(S);
  std::vector<std::string> ids;
  for (int i : {5, 3, 1, 4, 2}) {
    Address a;
    a[19] = uint8_t(i);
    ASSERT_TRUE(tc.AddMapping(s, libIdOf(a), std::nullopt));
    ids.push_back(libIdOf(a).String());
  }
  std::sort(ids.begin(), ids.end());
  struct Case {
    uint64_t off, max;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {0, 2, {ids[0], ids[1]}}, {4, 2, {ids[4]}}, {5, 2, {}}, {0, 0, {ids[0]}}, {1, 100, {ids[1], ids[2], ids[3], ids[4]}},
  };
  for (const auto& c : cases) {
    auto p = tc.GetTenantLibraryMappings(s, c.off, c.max);
    ASSERT_TRUE(p && p->page);
    EXPECT_EQ(p->total, 5u);
    std::vector<std::string> rows;
    for (auto& r : *p->page) {
      rows.push_back(r.LibIdStr);
      EXPECT_EQ(r.TenantIdStr, DefaultTenantId);
    }
    EXPECT_EQ(rows, c.rows) << c.off << " " << c.max;
  }
}

TEST_F(TenantContextTest, TenantSearchesAreCachedPerExactKey) {
  TenantContext tc(addr(1), logs.lg());
  ASSERT_TRUE(tc.InitTenantContext(nullptr, nullptr, chain_->Maker()));
  auto client = *chain_->Maker()();
  trans::ClientCloser closer(client);
  CountingViews views(client);
  const auto s = spaceIdOf(S);

  // Tenants of S: T1 (under its own id and its legacy alias), T2, the default tenant (zero address).
  auto admins = tc.FindTenantsByGroupsIds(views, s, {"tenant_admin", "tenant_consumer"});
  ASSERT_TRUE(admins) << errors::message(admins.error());
  const int reads = views.balances;
  EXPECT_EQ(reads, 4);
  ASSERT_EQ(admins->size(), 2u);  // T1 twice: once per id that stands for it
  for (auto& t : *admins) EXPECT_EQ(t.TenantAddr, T1);
  ASSERT_TRUE(tc.FindTenantsByGroupsIds(views, s, {"tenant_admin", "tenant_consumer"}));
  EXPECT_EQ(views.balances, reads);
  ASSERT_TRUE(tc.FindTenantsByGroupsIds(views, s, {"tenant_consumer", "tenant_admin"}));
  EXPECT_EQ(views.balances, 2 * reads);

  auto byGroup = tc.FindTenantsByGroups(views, s, {G});
  ASSERT_TRUE(byGroup);
  EXPECT_EQ(byGroup->size(), 2u);
  auto none = tc.FindTenantsByGroups(views, s, {addr(3)});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vyn::server::tenant
