#include "eth/service/service.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "eth/common/test_fixtures.hpp"
#include "eth/core/block_roots.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/graphql/eth/service.hpp"
#include "eth/vm/gate_testing.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::service {
namespace {

using json = nlohmann::json;
using namespace eth::engines::testing;

TEST(Service, SealsSentTransactionsAndServesThemOverHttp) {
  eth::testing::TempDir dir("service");
  node::Config nc;
  nc.dataDir = dir.path();
  nc.useLightweightKDF = true;
  nc.httpHost = "127.0.0.1";
  nc.httpPort = 0;
  nc.httpModules = {"eth", "net", "web3"};
  auto n = node::Node::create(nc);
  ASSERT_TRUE(n) << n.error().message;
  auto key = testKey(1);
  Config cfg;
  cfg.genesis = testGenesis({key.address()});
  cfg.genesis->config.clique = params::CliqueConfig{0, 30000};  // seal only when transactions wait
  auto eth = Ethereum::create(**n, cfg);
  ASSERT_TRUE(eth) << eth.error().message;
  ASSERT_TRUE((*n)->start());
  (*eth)->setEtherbase(key.address());
  ASSERT_TRUE((*eth)->startMining(1));

  auto c = rpc::dial((*n)->httpEndpoint());
  ASSERT_TRUE(c);
  auto tx = signedTx(key, 0, testKey(2).address(), uint256(7));
  auto h = (*c)->call("eth_sendRawTransaction", {"\"0x" + toHex(tx.encode()) + "\""});
  ASSERT_TRUE(h) << h.error().message;
  json receipt;
  for (int i = 0; i < 500 && receipt.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    receipt = json::parse(*(*c)->call("eth_getTransactionReceipt", {*h}));
  }
  ASSERT_FALSE(receipt.is_null());
  EXPECT_EQ(receipt["status"], "0x1");
  // The sealed block was stored with its senders: reading it whole recovers none.
  const uint64_t recoveries = senderRecoveries();
  auto sealed = json::parse(*(*c)->call("eth_getBlockByNumber", {receipt["blockNumber"].dump(), "true"}));
  EXPECT_EQ(senderRecoveries() - recoveries, 0u);
  ASSERT_EQ(sealed["transactions"].size(), 1u);
  EXPECT_EQ(sealed["transactions"][0]["from"], key.address().lowerHex());
  EXPECT_EQ(json::parse(*(*c)->call("eth_getBalance", {"\"" + testKey(2).address().lowerHex() + "\"", "\"latest\""})),
            "0x7");
  EXPECT_EQ(json::parse(*(*c)->call("net_version", {})), "955101");
  ASSERT_TRUE((*n)->close());

  // Reopened: the chain is where it was.
  auto n2 = node::Node::create(nc);
  ASSERT_TRUE(n2);
  auto eth2 = Ethereum::create(**n2, cfg);
  ASSERT_TRUE(eth2) << eth2.error().message;
  EXPECT_GE((*eth2)->chain().currentHeader().number, 1u);
}


// A node sealing on demand with HTTP, mining as key 1.
struct SealingNode {
  explicit SealingNode(const std::filesystem::path& dir, std::vector<Address> funded) {
    node::Config nc;
    nc.dataDir = dir;
    nc.useLightweightKDF = true;
    nc.httpHost = "127.0.0.1";
    nc.httpPort = 0;
    nc.httpModules = {"eth", "net", "web3"};
    auto n = node::Node::create(nc);
    if (!n) throw std::runtime_error(n.error().message);
    stack = std::move(*n);
    Config cfg;
    cfg.genesis = testGenesis(funded);
    cfg.genesis->config.clique = params::CliqueConfig{0, 30000};  // seal only when transactions wait
    auto e = Ethereum::create(*stack, cfg);
    if (!e) throw std::runtime_error(e.error().message);
    eth = *e;
    if (auto ok = stack->start(); !ok) throw std::runtime_error(ok.error().message);
    eth->setEtherbase(testKey(1).address());
    if (auto ok = eth->startMining(1); !ok) throw std::runtime_error(ok.error().message);
  }
  ~SealingNode() { (void)stack->close(); }
  std::shared_ptr<rpc::Client> client() {
    auto c = rpc::dial(stack->httpEndpoint());
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }
  std::unique_ptr<node::Node> stack;
  std::shared_ptr<Ethereum> eth;
};

json call(rpc::Client& c, const std::string& method, const std::vector<std::string>& params) {
  auto r = c.call(method, params);
  if (!r) throw std::runtime_error(method + ": " + r.error().message);
  return json::parse(*r);
}

// Polls for the receipt of a transaction (null after the deadline).
json receiptOf(rpc::Client& c, const std::string& hash) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json r;
  while (r.is_null() && std::chrono::steady_clock::now() < until) {
    r = call(c, "eth_getTransactionReceipt", {"\"" + hash + "\""});
    if (r.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

std::string raw(const Transaction& tx) { return "\"0x" + toHex(tx.encode()) + "\""; }

uint64_t qty(const json& j) { return std::stoull(j.get<std::string>(), nullptr, 16); }

TEST(Service, AReceiptIsNeverVisibleBeforeTheStateItLeavesBehind) {
  // A client waits for each receipt, then estimates and sends the next call of a contract that flips a storage
  // slot between zero and non-zero: setting it costs 20000 gas more than clearing it, so an estimate made on
  // the state before the receipt's block runs the next call out of gas. Other senders and readers keep the
  // node busy meanwhile.
  eth::testing::TempDir dir("service-receipts");
  const auto key = testKey(1);
  std::vector<PrivateKey> others = {testKey(2), testKey(3)};
  SealingNode n(dir.path(), {key.address(), others[0].address(), others[1].address()});
  auto c = n.client();

  // Runtime: PUSH1 0 SLOAD ISZERO PUSH1 0 SSTORE STOP, behind a constructor that returns it.
  const Bytes init = *fromHex("6008600c60003960086000f3" "6000541560005500");
  auto deploy = call(*c, "eth_sendRawTransaction", {raw(signedTx(key, 0, std::nullopt, 0, 1337, uint256(1000000000), 200000, init))});
  auto made = receiptOf(*c, deploy.get<std::string>());
  ASSERT_EQ(made["status"], "0x1") << made.dump();
  const std::string toggle = made["contractAddress"].get<std::string>();

  std::atomic<bool> done{false};
  std::vector<std::jthread> load;
  std::atomic<int> loadErrors{0};
  for (const auto& k : others) {
    load.emplace_back([&, k] {
      auto lc = n.client();
      for (uint64_t nonce = 0; !done; ++nonce) {
        try {
          auto h = call(*lc, "eth_sendRawTransaction", {raw(signedTx(k, nonce, testKey(9).address(), 1))});
          if (receiptOf(*lc, h.get<std::string>()).is_null()) ++loadErrors;
        } catch (const std::exception&) {
          ++loadErrors;
        }
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      auto lc = n.client();
      while (!done) {
        try {
          (void)call(*lc, "eth_getBlockByNumber", {"\"latest\"", "true"});
          (void)call(*lc, "eth_call", {"{\"to\":\"" + toggle + "\"}", "\"pending\""});
        } catch (const std::exception&) {
          ++loadErrors;
        }
      }
    });
  }

  const std::string from = "\"from\":\"" + key.address().lowerHex() + "\"";
  const int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    auto gas = call(*c, "eth_estimateGas", {"{" + from + ",\"to\":\"" + toggle + "\"}"});
    auto tx = signedTx(key, uint64_t(i) + 1, HexToAddress(toggle), 0, 1337, uint256(1000000000), qty(gas));
    auto h = call(*c, "eth_sendRawTransaction", {raw(tx)});
    auto r = receiptOf(*c, h.get<std::string>());
    ASSERT_FALSE(r.is_null());
    ASSERT_EQ(r["status"], "0x1") << "gas " << qty(gas) << ", used " << qty(r["gasUsed"]);
    // What the receipt reports is already what the head stands on.
    const uint64_t number = qty(r["blockNumber"]);
    EXPECT_GE(qty(call(*c, "eth_blockNumber", {})), number);
    EXPECT_FALSE(call(*c, "eth_getBlockByNumber", {"\"" + r["blockNumber"].get<std::string>() + "\"", "false"}).is_null());
    auto slot = call(*c, "eth_getStorageAt", {"\"" + toggle + "\"", "\"0x0\"", "\"latest\""});
    EXPECT_EQ(uint256::fromHex(slot.get<std::string>().substr(2)).value_or(uint256(7)), uint256(i % 2 == 0 ? 1 : 0));
  }
  done = true;
  load.clear();
  EXPECT_EQ(loadErrors.load(), 0);
  EXPECT_GT(qty(call(*c, "eth_blockNumber", {})), uint64_t(kCalls));
}

using vm::testing::Gate;
using vm::testing::GateContract;
using vm::testing::gGate;
const Address kGate = HexToAddress("0x00000000000000000000000000000000000000f3");

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The "data" of a GraphQL query posted to url (null when the request failed or answered errors).
json graphQL(const std::string& url, const std::string& query) {
  std::string body, payload = json{{"query", query}}.dump();
  CURL* c = curl_easy_init();
  curl_slist* hl = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  if (!ok) return nullptr;
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || j.contains("errors")) return nullptr;
  return j["data"];
}

// A sealing node with GraphQL whose pool holds a transaction the gate keeps running (within the per-transaction
// limit): the sealer's build and the pending view's both wait on it.
struct GatedNode {
  explicit GatedNode(const std::filesystem::path& dir) {
    vm::registerPrecompile(vm::PrecompileSet::Istanbul, kGate, std::make_shared<GateContract>());
    gGate = std::make_shared<Gate>();
    node::Config nc;
    nc.dataDir = dir;
    nc.useLightweightKDF = true;
    nc.httpHost = "127.0.0.1";
    nc.httpPort = 0;
    nc.httpModules = {"eth", "net", "web3"};
    nc.graphQLVirtualHosts = {"localhost", "127.0.0.1"};
    auto n = node::Node::create(nc);
    if (!n) throw std::runtime_error(n.error().message);
    stack = std::move(*n);
    Config cfg;
    cfg.genesis = testGenesis({testKey(1).address(), testKey(2).address()});
    cfg.genesis->config.clique = params::CliqueConfig{0, 30000};
    cfg.minerTxTimeLimit = std::chrono::seconds(60);
    auto e = Ethereum::create(*stack, cfg);
    if (!e) throw std::runtime_error(e.error().message);
    eth = *e;
    if (auto g = graphql::Service::mount(*stack, eth); !g) throw std::runtime_error(g.error().message);
    if (auto ok = stack->start(); !ok) throw std::runtime_error(ok.error().message);
    eth->setEtherbase(testKey(1).address());
    if (auto ok = eth->startMining(1); !ok) throw std::runtime_error(ok.error().message);
    gqlUrl = stack->httpEndpoint() + "/graphql";
  }
  ~GatedNode() {
    gGate->setOpen();
    (void)stack->close();
  }
  std::shared_ptr<rpc::Client> client() {
    auto c = rpc::dial(stack->httpEndpoint());
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }
  std::unique_ptr<node::Node> stack;
  std::shared_ptr<Ethereum> eth;
  std::string gqlUrl;
};

// While the pending view is being built around a slow transaction, a burst of concurrent pending reads (gas
// estimates of a transfer, calls on "pending", GraphQL's pending transaction count) all answer on the view that
// stands, before the slow transaction ends: none builds the view or waits for it, and it is built once. Once the
// transaction is sealed, "pending" stands on the new head at once.
TEST(Service, PendingReadsTakeTheSharedViewAndNeverWaitForItsBuild) {
  eth::testing::TempDir dir("service-pending");
  GatedNode n(dir.path());
  auto c = n.client();
  const auto gated = signedTx(testKey(2), 0, kGate, 0, 1337, uint256(1000000000), 100000);
  auto h = call(*c, "eth_sendRawTransaction", {raw(gated)});
  ASSERT_TRUE(gGate->waitInside(2)) << "the builds did not reach the slow transaction";
  const uint64_t builds = n.eth->miner().viewBuilds();  // one on the empty pool before, perhaps

  const std::string transfer = "{\"from\":\"" + testKey(1).address().lowerHex() + "\",\"to\":\"" +
                               testKey(3).address().lowerHex() + "\",\"value\":\"0x1\"}";
  struct Read {
    std::string name;
    std::function<json()> run;
    json want;
  };
  const std::vector<Read> reads = {
      {"eth_estimateGas", [&] { return call(*n.client(), "eth_estimateGas", {transfer}); }, "0x5208"},
      {"eth_call on pending", [&] { return call(*n.client(), "eth_call", {transfer, "\"pending\""}); }, "0x"},
      {"eth_getBalance on pending",
       [&] { return call(*n.client(), "eth_getBalance", {"\"" + testKey(3).address().lowerHex() + "\"", "\"pending\""}); },
       "0x0"},
      {"GraphQL pending", [&] { return graphQL(n.gqlUrl, "{ pending { transactionCount } }"); },
       json{{"pending", {{"transactionCount", 0}}}}},
  };
  constexpr int kRounds = 4;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<std::string> wrong;
  std::vector<std::jthread> readers;
  for (int i = 0; i < kRounds; ++i)
    for (const auto& r : reads)
      readers.emplace_back([&] {
        json got;
        try {
          got = r.run();
        } catch (const std::exception& e) {
          got = e.what();
        }
        std::lock_guard l(mu);
        if (got != r.want) wrong.push_back(r.name + ": " + got.dump());
        ++done;
        cv.notify_all();
      });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return done == kRounds * int(reads.size()); }))
        << "a pending read waited for the view being built";
    EXPECT_TRUE(wrong.empty()) << wrong.front();
  }
  readers.clear();
  EXPECT_EQ(gGate->insideNow(), 2);  // the slow transaction still runs
  EXPECT_EQ(n.eth->miner().viewBuilds(), builds);

  gGate->setOpen();
  auto r = receiptOf(*c, h.get<std::string>());
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["status"], "0x1");
  const uint64_t sealed = qty(r["blockNumber"]);
  EXPECT_GE(qty(call(*c, "eth_getBlockByNumber", {"\"pending\"", "false"})["number"]), sealed + 1);
  EXPECT_EQ(call(*c, "eth_getTransactionCount", {"\"" + testKey(2).address().lowerHex() + "\"", "\"pending\""}), "0x1");
}

// The chain's messages go where the service's log goes (the node's log), not to standard error: here a block
// that came ahead of the clock and is refused when it is due.
// On a Clique chain a node that does not seal follows the rule of one that does: miner_setEtherbase accepts only
// its signing account, the node's account set as etherbase at its start; before that, it accepts none.
TEST(Service, OnACliqueChainANodeThatDoesNotSealTakesOnlyItsOwnAccountAsEtherbase) {
  eth::testing::TempDir dir("service-etherbase");
  node::Config nc;
  nc.dataDir = dir.path();
  nc.useLightweightKDF = true;
  auto n = node::Node::create(nc);
  ASSERT_TRUE(n) << n.error().message;
  Config cfg;
  cfg.genesis = testGenesis({testKey(1).address()});
  cfg.genesis->config.clique = params::CliqueConfig{1, 30000};
  auto eth = Ethereum::create(**n, cfg);
  ASSERT_TRUE(eth) << eth.error().message;
  ASSERT_TRUE((*n)->start());
  auto admin = (*n)->attach();
  const Address own = testKey(2).address(), other = testKey(3).address();
  auto setEtherbase = [&](const Address& a) {
    auto r = admin->call("miner_setEtherbase", {"\"" + a.lowerHex() + "\""});
    return r ? *r : r.error().message;
  };
  EXPECT_EQ(setEtherbase(own), etherbaseRefused(own)) << "before the node's account is set";
  ASSERT_TRUE((*eth)->setEtherbase(own));  // as the node's start sets its account
  struct Row {
    Address given;
    std::string answer;
  };
  for (const auto& r : {Row{other, etherbaseRefused(other, own)}, Row{testKey(1).address(), etherbaseRefused(testKey(1).address(), own)},
                        Row{own, "true"}}) {
    EXPECT_EQ(setEtherbase(r.given), r.answer) << r.given.lowerHex();
    EXPECT_EQ((*eth)->etherbase(), own);
  }
  ASSERT_TRUE((*n)->close());
}

TEST(Service, TheChainsMessagesGoToTheServicesLog) {
  eth::testing::TempDir dir("service-chain-log");
  node::Config nc;
  nc.dataDir = dir.path();
  nc.useLightweightKDF = true;
  auto n = node::Node::create(nc);
  ASSERT_TRUE(n) << n.error().message;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logged;
  Config cfg;
  cfg.genesis = testGenesis({testKey(1).address()});
  cfg.log = [&](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>&) {
    std::lock_guard l(mu);
    logged.push_back(std::string(level) + " " + std::string(msg));
    cv.notify_all();
  };
  auto eth = Ethereum::create(**n, cfg);
  ASSERT_TRUE(eth) << eth.error().message;
  auto& chain = (*eth)->chain();
  // The genesis's child two seconds ahead, with a transfer from a key that holds nothing: queued, then refused.
  Header h;
  h.parentHash = chain.genesis().hash();
  h.number = 1;
  h.time = chain.now() + 2;
  h.gasLimit = chain.genesis().header.gasLimit;
  h.difficulty = uint256(1);
  h.root = chain.genesis().header.root;
  const Block ahead = core::newBlock(h, {signedTx(testKey(99), 0, testKey(2).address(), uint256(1))}, {}, {});
  ASSERT_TRUE(chain.insertChain({ahead}));
  ASSERT_TRUE(chain.isFutureBlock(ahead.hash()));
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] {
    return std::find(logged.begin(), logged.end(), "warn Failed to import future block") != logged.end();
  }));
}

// Closing the node ends the pending view being built, with the slow transaction inside it.
TEST(Service, ClosingTheNodeEndsThePendingViewBeingBuilt) {
  eth::testing::TempDir dir("service-pending-stop");
  GatedNode n(dir.path());
  auto c = n.client();
  (void)call(*c, "eth_sendRawTransaction", {raw(signedTx(testKey(2), 0, kGate, 0, 1337, uint256(1000000000), 100000))});
  ASSERT_TRUE(gGate->waitInside(2));
  c.reset();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(n.stack->close());
  EXPECT_TRUE(gGate->waitInside(0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the gate holds for 30
}

}  // namespace
}  // namespace eth::service
