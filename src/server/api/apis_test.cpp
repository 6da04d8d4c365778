/*
 * Checks the API layer at two levels: its helpers on their own, and its methods as a client calls
 * them on a running node. The helper tests pass in fakes, such as a table of block times or a
 * client that counts its calls, and so can also check how much work a helper caused. The node
 * tests share a fixture that creates a node, registers the service with its extensions, starts the
 * node, begins mining and only then attaches an RPC client. Calls go through that client under
 * their vyn_ names, with each parameter given as raw JSON text.
 */
#include "src/server/api/apis.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "eth/common/unit.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/node/node.hpp"
#include "eth/service/service.hpp"
#include "src/server/api/extensions.hpp"
#include "src/server/config/config.hpp"
#include "tests/chainsim/memory_log.hpp"

namespace vyn::server::api {
namespace {

TEST(VynApiMethods, FortyTwoDistinctNamesInSixApis) {
  std::set<std::string> names;
  // Counts every listing, while the set keeps one copy of each name, so a method listed twice
  // makes the two totals differ.
  size_t n = 0;
  for (const auto& a : VynApiMethods()) {
    n += a.methods.size();
    names.insert(a.methods.begin(), a.methods.end());
  }
  EXPECT_EQ(VynApiMethods().size(), 6u);
  EXPECT_EQ(n, 42u);
  EXPECT_EQ(names.size(), 42u);
}

TEST(FirstBlockAtOrAfter, LowerBoundOverBlockTimes) {
  // Block times of blocks 0..9; blocks 6 and 7 share a time; block 9 is the latest.
  const std::vector<uint64_t> times = {100, 110, 120, 130, 140, 150, 170, 170, 180, 190};
  int reads = 0;
  auto timeOf = [&](uint64_t n) -> errors::Result<uint64_t> {
    ++reads;
    // at() throws for a block above 9, so a search that probed past the latest block would fail
    // the test instead of reading stray memory.
    return times.at(n);
  };
  // For example, 160 falls between block 5 (150) and block 6 (170) and gives 6. The shared time
  // 170 gives the first of its two blocks, also 6, and 171 skips both and gives 8. A time past the
  // latest block is not an error: 5000 gives block 9.
  struct Case {
    uint64_t seconds, block;
  } cases[] = {{0, 0}, {100, 0}, {101, 1}, {170, 6}, {160, 6}, {171, 8}, {190, 9}, {5000, 9},
               {uint64_t(int64_t(-1)), 9}};  // a negative time reads as a huge unsigned one
  for (const auto& c : cases) EXPECT_EQ(*FirstBlockAtOrAfter(9, c.seconds, timeOf), c.block) << c.seconds;
  // With block 0 as the latest there is a single candidate, which is the answer whatever its time.
  EXPECT_EQ(*FirstBlockAtOrAfter(0, 50, timeOf), 0u);

  // A failed read fails the search.
  auto broken = [](uint64_t) -> errors::Result<uint64_t> { return std::unexpected(errors::Str("header not found")); };
  // The reader fails for every block, so the first probe ends the search, and its error text must
  // arrive unchanged.
  EXPECT_EQ(errors::message(FirstBlockAtOrAfter(9, 150, broken).error()), "header not found");
  // The table above has already raised the counter, so it restarts here to measure one search
  // alone.
  reads = 0;
  ASSERT_TRUE(FirstBlockAtOrAfter(9, 150, timeOf));
  // Ten candidate blocks halve to one in at most four steps: 10, 5, 3, 2, 1.
  EXPECT_LE(reads, 4);  // one read per probe
}

TEST(AbortingMaker, ClientsStopAtTheNextRequestOnceTheirUnitIsAborted) {
  // Each override except subscribeFilterLogs and close adds one to calls and then succeeds with an
  // empty or fixed value. The counter therefore shows how many requests got through the wrapper,
  // and a failure of any counted method can only come from the wrapper.
  struct Counting final : trans::ChainClient {
    int calls = 0;
    eth::Result<eth::Bytes> codeAt(const eth::Address&, std::optional<uint64_t>) override { return ++calls, eth::Bytes{}; }
    eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg&, std::optional<uint64_t>) override {
      return ++calls, eth::Bytes{};
    }
    eth::Result<eth::Bytes> pendingCodeAt(const eth::Address&) override { return ++calls, eth::Bytes{}; }
    eth::Result<uint64_t> pendingNonceAt(const eth::Address&) override { return ++calls, 0; }
    eth::Result<eth::uint256> suggestGasPrice() override { return ++calls, eth::uint256(0); }
    eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg&) override { return ++calls, 0; }
    eth::Result<void> sendTransaction(const eth::Transaction&) override { return ++calls, eth::Result<void>{}; }
    eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery&) override {
      return ++calls, std::vector<eth::Log>{};
    }
    eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
        const eth::bind::FilterQuery&, std::shared_ptr<eth::event::Chan<eth::Log>>) override {
      return eth::fail("none");
    }
    eth::Result<uint64_t> networkID() override { return ++calls, 1; }
    eth::Result<uint64_t> chainID() override { return ++calls, 1; }
    eth::Result<eth::Header> headerByNumber(std::optional<uint64_t>) override { return ++calls, eth::Header{}; }
    eth::Result<eth::uint256> balanceAt(const eth::Address&, std::optional<uint64_t>) override {
      return ++calls, eth::uint256(0);
    }
    eth::Result<uint64_t> nonceAt(const eth::Address&, std::optional<uint64_t>) override { return ++calls, 0; }
    eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash&) override {
      return ++calls, std::optional<eth::Receipt>{};
    }
    eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash&) override {
      return ++calls, std::optional<std::pair<eth::Transaction, bool>>{};
    }
    void close() override {}
  };
  auto inner = std::make_shared<Counting>();
  trans::ClientMaker maker = [inner]() -> errors::Result<trans::ClientPtr> { return inner; };
  auto unit = std::make_shared<eth::CallGuard>();
  // The wrapped calls take no unit argument; they find the unit through this scope, so it has to
  // be open while they run.
  eth::UnitScope scope(unit);
  auto c = AbortingMaker(maker)();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->headerByNumber(std::nullopt));
  ASSERT_TRUE((*c)->callContract({}, std::nullopt));
  unit->abort();
  auto r = (*c)->callContract({}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "execution aborted");
  EXPECT_FALSE((*c)->nonceAt({}, std::nullopt));
  // Only the header read and the first contract call arrived. The two requests after the abort
  // were refused before they reached the inner client.
  EXPECT_EQ(inner->calls, 2);
  EXPECT_FALSE(AbortingMaker(maker)());  // nor is a new client made
  {
    // The client was made under the aborted unit, yet it works here: the check looks at the unit
    // in force when a request is made, not at the one the client was created in. The count thus
    // goes from 2 to 3.
    eth::UnitScope other(std::make_shared<eth::CallGuard>());  // used in a unit that goes on, it reads again
    EXPECT_TRUE((*c)->nonceAt({}, std::nullopt));
    EXPECT_EQ(inner->calls, 3);
  }
}

TEST(WaitReadyOrAbort, EndsAtReadinessTheUnitsAbortOrTheLimit) {
  std::atomic<bool> ready{false};
  auto isReady = [&] { return ready.load(); };
  // No unit scope is open yet and ready stays false, so only the 30 ms limit can end this wait.
  auto limited = WaitReadyOrAbort(isReady, std::chrono::milliseconds(30));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(errors::message(limited.error()).starts_with("server not ready after waiting ")) << errors::message(limited.error());
  {
    auto unit = std::make_shared<eth::CallGuard>();
    eth::UnitScope scope(unit);
    // The abort may land before the wait begins or in the middle of it, and both must end it. With
    // a limit of one hour, a missed abort would show as a hanging test, not as a pass. The thread
    // holds its own reference to the unit and is joined at the end of the block.
    std::jthread limit([unit] { unit->abort(); });
    auto aborted = WaitReadyOrAbort(isReady, std::chrono::hours(1));
    ASSERT_FALSE(aborted);
    EXPECT_EQ(errors::message(aborted.error()), "execution aborted");
  }
  // A fresh unit that nobody aborts, so readiness is what ends the last wait. Nothing signals the
  // change of the flag; the wait can learn of it only by calling isReady.
  eth::UnitScope scope(std::make_shared<eth::CallGuard>());
  std::jthread readier([&] { ready = true; });
  EXPECT_TRUE(WaitReadyOrAbort(isReady, std::chrono::hours(1)));
}

// A node with the service and this module's extensions, sealing when transactions wait.
class VynApiNode : public ::testing::Test {
 protected:
  // The order matters: the key is imported before the service is configured to use it, the service
  // is registered before the node starts, and PostStart runs once the chain is already mining. A
  // failed ASSERT leaves the remaining members unset, and the test body is then not run.
  void SetUp() override {
    eth::node::Config nc;
    nc.dataDir = dir_.path();
    nc.useLightweightKDF = true;
    auto n = eth::node::Node::create(nc);
    ASSERT_TRUE(n) << n.error().message;
    node = std::move(*n);
    // The passphrase must equal NodePassphrase below, and the flush test sends the same text as
    // the administrator's password.
    ASSERT_TRUE(node->keyStore()->ImportECDSA(nodeKey, "node-pass"));
    eth::service::Config sc;
    eth::core::Genesis g;
    g.config = eth::params::ChainConfig::allAtGenesis(955101);
    // A Clique period of 0 seals on demand instead of on a timer, so tests do not wait for block
    // intervals.
    g.config.clique = eth::params::CliqueConfig{0, 30000};
    g.gasLimit = 30'000'000;
    g.difficulty = eth::uint256(1);
    // The node key is the one account funded at genesis; it is also the etherbase and both
    // addresses given to PostStart.
    g.alloc[nodeKey.address()].balance = eth::engines::testing::ether(1000);
    sc.genesis = g;
    auto e = eth::service::Ethereum::create(*node, sc);
    ASSERT_TRUE(e) << e.error().message;
    chain = *e;
    auto cfg = std::make_shared<config::VynServerConfig>();
    cfg->InitDefaults();
    // Has to stay equal to the chain ID in the genesis configuration above.
    cfg->NetworkID = 955101;
    cfg->NodeAccount = eth::toChecksumHex(nodeKey.address());
    cfg->NodePassphrase = "node-pass";
    cfg->VynAddr = "127.0.0.1";
    cfg->VynPort = 0;
    svc::Options o;
    o.lg = logs.lg();
    auto s = svc::VynService::RegisterVynService(*node, cfg, MakeExtensions(), o);
    ASSERT_TRUE(s) << errors::NoTraceText(s.error());
    service = *s;
    ASSERT_TRUE(node->start());
    chain->setEtherbase(nodeKey.address());
    ASSERT_TRUE(chain->startMining(1));
    auto p = service->PostStart(nodeKey.address(), nodeKey.address(), *chain);
    ASSERT_TRUE(p) << errors::NoTraceText(p.error());
    client = node->attach();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the node may not exist.
    if (node) (void)node->close();
  }

  eth::PrivateKey nodeKey = eth::engines::testing::testKey(1);
  // Declared before the node and the service, so it is destroyed after them and can still take
  // what they log while going down.
  tests::chainsim::MemoryLog logs;
  std::unique_ptr<eth::node::Node> node;
  std::shared_ptr<eth::service::Ethereum> chain;
  std::shared_ptr<svc::VynService> service;
  std::shared_ptr<eth::rpc::Client> client;

 private:
  // As the last member this is destroyed first, before the node object, which is why TearDown
  // closes the node explicitly.
  eth::testing::TempDir dir_{"vynapi"};
};

// Every argument that is an ID, address or hash text (and every token) is refused at once when it is longer
// than any such text: 400,000 characters are not decoded, and the answer does not repeat them.
TEST_F(VynApiNode, OverlongIdsAreRefusedBeforeTheyAreRead) {
  // The quotes are part of the value because parameters are JSON text; numbers and booleans in the
  // table go without them.
  const std::string L = "\"iq__" + std::string(400000, 'z') + "\"";
  const std::string T = "\"" + std::string(200000, 'a') + "\"";
  const std::string s = "\"ispc2\"", x = "\"x\"", sig = "\"0x\"";
  // Each row has exactly one overlong text, and the others are short fillers. Where a filler such
  // as "x" comes before the long one, as in getEncryptionKeyAuth, the length must still be what
  // the error reports, so lengths are checked before the fillers are judged.
  struct Case {
    std::string method;
    std::vector<std::string> params;
  } cases[] = {
      {"getRencKey", {L, x, x, x, x, x, sig}},
      {"getRencKeyAuth", {s, s, s, L, x, x, sig}},
      {"getFullDecryptKeys", {s, L, x, x, x, x, sig}},
      {"getEncryptionKey", {s, s, L, x, x, sig}},
      {"getEncryptionKeyAuth", {s, s, s, x, T, sig}},
      {"getSymmetricKey", {L, x, x, x, x, sig}},
      {"getSymmetricKeyAuth", {s, s, s, x, T, sig}},
      {"getKMSInfo", {s, L, x}},
      {"getContentObjects", {L, x}},
      {"getContentObjectsFull", {s, L, x, "0", "10"}},
      {"getContentObjectsIfModified", {s, s, L, "0", "10", "false", x}},
      {"getLibraries", {L}},
      {"getVersion", {L}},
      {"getContentVersions", {s, s, L, "0", "10"}},
      {"deployedContractHasMethod", {L, x}},
      {"getContract", {L, x}},
      {"getAccountProfile", {s, L}},
      {"getWalletCollection", {L, x, x}},
      {"getTenantInfo", {s, L}},
      {"getTenantById", {s, L}},
      {"getContentInfo", {L, x}},
      {"hasLibAccess", {s, s, L}},
      {"getSpaceTenants", {L}},
      {"getTenantLibraryMappings", {L, "0", "10"}},
      {"getTenantUsageMapping", {s, L}},
      {"getTenantContextMapping", {L, s}},
      {"getTenantUsageTarget", {s, L, "0", sig}},
      {"checkContentAccessRights", {L, x}},
      {"createOTPInstance", {L, "0", x, "0", "0", sig}},
      {"updateOTPInstance", {s, L, x, x, "0", sig}},
      {"issueOTPCode", {L, x, x, "0", sig}},
      {"getOTPInfo", {s, L}},
      {"listOTPInfo", {L, "0", "10"}},
  };
  // All at once, as an attacker sends them: each is answered, none holds a worker.
  std::vector<std::jthread> callers;
  // Sized up front so that each thread writes its own element without a lock or a reallocation. A
  // slot left untouched keeps "not answered", which fails the check of the message text below.
  std::vector<eth::Result<std::string>> answers(std::size(cases), eth::fail("not answered"));
  for (size_t i = 0; i < std::size(cases); ++i)
    callers.emplace_back([&, i] { answers[i] = client->call("vyn_" + cases[i].method, cases[i].params); });
  // Destroying the jthreads joins them, so every answer is written before the loop below reads it.
  callers.clear();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = answers[i];
    ASSERT_FALSE(r) << cases[i].method;
    const auto& m = r.error().message;
    // An error that echoed its argument would run to hundreds of thousands of characters.
    EXPECT_LT(m.size(), 300u) << cases[i].method;
    EXPECT_TRUE(m.find("longer than") != std::string::npos || m.find("too long") != std::string::npos)
        << cases[i].method << ": " << m.substr(0, 300);
  }
}

TEST_F(VynApiNode, TheAdministratorsFlushAnswersItsOutcome) {
  // The first parameter is the node passphrase from SetUp and the second is the maximum for this
  // run.
  auto r = client->call("vyn_batchProcessor", {"\"node-pass\"", "10"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "null");  // nothing queued: the run ended within the call and says so
  EXPECT_FALSE(client->call("vyn_batchProcessor", {"\"wrong\"", "10"}));
}

}  // namespace
}  // namespace vyn::server::api
