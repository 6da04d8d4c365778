#include "eth/graphql/eth/eth_schema.hpp"
#include "eth/graphql/eth/service.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "eth/api/apis.hpp"
#include "eth/api/marshal.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/db/kv.hpp"
#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/testing.hpp"
#include "eth/types/contract_address.hpp"

namespace eth::graphql {
namespace {

using namespace eth::api::testing;
using njson = nlohmann::json;

struct HttpResult {
  long status = 0;
  std::string headers, body;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The client gives up after `timeout` (a hang of the server).
HttpResult request(const std::string& method, const std::string& url, const std::string& body,
                   const std::vector<std::string>& headers, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, long(timeout.count()));
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

std::string urlEncode(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), int(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// A store read through another that counts the bytes of what is read, and takes its time over each large value
// (a block's body) when told to, as a slow disk does.
struct CountingStore final : db::KeyValueStore {
  explicit CountingStore(db::KeyValueStore& s) : s(s) {}
  Result<std::optional<Bytes>> get(BytesView key) const override {
    auto v = s.get(key);
    if (v && *v) {
      read += (*v)->size();
      if ((*v)->size() >= kLarge) {
        ++largeRead;
        std::this_thread::sleep_for(slowLarge.load());
      }
    }
    return v;
  }
  Result<bool> has(BytesView key) const override { return s.has(key); }
  Result<void> put(BytesView key, BytesView value) override { return s.put(key, value); }
  Result<void> del(BytesView key) override { return s.del(key); }
  Result<void> write(const db::Batch& batch) override { return s.write(batch); }
  std::unique_ptr<db::Iterator> newIterator(BytesView prefix, BytesView start) const override {
    return s.newIterator(prefix, start);
  }
  static constexpr size_t kLarge = 100'000;
  db::KeyValueStore& s;
  mutable std::atomic<size_t> read{0}, largeRead{0};
  std::atomic<std::chrono::milliseconds> slowLarge{std::chrono::milliseconds(0)};
};

// The test chain with a gas cap of calls that a test may lower. A test may have the chain read through a
// CountingStore (readThroughCounter(), while no request runs).
struct CappedBackend : TestBackend {
  std::atomic<uint64_t> cap{TestBackend().gasCap()};
  mutable std::atomic<int> capsRead{0};  // by the calls run
  uint64_t gasCap() const override {
    ++capsRead;
    return cap;
  }
  CountingStore counted{env.mem};
  std::unique_ptr<core::BlockChain> reader;
  core::BlockChain& chain() override { return reader ? *reader : *env.chain; }
  void readThroughCounter() {
    auto c = core::BlockChain::open(counted, env.engine);
    if (!c) throw std::runtime_error(c.error().message);
    reader = std::move(*c);
  }
};

// A time limit of requests, and of the test's client, that only a hang reaches: for tests whose requests may take
// long on a loaded machine and that do not test the time limit.
constexpr std::chrono::seconds kOnlyAHang{300};

// A node serving the test chain: JSON-RPC in process, GraphQL over its HTTP endpoint. Its requests have
// callTimeout as their time limit; the test's client gives up after clientTimeout.

struct Fixture {
  std::shared_ptr<CappedBackend> b = std::make_shared<CappedBackend>();
  std::shared_ptr<api::StandardAPIs> apis = std::make_shared<api::StandardAPIs>(b);
  std::shared_ptr<rpc::Server> server = std::make_shared<rpc::Server>();
  std::shared_ptr<rpc::Client> rpcClient;
  std::unique_ptr<node::Node> node;
  std::shared_ptr<Service> svc;
  std::vector<Block> blocks;
  std::string url;
  std::chrono::seconds clientTimeout{10};

  // configure: the node's settings beyond the fixture's; when given, the node's own endpoints serve the APIs too.
  explicit Fixture(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(5000), EthSchemaOptions opts = {},
                   std::function<void(node::Config&)> configure = {}) {
    for (auto& a : apis->apis()) server->registerAPI(a);
    rpcClient = rpc::dialInProc(server);
    // Block 1: a transfer; block 2: a call of the logging contract.
    blocks = b->env.makeBlocks(b->env.chain->genesis(), 2, [&](core::BlockGen& g) {
      if (g.index() == 0) (void)g.addTx(signedTx(b->env.key, 0, addressOf(b->env.key2), ether(1)));
      else (void)g.addTx(logTx(b->env.key, 1));
    });
    if (auto n = b->env.chain->insertChain(blocks); !n) throw std::runtime_error(n.error().message);
    node::Config cfg;
    cfg.httpHost = "127.0.0.1";
    cfg.httpPort = 0;
    cfg.graphQLCors = {"http://allowed.example"};
    cfg.graphQLVirtualHosts = {"localhost", "gql.example"};
    cfg.rpcCallTimeout = callTimeout;
    if (configure) configure(cfg);
    auto n = node::Node::create(cfg);
    if (!n) throw std::runtime_error(n.error().message);
    node = std::move(*n);
    if (configure)
      if (auto ok = node->registerAPIs(apis->apis()); !ok) throw std::runtime_error(ok.error().message);
    auto s = Service::mount(*node, b, opts);
    if (!s) throw std::runtime_error(s.error().message);
    svc = std::move(*s);
    if (auto ok = node->start(); !ok) throw std::runtime_error(ok.error().message);
    url = node->httpEndpoint() + "/graphql";
  }
  ~Fixture() { (void)node->close(); }

  njson rpc(const std::string& m, std::vector<std::string> p = {}) {
    auto r = rpcClient->call(m, p);
    if (!r) throw std::runtime_error(m + ": " + r.error().message);
    return njson::parse(*r);
  }
  HttpResult post(const std::string& query, std::vector<std::string> headers = {"Content-Type: application/json"}) {
    return request("POST", url, njson{{"query", query}}.dump(), headers, clientTimeout);
  }
  // The "data" of a query that must succeed.
  njson data(const std::string& query) {
    auto r = post(query);
    auto j = njson::parse(r.body);
    if (r.status != 200 || j.contains("errors")) throw std::runtime_error(query + ": " + r.body);
    return j["data"];
  }
};

std::string hexOf(uint64_t v) { return api::hexQ(v); }

TEST(EthGraphQL, AnswersLikeJsonRpc) {
  Fixture f;
  auto& e = f.b->env;
  auto head = f.rpc("eth_getBlockByNumber", {"\"latest\"", "false"});
  auto d = f.data("{ block { number hash } }");
  EXPECT_EQ(hexOf(d["block"]["number"].get<uint64_t>()), head["number"]);
  EXPECT_EQ(d["block"]["hash"], head["hash"]);

  // A block's transactions show their senders as the chain stored them: none is recovered for an answer.
  const uint64_t recoveries = senderRecoveries();
  auto b1 = f.rpc("eth_getBlockByNumber", {"\"0x1\"", "true"});
  d = f.data(R"({ block(number: 1) { parent { hash } stateRoot gasUsed timestamp difficulty totalDifficulty
                 miner { address } transactionCount transactions { hash from { address } to { address } value } } })");
  EXPECT_EQ(senderRecoveries() - recoveries, 0u);
  auto blk = d["block"];
  EXPECT_EQ(blk["parent"]["hash"], b1["parentHash"]);
  EXPECT_EQ(blk["stateRoot"], b1["stateRoot"]);
  EXPECT_EQ(hexOf(blk["gasUsed"].get<uint64_t>()), b1["gasUsed"]);
  for (auto k : {"timestamp", "difficulty", "totalDifficulty"}) EXPECT_EQ(blk[k], b1[k]) << k;
  EXPECT_EQ(blk["miner"]["address"], b1["miner"]);
  ASSERT_EQ(blk["transactions"].size(), 1u);
  auto tx = blk["transactions"][0];
  EXPECT_EQ(tx["hash"], b1["transactions"][0]["hash"]);
  EXPECT_EQ(tx["from"]["address"], b1["transactions"][0]["from"]);
  EXPECT_EQ(tx["to"]["address"], b1["transactions"][0]["to"]);
  EXPECT_EQ(tx["value"], b1["transactions"][0]["value"]);

  // Accounts at a block, and a transaction with its receipt.
  std::string to = addressOf(e.key2).lowerHex();
  d = f.data(R"({ now: block { account(address: ")" + to + R"(") { balance transactionCount } }
                  then: block(number: 0) { account(address: ")" + to + R"(") { balance } } })");
  EXPECT_EQ(d["now"]["account"]["balance"], f.rpc("eth_getBalance", {"\"" + to + "\"", "\"latest\""}));
  EXPECT_EQ(d["then"]["account"]["balance"], f.rpc("eth_getBalance", {"\"" + to + "\"", "\"0x0\""}));
  std::string txHash = tx["hash"];
  auto rc = f.rpc("eth_getTransactionReceipt", {"\"" + txHash + "\""});
  d = f.data(R"({ transaction(hash: ")" + txHash + R"(") { status gasUsed cumulativeGasUsed index block { number } } })");
  EXPECT_EQ(hexOf(d["transaction"]["status"].get<uint64_t>()), rc["status"]);
  EXPECT_EQ(hexOf(d["transaction"]["gasUsed"].get<uint64_t>()), rc["gasUsed"]);
  EXPECT_EQ(hexOf(d["transaction"]["block"]["number"].get<uint64_t>()), rc["blockNumber"]);

  // A call and a gas estimate against a block and against the pending state.
  auto ethCall = f.rpc("eth_call", {R"({"to":")" + kLogContract.lowerHex() + R"("})", "\"latest\""});
  d = f.data(R"({ block { call(data: {to: ")" + kLogContract.lowerHex() + R"("}) { data status gasUsed } }
                  pending { estimateGas(data: {from: ")" + e.addr.lowerHex() + R"(", to: ")" + to + R"(", value: "0x1"}) } })");
  EXPECT_EQ(d["block"]["call"]["data"], ethCall);
  EXPECT_EQ(d["block"]["call"]["status"], 1);
  EXPECT_GT(d["block"]["call"]["gasUsed"].get<uint64_t>(), 21000u);
  auto est = f.rpc("eth_estimateGas", {R"({"from":")" + e.addr.lowerHex() + R"(","to":")" + to + R"(","value":"0x1"})"});
  EXPECT_EQ(hexOf(d["pending"]["estimateGas"].get<uint64_t>()), est);
  // A call without "to" answers what its init code returns (PUSH2 0xabcd PUSH1 0 MSTORE PUSH1 2 PUSH1 30 RETURN),
  // as eth_call does, on a block and on the pending state.
  const std::string returnsAbcd = "0x61abcd6000526002601ef3";
  d = f.data(R"({ block { call(data: {data: ")" + returnsAbcd + R"("}) { data status } }
                  pending { call(data: {data: ")" + returnsAbcd + R"("}) { data status } } })");
  for (auto at : {"block", "pending"}) {
    EXPECT_EQ(d[at]["call"]["data"], "0xabcd") << at;
    EXPECT_EQ(d[at]["call"]["status"], 1) << at;
  }
  EXPECT_EQ(f.rpc("eth_call", {R"({"data":")" + returnsAbcd + R"("})", "\"latest\""}), "0xabcd");

  // Log queries over a range and within one block.
  auto rpcLogs = f.rpc("eth_getLogs", {R"({"fromBlock":"0x0","topics":[")" + kLogTopic.hex() + R"("]})"});
  ASSERT_EQ(rpcLogs.size(), 1u);
  d = f.data(R"({ logs(filter: {fromBlock: 0, topics: [[")" + kLogTopic.hex() + R"("]]}) {
                    index topics data account { address } transaction { hash block { number hash } } }
                  block(number: 2) { logs(filter: {addresses: [")" + kLogContract.lowerHex() + R"("]}) { index } }
                  none: logs(filter: {fromBlock: 0, addresses: ["0x0000000000000000000000000000000000000001"]}) { index } })");
  ASSERT_EQ(d["logs"].size(), 1u);
  auto& l = d["logs"][0];
  EXPECT_EQ(hexOf(l["index"].get<uint64_t>()), rpcLogs[0]["logIndex"]);
  EXPECT_EQ(l["topics"], rpcLogs[0]["topics"]);
  EXPECT_EQ(l["data"], rpcLogs[0]["data"]);
  EXPECT_EQ(l["account"]["address"], rpcLogs[0]["address"]);
  EXPECT_EQ(l["transaction"]["hash"], rpcLogs[0]["transactionHash"]);
  EXPECT_EQ(l["transaction"]["block"]["hash"], rpcLogs[0]["blockHash"]);
  EXPECT_EQ(d["block"]["logs"].size(), 1u);
  EXPECT_EQ(d["none"], njson::array());

  d = f.data("{ gasPrice protocolVersion syncing blocks(from: 1) { number } }");
  EXPECT_EQ(d["gasPrice"], f.rpc("eth_gasPrice"));
  EXPECT_EQ(d["protocolVersion"], 66);
  EXPECT_TRUE(d["syncing"].is_null());
  EXPECT_EQ(d["blocks"], njson::parse(R"([{"number":1},{"number":2}])"));
}

// A block named by its hash is that block, with its own state, in every field that reads state: a side block (a tie
// at height 2, so the head stays) answers as JSON-RPC answers by its hash, and so does the canonical block at that
// height, by its hash and by its number. Each field reads differently on the two blocks, so none can read the other.
TEST(EthGraphQL, ABlockReadsItsOwnState) {
  Fixture f;
  auto& e = f.b->env;
  const Address contract = CreateAddress(e.addr, 2);
  // Key2 gets 5 ether more than on the canonical chain; a contract that stores 7 at slot 0 and answers 42 (PUSH1 0x2a
  // PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN) is created; the log contract is called with 2 ether.
  auto side = e.makeBlocks(f.blocks[0], 1, [&](core::BlockGen& g) {
    const Bytes stores7Answers42 = *fromHex("6007600055" "600a8060106000396000f3" "602a60005260206000f3");
    ASSERT_TRUE(g.addTx(signedTx(e.key, 1, addressOf(e.key2), ether(5))));
    ASSERT_TRUE(g.addTx(signedTx(e.key, 2, std::nullopt, 0, 1337, uint256(1000000000), 100'000, stores7Answers42)));
    ASSERT_TRUE(g.addTx(signedTx(e.key, 3, kLogContract, ether(2), 1337, uint256(1000000000), 30'000)));
  });
  ASSERT_TRUE(e.chain->insertChain(side));
  ASSERT_EQ(e.chain->currentBlock().hash(), f.blocks[1].hash());

  auto q = [](const Address& a) { return "\"" + a.lowerHex() + "\""; };
  const std::string key = q(e.addr), key2 = q(addressOf(e.key2)), code = q(contract);
  const std::string callTo = "{to: " + code + "}", estimateArgs = "{from: " + key + ", to: " + code + "}";
  // Every list entry must read the same value (the block's transactions all come from key).
  auto same = [](const njson& list, auto value) -> njson {
    if (!list.is_array() || list.empty()) return list;
    for (const auto& x : list)
      if (value(x) != value(list[0])) return list;
    return value(list[0]);
  };
  struct Row {
    std::string name, field;                // the field of Block, without its alias
    std::function<njson(const njson&)> value;
    std::string method;
    std::vector<std::string> params;  // before the block parameter
  };
  const std::vector<Row> rows = {
      {"balance", "account(address: " + key2 + ") { balance }", [](const njson& j) { return j["balance"]; },
       "eth_getBalance", {key2}},
      {"nonce", "account(address: " + key + ") { transactionCount }",
       [](const njson& j) -> njson { return hexOf(j["transactionCount"].get<uint64_t>()); }, "eth_getTransactionCount", {key}},
      {"code", "account(address: " + code + ") { code }", [](const njson& j) { return j["code"]; }, "eth_getCode", {code}},
      {"storage", "account(address: " + code + ") { storage(slot: \"0x" + std::string(64, '0') + "\") }",
       [](const njson& j) { return j["storage"]; }, "eth_getStorageAt", {code, "\"0x0\""}},
      // A slot as tools write it, leading zeros kept: the same slot in both.
      {"storage at a short slot", "account(address: " + code + ") { storage(slot: \"0x0\") }",
       [](const njson& j) { return j["storage"]; }, "eth_getStorageAt", {code, "\"0x00\""}},
      {"call", "call(data: " + callTo + ") { data }", [](const njson& j) { return j["data"]; }, "eth_call",
       {R"({"to":)" + code + "}"}},
      {"estimate", "estimateGas(data: " + estimateArgs + ")", [](const njson& j) -> njson { return hexOf(j.get<uint64_t>()); },
       "eth_estimateGas", {R"({"from":)" + key + R"(,"to":)" + code + "}"}},
      {"miner's balance", "miner { address balance }", [](const njson& j) { return j["balance"]; }, "eth_getBalance",
       {q(side[0].header.coinbase)}},
      {"senders' balances", "transactions { from { balance } }",
       [same](const njson& j) { return same(j, [](const njson& x) { return x["from"]["balance"]; }); }, "eth_getBalance", {key}},
      {"senders' nonces", "transactions { from { transactionCount } }",
       [same](const njson& j) {
         return same(j, [](const njson& x) -> njson { return hexOf(x["from"]["transactionCount"].get<uint64_t>()); });
       },
       "eth_getTransactionCount", {key}},
      {"a log's account", "logs(filter: {}) { account { balance } }",
       [same](const njson& j) { return same(j, [](const njson& x) { return x["account"]["balance"]; }); }, "eth_getBalance",
       {q(kLogContract)}},
      {"a log's transaction's sender", "logs(filter: {}) { transaction { from { balance } } }",
       [same](const njson& j) { return same(j, [](const njson& x) { return x["transaction"]["from"]["balance"]; }); },
       "eth_getBalance", {key}},
  };
  std::string selection;
  for (size_t i = 0; i < rows.size(); ++i) selection += " r" + std::to_string(i) + ": " + rows[i].field;

  const std::string sideHash = side[0].hash().hex(), canonHash = f.blocks[1].hash().hex();
  const struct {
    std::string name, graphql, rpc;
  } blocks[] = {
      {"side block by hash", "block(hash: \"" + sideHash + "\")", R"({"blockHash":")" + sideHash + R"("})"},
      {"canonical block by hash", "block(hash: \"" + canonHash + "\")", R"({"blockHash":")" + canonHash + R"("})"},
      {"canonical block by number", "block(number: 2)", "\"0x2\""},
  };
  std::vector<std::vector<njson>> read;  // by block, by row
  for (const auto& b : blocks) {
    auto d = f.data("{ " + b.graphql + " { hash" + selection + " } }")["block"];
    EXPECT_EQ(d["hash"], b.name.starts_with("side") ? sideHash : canonHash) << b.name;
    read.emplace_back();
    for (size_t i = 0; i < rows.size(); ++i) {
      auto params = rows[i].params;
      params.push_back(b.rpc);
      read.back().push_back(rows[i].value(d["r" + std::to_string(i)]));
      EXPECT_EQ(read.back().back(), f.rpc(rows[i].method, params)) << b.name << ": " << rows[i].name;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_NE(read[0][i], read[1][i]) << rows[i].name << " does not tell the blocks apart";

  // A contract the side block created, and an account read at a number given, from a transaction of that block.
  auto d = f.data("{ block(hash: \"" + sideHash + "\") { transactionAt(index: 1) { createdContract { code } " +
                  "atOne: from(block: 1) { transactionCount } } } }")["block"]["transactionAt"];
  EXPECT_EQ(d["createdContract"]["code"], f.rpc("eth_getCode", {code, R"({"blockHash":")" + sideHash + R"("})"}));
  EXPECT_EQ(hexOf(d["atOne"]["transactionCount"].get<uint64_t>()), f.rpc("eth_getTransactionCount", {key, "\"0x1\""}));
}

TEST(EthGraphQL, MutationsAndArgumentErrors) {
  Fixture f;
  auto& e = f.b->env;
  auto raw = signedTx(e.key, 2, addressOf(e.key2), uint256(5));
  auto d = f.data(R"(mutation { sendRawTransaction(data: "0x)" + toHex(raw.encode()) + R"(") })");
  EXPECT_EQ(d["sendRawTransaction"], raw.hash().hex());
  ASSERT_EQ(f.b->sent.size(), 1u);
  // The pool's transactions show the senders the pool recovered as it took them in: none is recovered here.
  const uint64_t recoveries = senderRecoveries();
  d = f.data(R"({ pending { transactionCount transactions { hash index block { number } from { address } } }
                  transaction(hash: ")" + raw.hash().hex() + R"(") { nonce status from { address } } })");
  EXPECT_EQ(senderRecoveries() - recoveries, 0u);
  const std::string from = R"("from":{"address":")" + e.addr.lowerHex() + R"("})";
  EXPECT_EQ(d["pending"]["transactionCount"], 1);
  EXPECT_EQ(d["pending"]["transactions"][0],
            njson::parse(R"({"hash":")" + raw.hash().hex() + R"(","index":null,"block":null,)" + from + "}"));
  EXPECT_EQ(d["transaction"], njson::parse(R"({"nonce":2,"status":null,)" + from + "}"));

  struct Case {
    std::string query, error;
  };
  for (auto& [query, error] : std::vector<Case>{
           {R"(mutation { sendRawTransaction(data: "0x01") })", ""},
           {R"({ block(number: 1, hash: "0x)" + std::string(64, '0') + R"(") { number } })",
            "only one of number or hash must be specified"},
           {R"({ block(number: -1) { number } })", "invalid Long: -1"},
           {R"({ block { account(address: "0x12") { balance } } })", "invalid Address: \"0x12\""},
           {R"({ transaction(hash: "0xzz") { nonce } })", "invalid Bytes32: \"0xzz\""},
           {R"({ block { account(address: "0x)" + std::string(40, '0') + R"(") { storage(slot: "0x)" + std::string(66, '0') +
                R"(") } } })",
            "invalid Bytes32: storage slot longer than 32 bytes"},
           {R"({ logs(filter: {fromBlock: 0, topics: [["0x01"]]}) { index } })", "invalid topic"},
       }) {
    auto j = njson::parse(f.post(query).body);
    ASSERT_TRUE(j.contains("errors")) << query;
    if (!error.empty()) {
      EXPECT_EQ(j["errors"][0]["message"], error) << query;
    }
  }
  // A range that can never be answered within the cost bound is refused before any block is read.
  EthSchemaOptions small;
  small.limits.maxResolved = 2;
  auto costly = execute(ethSchema(f.b, small), R"({"query":"{ blocks(from: 0) { number } }"})", small.limits);
  EXPECT_EQ(costly["errors"][0]["message"], "query too costly: more than 2 blocks") << costly.dump();
  // Unknown hashes and numbers past the head are null, not errors.
  d = f.data(R"({ block(number: 99) { number } transaction(hash: "0x)" + std::string(64, '1') + R"(") { nonce } })");
  EXPECT_TRUE(d["block"].is_null());
  EXPECT_TRUE(d["transaction"].is_null());
}

TEST(EthGraphQL, ServiceChecksAndHostileQueries) {
  Fixture f;
  std::string deep = "{ block { ";
  for (int i = 0; i < 40; ++i) deep += "parent { ";
  deep += "number";
  for (int i = 0; i < 40; ++i) deep += " }";
  deep += " } }";
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string method, target, body;
    std::vector<std::string> headers;
    long status;
    std::string bodyHas, headerHas, headerLacks;
  };
  for (auto& c : std::vector<Case>{
           {"GET", "?query=" + urlEncode("{ block { number } }"), "", {}, 200, R"({"data":{"block":{"number":2}}})", "", ""},
           {"GET", "?query=" + urlEncode("query Q($n: Long) { block(number: $n) { number } }") + "&variables=" +
                       urlEncode(R"({"n":1})"),
            "", {}, 200, R"({"number":1})", "", ""},
           // JSON has no NUL: variables that go on past one are no JSON, not the text before it.
           {"GET", "?query=" + urlEncode("query Q($n: Long) { block(number: $n) { number } }") + "&variables=" +
                       urlEncode(R"({"n":1})") + "%00" + urlEncode(R"({"n":0})"),
            "", {}, 400, R"(invalid \"variables\" parameter)", "", ""},
           {"GET", "?query=" + urlEncode(R"(mutation { sendRawTransaction(data: "0x01") })"), "", {}, 405,
            "mutations are not allowed over GET", "", ""},
           {"POST", "", njson{{"query", deep}}.dump(), {json}, 400, "query nesting deeper than 16", "", ""},
           {"POST", "", R"({"query":"{ block { number } }"})", {"Content-Type: text/plain"}, 415, "invalid content type", "", ""},
           {"POST", "", R"({"query":"{ block { number } }"})", {json, "Host: evil.example"}, 403, "invalid host specified", "", ""},
           {"POST", "", R"({"query":"{ block { number } }"})", {json, "Host: gql.example"}, 200, R"("number":2)", "", ""},
           {"POST", "", R"({"query":"{ block { number } }"})", {json, "Origin: http://allowed.example"}, 200, "",
            "Access-Control-Allow-Origin: http://allowed.example", ""},
           {"POST", "", R"({"query":"{ block { number } }"})", {json, "Origin: http://other.example"}, 200, "", "",
            "Access-Control-Allow-Origin"},
           {"OPTIONS", "", "", {"Origin: http://allowed.example", "Access-Control-Request-Method: POST"}, 200, "",
            "Access-Control-Allow-Methods: GET, POST", ""},
           {"PUT", "", "", {}, 405, "method not allowed", "", ""},
       }) {
    auto r = request(c.method, f.url + c.target, c.body, c.headers);
    std::string what = c.method + " " + c.target + " " + c.body.substr(0, 60);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << what << ": " << r.body;
    if (!c.headerHas.empty()) {
      EXPECT_NE(r.headers.find(c.headerHas), std::string::npos) << what << ": " << r.headers;
    }
    if (!c.headerLacks.empty()) {
      EXPECT_EQ(r.headers.find(c.headerLacks), std::string::npos) << what << ": " << r.headers;
    }
  }
  // The JSON-RPC endpoint keeps its own virtual hosts.
  auto r = request("POST", f.node->httpEndpoint(), R"({"jsonrpc":"2.0","id":1,"method":"x","params":[]})",
                   {json, "Host: gql.example"});
  EXPECT_EQ(r.status, 403);
  // Each head is read once, as the parser frames it, and a target in absolute form reaches GraphQL by its path.
  const std::string endpoint = f.node->httpEndpoint();
  const auto port = uint16_t(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  const std::string query = R"({"query":"{ block { number } }"})";
  const std::string plain = "POST /graphql HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + json +
                            "\r\nContent-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query;
  EXPECT_NE(eth::testing::rawHttpThenEnd(port, plain).find(R"({"data":{"block":{"number":2}}})"), std::string::npos);
  EXPECT_EQ(eth::testing::headRowFaults(port, eth::testing::headRows("POST", "/graphql", json + "\r\n", query, port), plain), "");
}

// On the light side of the workers, where the endpoint runs a request first, the service answers a request
// whose answer is small by its shape (no list of blocks, transactions or logs, at most 32 fields with its
// fragments written out) and leaves any other there at once, over POST and GET alike; the endpoint then runs it
// on the heavy side with the request as it was read there (not read again), where it is answered as when handed
// to the service directly.
TEST(EthGraphQL, SmallQueriesAreAnsweredOnTheLightSide) {
  Fixture f;
  auto fields = [](int n) {
    std::string q = "{ block { ";
    for (int i = 0; i < n; ++i) q += "n" + std::to_string(i) + ": number ";
    return q + "} }";
  };
  const std::string tx = f.blocks[1].transactions[0].hash().hex();
  struct Case {
    const char* what;
    std::string query;
    bool light;
  };
  const Case cases[] = {
      {"a block's number", "{ block { number } }", true},
      {"an account, a call and the gas price",
       R"({ block { account(address: ")" + f.b->env.addr.lowerHex() + R"(") { balance } call(data: {}) { status } } gasPrice })",
       true},
      {"a transaction and its receipt", R"({ transaction(hash: ")" + tx + R"(") { from { address } status gasUsed } })", true},
      {"31 fields and the block", fields(31), true},
      {"32 fields and the block", fields(32), false},
      {"a range of blocks", "{ blocks(from: 0) { number } }", false},
      {"a block's transactions", "{ block { transactions { hash } } }", false},
      {"the logs of a range", "{ logs(filter: {}) { data } }", false},
      {"a block's logs", "{ block(number: 2) { logs(filter: {}) { data } } }", false},
      {"a transaction's logs in an inline fragment",
       R"({ transaction(hash: ")" + tx + R"(") { ... on Transaction { logs { data } } } })", false},
      {"the pending transactions", "{ pending { transactions { hash } } }", false},
      {"a list in a fragment", "query { block { ...F } } fragment F on Block { transactions { hash } }", false},
      {"a mutation (what it sends must not be sent twice)", R"(mutation { sendRawTransaction(data: "0x01") })", false},
      {"a query that cannot run", "{ block { ...Missing } }", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rpc::HttpRequestView req{"POST", "/graphql", njson{{"query", c.query}}.dump(), "localhost", "", "application/json"};
    req.light = true;
    auto first = f.svc->handle(req);
    EXPECT_EQ(first.heavy, !c.light);
    req.light = false;
    auto whole = f.svc->handle(req);
    EXPECT_FALSE(whole.heavy);
    EXPECT_NE(whole.body, "");
    if (c.light) EXPECT_EQ(first.body, whole.body);
    else EXPECT_EQ(f.post(c.query).body, whole.body);
    if (c.light) continue;
    ASSERT_TRUE(first.carry);
    rpc::HttpRequestView moved = req;
    moved.body = "";  // what it carries is the request as read: the body is not read again
    moved.carried = first.carry;
    EXPECT_EQ(f.svc->handle(moved).body, whole.body);
  }
  for (const auto& [query, heavy] : {std::pair<std::string, bool>{"{ block { number } }", false},
                                     {"{ blocks(from: 0) { number } }", true}}) {
    rpc::HttpRequestView get{"GET", "/graphql?query=" + urlEncode(query), "", "localhost", "", ""};
    get.light = true;
    EXPECT_EQ(f.svc->handle(get).heavy, heavy) << query;
  }
}

// A number literal out of the double's range is the query's error, by POST and by GET, and the node serves on;
// so is a string literal that is no valid text (only a GET query can carry one: a JSON body cannot).
TEST(EthGraphQL, LiteralsTheParserRefusesAnswerAnError) {
  Fixture f;
  for (const std::string literal : {"1e999", "1e-400", "-1e999"}) {
    const std::string query = "{ block(number: " + literal + ") { number } }";
    for (const auto& r : {f.post(query), request("GET", f.url + "?query=" + urlEncode(query), "", {})}) {
      EXPECT_EQ(r.status, 400) << literal << ": " << r.body;
      EXPECT_NE(r.body.find("number out of range"), std::string::npos) << literal << ": " << r.body;
    }
  }
  auto r = request("GET", f.url + "?query=" + urlEncode("{ block(number: \"\xff\") { number } }"), "", {});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("invalid UTF-8 in string"), std::string::npos) << r.body;
  EXPECT_EQ(f.data("{ block { number } }")["block"]["number"], 2);
}

// Creation code that loops until its gas is spent (JUMPDEST PUSH1 0 JUMP).
constexpr const char* kLoop = "0x5b600056";

// Many aliases of a call that runs to its gas cap: one request holding the EVM for many calls.
std::string manyCalls(int n) {
  std::string q = "{ block {";
  for (int i = 0; i < n; ++i) q += " a" + std::to_string(i) + R"(: call(data: {data: ")" + kLoop + "\"}) { status }";
  return q + " } }";
}

TEST(EthGraphQL, CallsRunUnderTheCallRules) {
  Fixture f(std::chrono::milliseconds(300));
  f.b->cap = 2'000'000;  // a call to the cap takes milliseconds, well within the time limit
  // The gas cap of the node's calls, whatever gas the call asks for.
  for (const char* gas : {"", ", gas: 100000000"}) {
    auto d = f.data(std::string(R"({ block { call(data: {data: ")") + kLoop + "\"" + gas + "}) { gasUsed status } } }");
    EXPECT_EQ(d["block"]["call"]["gasUsed"].get<uint64_t>(), f.b->gasCap()) << d.dump();
    EXPECT_EQ(d["block"]["call"]["status"].get<uint64_t>(), 0u) << d.dump();
  }
  // 1000 such calls in one request (seconds of work) end at the request's time limit.
  auto query = manyCalls(1000);
  ASSERT_LT(query.size(), 64u * 1024);
  auto start = std::chrono::steady_clock::now();
  auto r = f.post(query);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.body, R"x({"errors":[{"message":"execution aborted (timeout = 300ms)"}]})x");
  EXPECT_LT(took, std::chrono::seconds(5));
  // The service still answers.
  EXPECT_EQ(f.data("{ block { number } }")["block"]["number"], 2);
}

// Emits 400 logs of 512 bytes (zeros) with topics [0x2a, base + n] for n = 400..1, base the call's first word.
constexpr const char* kBusyCode = "600035610190" "5b" "808201602a6102006000a2" "60019003" "80600657" "00";

// Creation code returning `runtime`.
Bytes deployCode(const std::string& runtimeHex) {
  Bytes runtime = *fromHex(runtimeHex);
  Bytes init = *fromHex("61" + toHex(Bytes{uint8_t(runtime.size() >> 8), uint8_t(runtime.size())}) + "80600c6000396000f3");
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

// Light calls are answered beside clients whose calls run to the call limit, over HTTP, WebSocket and IPC: a
// balance, the block number, a receipt, a topic-filtered log query over one busy block (transactions of 400 logs
// of 512 bytes) and `{ block { number } }`. Eight clients run eth_call and GraphQL `call` of a loop, and
// eth_estimateGas and GraphQL `estimateGas` of blake2f's compression, to the limit on a node of four workers;
// every light call is answered before any of them ends, and each of them gets its answer, the time limit's error
// (each runs once, where it began).
TEST(EthGraphQL, LightCallsAreAnsweredBesideCallsThatRunToTheLimit) {
  using namespace std::chrono_literals;
  const auto dir = std::filesystem::temp_directory_path() / ("vyn-gql-sides-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::shared_ptr<void> removeDir(nullptr, [&](void*) { std::filesystem::remove_all(dir); });
  Fixture f(std::chrono::milliseconds(6000), {}, [&](node::Config& c) {
    c.httpModules = {"eth"};
    c.wsHost = "127.0.0.1";
    c.wsPort = 0;
    c.wsModules = {"eth"};
    c.ipcPath = (dir / "n.ipc").string();
    c.rpcWorkers = 4;
  });
  f.b->cap = uint64_t(1) << 50;  // the loops run to the time limit
  auto& e = f.b->env;
  // Block 3 deploys the busy contract, block 4 holds kBusyTxs calls of it, each of 400 logs of 512 bytes.
  const Address busy = CreateAddress(e.addr, 2);
#if defined(__SANITIZE_ADDRESS__)
  // The instrumented build reads logs several times slower: one such transaction keeps the query within the
  // light side's bound of processor time there, as four do in the normal build.
  constexpr int kBusyTxs = 1;
#else
  constexpr int kBusyTxs = 4;
#endif
  auto more = e.makeBlocks(f.blocks.back(), 2, [&](core::BlockGen& g) {
    if (g.index() == 0) {
      (void)g.addTx(signedTx(e.key, 2, std::nullopt, uint256(0), 1337, uint256(1000000000), 300000, deployCode(kBusyCode)));
      return;
    }
    for (int k = 0; k < kBusyTxs; ++k) {
      Bytes base(32, 0);
      base[30] = uint8_t((k * 1000) >> 8);
      base[31] = uint8_t(k * 1000);
      ASSERT_TRUE(g.addTx(signedTx(e.key, uint64_t(3 + k), busy, uint256(0), 1337, uint256(1000000000), 2'300'000, base)));
    }
  });
  ASSERT_TRUE(e.chain->insertChain(more));
  ASSERT_EQ(more[1].transactions.size(), size_t(kBusyTxs));
  const std::string busyBlock = hexOf(4);
  // One log of the last call: its base and 200.
  const uint32_t one = uint32_t((kBusyTxs - 1) * 1000 + 200);
  Bytes wantedBytes(32, 0);
  wantedBytes[30] = uint8_t(one >> 8);
  wantedBytes[31] = uint8_t(one);
  const Hash wanted = HexToHash("0x" + toHex(wantedBytes));
  const std::string logQuery = R"({"fromBlock":")" + busyBlock + R"(","toBlock":")" + busyBlock +
                               R"(","topics":[null,")" + wanted.hex() + R"("]})";
  const std::string transfer = f.blocks[0].transactions[0].hash().hex();
  const std::string loop = R"({"data":")" + std::string(kLoop) + R"("})";
  // An estimate is held to the block's gas (20 M): blake2f's compression (precompile 9) with 19 M rounds spends
  // a second or so of processor time in each run that has the gas for it.
  const std::string blake2f = "0x" + toHex(Bytes{0x01, 0x21, 0xea, 0xc0}) + std::string(2 * 208, '1') + "01";
  const std::string heavyEstimate =
      R"({"to":"0x0000000000000000000000000000000000000009","data":")" + blake2f + R"("})";
  const std::string gqlEstimate = R"(to: "0x0000000000000000000000000000000000000009", data: ")" + blake2f + "\"";

  struct Transport {
    const char* name;
    std::function<Result<std::shared_ptr<rpc::Client>>()> dial;
  };
  const std::string http = f.node->httpEndpoint(), ws = f.node->wsEndpoint(), ipc = f.node->ipcEndpoint();
  const Transport transports[] = {{"http", [&] { return rpc::dialHttp(http); }},
                                  {"websocket", [&] { return rpc::dialWebSocket(ws); }},
                                  {"ipc", [&] { return rpc::dialIpc(ipc); }}};
  // The long ones, all at once. The calls run to the limit; an estimate may find its answer before (its runs
  // are held to the block's gas), and counts only as load.
  std::atomic<int> ended{0};  // calls that ended
  std::vector<std::string> longAnswers(8);
  std::vector<std::jthread> loops;
  for (int i = 0; i < 8; ++i)
    loops.emplace_back([&, i] {
      std::string& out = longAnswers[size_t(i)];
      if (i >= 6) {
        out = f.post(i == 6 ? std::string("{ block { call(data: {data: \"") + kLoop + "\"}) { status } } }"
                            : "{ block { estimateGas(data: {" + gqlEstimate + "}) } }").body;
      } else if (auto c = transports[size_t(i) % 3].dial()) {
        auto r = (*c)->call(i < 3 ? "eth_call" : "eth_estimateGas", {i < 3 ? loop : heavyEstimate, "\"latest\""});
        out = r ? *r : r.error().message;
        (*c)->close();
      } else {
        out = c.error().message;
      }
      if (i < 3 || i == 6) ++ended;
    });
  // All eight go on where they began, past the light bound, counted on the heavy side: their workers have handed their
  // light roles over, and the light side has threads free.
  auto workers = f.node->rpcServer()->limits().workers;
  ASSERT_TRUE(eth::testing::eventually([&] { return workers->handedOver() == 8; }, 20s, 2ms))
      << workers->handedOver() << " handed over, " << ended << " loops ended";

  const std::string receiptBlock = hexOf(1);
  for (const auto& t : transports) {
    SCOPED_TRACE(t.name);
    auto c = t.dial();
    ASSERT_TRUE(c) << c.error().message;
    auto balance = (*c)->call("eth_getBalance", {"\"" + e.addr.lowerHex() + "\"", "\"latest\""});
    ASSERT_TRUE(balance) << balance.error().message;
    EXPECT_EQ((*c)->call("eth_blockNumber", {}), Result<std::string>("\"" + busyBlock + "\""));
    auto receipt = (*c)->call("eth_getTransactionReceipt", {"\"" + transfer + "\""});
    ASSERT_TRUE(receipt) << receipt.error().message;
    EXPECT_EQ(njson::parse(*receipt)["blockNumber"], receiptBlock);
    auto logs = (*c)->call("eth_getLogs", {logQuery});
    ASSERT_TRUE(logs) << logs.error().message;
    auto l = njson::parse(*logs);
    ASSERT_EQ(l.size(), 1u) << logs->substr(0, 200);
    EXPECT_EQ(l[0]["topics"][1], wanted.hex());
    EXPECT_EQ(l[0]["data"].get<std::string>().size(), 2u + 1024);
    (*c)->close();
  }
  EXPECT_EQ(f.data("{ block { number } }")["block"]["number"], 4);
  EXPECT_EQ(ended, 0) << "a light call waited for the loops";

  loops.clear();
  for (size_t i = 0; i < longAnswers.size(); ++i) {
    const auto& a = longAnswers[i];
    const bool estimate = (i >= 3 && i < 6) || i == 7;
    const bool timedOut = a.find("execution aborted (timeout = 6s)") != std::string::npos;
    EXPECT_TRUE(timedOut || (estimate && !a.empty() && a.find("error") == std::string::npos))
        << i << ": " << a;
  }
}

// A running request ends without data at a stop, however it came (over the endpoint, or handed to the service
// by its owner) and whatever stops it (the node's close, the service's stop).
TEST(EthGraphQL, StopEndsARunningRequest) {
  const rpc::HttpRequestView direct{"POST", "/graphql", njson{{"query", manyCalls(700)}}.dump(), "localhost", "",
                                    "application/json"};
  enum class Via { Endpoint, Service, ServiceAlone };
  struct Case {
    const char* what;
    Via via;
    bool closeNode;
  } cases[] = {
      {"over the endpoint, the node closed", Via::Endpoint, true},
      {"over the endpoint, the service stopped", Via::Endpoint, false},
      {"handed to the service, stopped", Via::Service, false},
      {"handed to a service without workers, stopped", Via::ServiceAlone, false},
  };
  for (const auto& c : cases) {
    Fixture f(std::chrono::milliseconds(0));  // no time limit: only the stop ends it
    auto svc = c.via == Via::ServiceAlone ? std::make_shared<Service>(f.b, std::vector<std::string>{},
                                                                      std::vector<std::string>{"localhost"})
                                          : f.svc;
    std::string body;
    std::jthread client([&] {
      body = c.via == Via::Endpoint ? f.post(manyCalls(700)).body : svc->handle(direct).body;
    });
    // Its calls have begun.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.b->capsRead == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(f.b->capsRead.load(), 0) << c.what;
    auto start = std::chrono::steady_clock::now();
    if (c.closeNode) ASSERT_TRUE(f.node->close());
    else svc->stop();
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(body.find("\"data\""), std::string::npos) << c.what << ": " << body;
    EXPECT_NE(body.find("\"errors\""), std::string::npos) << c.what << ": " << body;
    // The stop is named as such, not as the time limit.
    const char* said = c.via == Via::ServiceAlone ? "server stopped" : "execution aborted (node stopping)";
    EXPECT_NE(body.find(said), std::string::npos) << c.what << ": " << body;
  }
}

}  // namespace
}  // namespace eth::graphql

namespace eth::graphql {
namespace {

// A range of large blocks, or of blocks of large logs, is read one block at a time as its answer is built: a
// request whose answer passes the bound is refused there, and one past its time limit ends there, each having
// read only the blocks it reached. The bound is met on a node whose time limit only a hang reaches (on a loaded
// machine reaching it may take longer than a near limit), the time limit on one whose reads are slowed.
TEST(EthGraphQL, BlocksAreReadAsTheAnswerIsBuilt) {
  constexpr int kBlocks = 20;
  constexpr size_t kData = 120'000;
  EthSchemaOptions opts;
  opts.limits.maxAnswerBytes = 1 << 20;  // about four blocks of the answer
  Fixture sized(kOnlyAHang, opts), timed(std::chrono::milliseconds(300), opts);
  sized.clientTimeout = kOnlyAHang + std::chrono::seconds(30);
  auto& e = sized.b->env;
  uint64_t nonce = 2;
  auto more = e.makeBlocks(sized.blocks.back(), kBlocks, [&](core::BlockGen& g) {
    (void)g.addTx(signedTx(e.key, nonce++, addressOf(e.key2), uint256(0), 1337, uint256(1000000000), 600'000, Bytes(kData, 0)));
  });
  // Blocks 23 to 42 each hold a log of 120 KB (creation code that logs as much memory: PUSH3 120000 PUSH1 0
  // LOG0 STOP), whose receipts are the large values read.
  auto logged = e.makeBlocks(more.back(), kBlocks, [&](core::BlockGen& g) {
    (void)g.addTx(signedTx(e.key, nonce++, std::nullopt, uint256(0), 1337, uint256(1000000000), 1'100'000,
                           *fromHex("6201d4c06000a000")));
  });
  for (Fixture* f : {&sized, &timed}) {
    ASSERT_TRUE(f->b->env.chain->insertChain(more));
    ASSERT_TRUE(f->b->env.chain->insertChain(logged));
    f->b->readThroughCounter();
  }
  // Blocks 3 to 22 each hold 120 KB of data: the answer of the whole range is some 5 MB.
  ASSERT_EQ(sized.data("{ block(number: 22) { number transactionCount } }")["block"],
            njson::parse(R"({"number":22,"transactionCount":1})"));
  ASSERT_EQ(sized.data("{ block(number: 42) { logs(filter: {}) { data } } }")["block"]["logs"][0]["data"],
            "0x" + std::string(2 * kData, '0'));

  struct Case {
    const char* what;
    Fixture& f;
    std::string query;
    std::chrono::milliseconds slowLarge;  // per block body read
    std::string want;
    size_t maxLarge;  // large values read (block bodies or receipts), of kBlocks
  } cases[] = {
      {"past the answer bound", sized, "{ blocks(from: 0) { transactions { inputData } } }",
       std::chrono::milliseconds(0), R"({"errors":[{"message":"response too large"}]})", 6},
      // Reading the whole range takes 20 x 150 ms.
      {"past the time limit", timed, "{ blocks(from: 0) { number } }", std::chrono::milliseconds(150),
       R"x({"errors":[{"message":"execution aborted (timeout = 300ms)"}]})x", 10},
      // The same for the logs of a range: receipts of blocks past the refusal are never read.
      {"logs past the answer bound", sized, "{ logs(filter: {fromBlock: 23}) { data } }", std::chrono::milliseconds(0),
       R"({"errors":[{"message":"response too large"}]})", 6},
      {"logs past the time limit", timed, "{ logs(filter: {fromBlock: 23}) { index } }", std::chrono::milliseconds(150),
       R"x({"errors":[{"message":"execution aborted (timeout = 300ms)"}]})x", 10},
  };
  for (const auto& c : cases) {
    auto& store = c.f.b->counted;
    store.largeRead = 0;
    store.slowLarge = c.slowLarge;
    auto start = std::chrono::steady_clock::now();
    auto r = c.f.post(c.query);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.body, c.want) << c.what;
    EXPECT_LE(store.largeRead.load(), c.maxLarge) << c.what;
    if (c.slowLarge.count()) {  // ended by its time limit, not after the whole range
      EXPECT_LT(took, std::chrono::milliseconds(1300)) << c.what;
    }
  }
  // Within the bound the answer is whole, in the shape of the list it always had.
  sized.b->counted.slowLarge = std::chrono::milliseconds(0);
  auto d = sized.data("{ blocks(from: 20, to: 21) { number transactions { index inputData block { number } } } }");
  ASSERT_EQ(d["blocks"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto& b = d["blocks"][i];
    EXPECT_EQ(b["number"], 20 + i);
    ASSERT_EQ(b["transactions"].size(), 1u);
    EXPECT_EQ(b["transactions"][0]["index"], 0);
    EXPECT_EQ(b["transactions"][0]["inputData"], "0x" + std::string(2 * kData, '0'));
    EXPECT_EQ(b["transactions"][0]["block"]["number"], 20 + i);
  }
}

// Large answers asked for at once share the process's answer budget: together they never count more than it,
// each is whole or refused as too large, and every one gives its room back.
TEST(EthGraphQL, LargeAnswersAtOnceShareTheProcessBudget) {
  constexpr int kBlocks = 20, kRequests = 16;
  constexpr size_t kData = 120'000;  // 240 KB of hex a block: some 5 MB an answer, within the bound of 16 MiB
  // Sixteen answers built side by side over slowed reads: on a loaded machine they may take long together.
  Fixture f(kOnlyAHang);
  f.clientTimeout = kOnlyAHang + std::chrono::seconds(30);
  auto& e = f.b->env;
  uint64_t nonce = 2;
  auto more = e.makeBlocks(f.blocks.back(), kBlocks, [&](core::BlockGen& g) {
    (void)g.addTx(signedTx(e.key, nonce++, addressOf(e.key2), uint256(0), 1337, uint256(1000000000), 600'000, Bytes(kData, 0)));
  });
  ASSERT_TRUE(e.chain->insertChain(more));
  f.b->readThroughCounter();
  f.b->counted.slowLarge = std::chrono::milliseconds(10);  // the answers are built side by side
  auto& budget = *AnswerBudget::process();
  const size_t before = budget.limit();
  budget.setLimit(12 << 20);  // room for two such answers
  budget.resetPeak();
  std::vector<HttpResult> got(kRequests);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i)
      clients.emplace_back([&, i] { got[i] = f.post("{ blocks(from: 3, to: 22) { transactions { inputData } } }"); });
  }
  const std::regex refused(R"(\{"errors":\[\{"message":"response too large"\}\]\})");
  int whole = 0;
  for (const auto& r : got) {
    if (r.status == 200) {
      auto j = njson::parse(r.body);
      EXPECT_EQ(j["data"]["blocks"].size(), size_t(kBlocks));
      EXPECT_FALSE(j.contains("errors"));
      ++whole;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(std::regex_match(r.body, refused)) << r.body.substr(0, 200);
    }
  }
  EXPECT_GE(whole, 1);
  EXPECT_GT(budget.peak(), size_t(4 << 20));  // the service counted its answers
  EXPECT_LE(budget.peak(), budget.limit());
  EXPECT_EQ(budget.used(), 0u);
  budget.setLimit(before);
}

}  // namespace
}  // namespace eth::graphql
