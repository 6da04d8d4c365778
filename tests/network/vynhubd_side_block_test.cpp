// A side block read by its hash on a vynhubd node: three validators, one of them (c) split off while its own
// account keeps calling a counter contract through it, so that c seals a block of its own with those calls while
// the other two seal theirs without them. After the heal c takes the heavier chain and keeps its block as a side
// block. Read by its hash, through JSON-RPC and through GraphQL, it must answer with its own state, field by
// field: balance, nonce, code, storage, a call, an estimate, and the balances of its transactions' senders.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/common/test_fixtures.hpp"
#include "eth/net/http_client.hpp"
#include "tests/network/vynhubd_node_test.hpp"

namespace {

using namespace vyn::tests::network;
using nlohmann::json;

// A counter: each call adds one to slot 0 and answers the new count.
//   PUSH1 0 SLOAD PUSH1 1 ADD DUP1 PUSH1 0 SSTORE PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN
// deployed by code that returns those 18 bytes.
constexpr const char* kCounter = "0x601280600b6000396000f3" "6000546001018060005560005260206000f3";

std::string graphqlUrl(const Node& n) {
  // The node's GraphQL endpoint sits beside JSON-RPC on its HTTP port.
  static const std::regex http(R"(HTTP JSON-RPC: +(http://\S+))");
  std::smatch m;
  const std::string log = n.log();
  return std::regex_search(log, m, http) ? std::string(m[1]) + "/graphql" : "";
}

// The data of a GraphQL query, or {"error": what went wrong}.
json graphql(const Node& n, const std::string& query) {
  eth::net::Request req;
  req.method = "POST";
  req.url = graphqlUrl(n);
  req.headers = {"Content-Type: application/json"};
  const std::string body = json{{"query", query}}.dump();
  req.body = body;
  req.timeout = std::chrono::seconds(30);
  auto r = eth::net::fetch(req);
  if (!r) return {{"error", r.error().text}};
  auto j = json::parse(r->body, nullptr, false);
  if (r->status != 200 || !j.is_object() || j.contains("errors") || !j.contains("data")) return {{"error", r->body}};
  return j["data"];
}

TEST(VynhubdNetwork, ASideBlockByHashAnswersWithItsOwnState) {
  eth::testing::TempDir root("vynhubd-side");
  Node a(root.path(), "a", 0), b(root.path(), "b", 2), c(root.path(), "c", 3);
  const std::string validators = std::string(a.address()) + "," + b.address() + "," + c.address();
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(n->prepare(validators));
  // c dials no one: the others reach it while they name it among their static nodes, and it is alone once they
  // are started without it. Its keystore signs its calls over HTTP.
  ASSERT_NO_FATAL_FAILURE(c.start({}, {"--graphql", "--allow-insecure-unlock"}));
  const auto join = [&] {
    ASSERT_NO_FATAL_FAILURE(a.start({&b, &c}));
    ASSERT_NO_FATAL_FAILURE(b.start({&a, &c}));
  };
  const auto split = [&] {
    for (auto* n : {&a, &b}) ASSERT_EQ(n->stop(), 0) << n->report();
    ASSERT_NO_FATAL_FAILURE(a.start({&b}));
    ASSERT_NO_FATAL_FAILURE(b.start({&a}));
  };
  ASSERT_NO_FATAL_FAILURE(join());
  const std::string from = c.address();
  const json deploy = {{"from", from}, {"data", kCounter}, {"gas", "0x30d40"}, {"gasPrice", "0x3b9aca00"}};
  const json deployed = c.callOrError("eth_sendTransaction", {deploy.dump()});
  ASSERT_TRUE(deployed.is_string()) << deployed.dump();
  json receipt;
  ASSERT_TRUE(eventually([&] {
    receipt = a.call("eth_getTransactionReceipt", {jsonText(deployed.get<std::string>())});
    return receipt.is_object();
  }, 60s)) << c.report();
  ASSERT_EQ(receipt["status"], "0x1");
  const std::string counter = receipt["contractAddress"];

  // c's account calls the counter through c all along: while split, only c holds those calls.
  std::jthread calls([&](std::stop_token st) {
    // Each pays the counter 1000 wei: the sender's balance moves too (c's fees come back to it as their sealer).
    const json call = {{"from", from}, {"to", counter}, {"value", "0x3e8"}, {"gas", "0x186a0"}, {"gasPrice", "0x3b9aca00"}};
    while (!st.stop_requested()) {
      (void)c.callOrError("eth_sendTransaction", {call.dump()});
      std::this_thread::sleep_for(100ms);
    }
  });

  // Split until c seals a block of its own with its calls on top of what all hold (it cannot when it signed the
  // last one), then join: c takes the pair's heavier chain and keeps its block as a side block.
  const std::string fromText = jsonText(from);
  std::optional<uint64_t> at;
  std::string side, byHash, byNumber;
  for (int attempt = 0; attempt < 6 && !at; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(split());
    // The pair seals three blocks, time enough for c to seal one if it may; then c's head, if it is c's own, is
    // off their chain.
    const uint64_t pairFrom = a.height();
    ASSERT_TRUE(eventually([&] { return a.height() >= pairFrom + 3; }, 60s)) << a.report();
    const uint64_t h = c.height();
    ASSERT_TRUE(eventually([&] { return a.height() > h; }, 60s)) << a.report();
    const std::string own = c.hashAt(h);
    const bool offTheirChain = own != a.hashAt(h);
    ASSERT_NO_FATAL_FAILURE(join());
    ASSERT_TRUE(eventually([&] { return c.height() > h + 1 && c.hashAt(h) == a.hashAt(h); }, 60s)) << c.report();
    if (!offTheirChain) continue;
    // A block that holds c's calls: c's account has another nonce there than in the canonical block.
    byHash = json{{"blockHash", own}}.dump();
    byNumber = jsonText(hexNumber(h));
    if (c.call("eth_getTransactionCount", {fromText, byHash}) != c.call("eth_getTransactionCount", {fromText, byNumber})) {
      at = h;
      side = own;
    }
  }
  calls.request_stop();
  ASSERT_TRUE(at) << "c sealed no block of its own with its calls";
  std::cout << "side block " << side << " at " << *at << std::endl;

  const json d = graphql(c, R"({ block(hash: ")" + side + R"(") { hash
      account(address: ")" + from + R"(") { balance transactionCount }
      counter: account(address: ")" + counter + R"(") { balance code storage(slot: "0x)" + std::string(64, '0') + R"(") }
      call(data: {to: ")" + counter + R"("}) { data status }
      estimateGas(data: {from: ")" + from + R"(", to: ")" + counter + R"("})
      transactions { hash from { address balance transactionCount } } } })");
  ASSERT_TRUE(d.contains("block") && d["block"].is_object()) << d.dump();
  const json& blk = d["block"];
  EXPECT_EQ(blk["hash"], side);
  EXPECT_EQ(blk["account"]["balance"], c.call("eth_getBalance", {jsonText(from), byHash}));
  EXPECT_EQ(hexNumber(blk["account"]["transactionCount"].get<uint64_t>()),
            c.call("eth_getTransactionCount", {jsonText(from), byHash}));
  EXPECT_EQ(blk["counter"]["balance"], c.call("eth_getBalance", {jsonText(counter), byHash}));
  EXPECT_EQ(blk["counter"]["code"], c.call("eth_getCode", {jsonText(counter), byHash}));
  EXPECT_EQ(blk["counter"]["storage"], c.call("eth_getStorageAt", {jsonText(counter), jsonText("0x0"), byHash}));
  const std::string callArgs = json{{"to", counter}}.dump();
  EXPECT_EQ(blk["call"]["data"], c.call("eth_call", {callArgs, byHash}));
  EXPECT_EQ(blk["call"]["status"], 1);
  const std::string estimateArgs = json{{"from", from}, {"to", counter}}.dump();
  EXPECT_EQ(hexNumber(blk["estimateGas"].get<uint64_t>()), c.call("eth_estimateGas", {estimateArgs, byHash}));
  const json rpcBlock = c.call("eth_getBlockByHash", {jsonText(side), "true"});
  ASSERT_TRUE(rpcBlock.is_object());
  ASSERT_EQ(blk["transactions"].size(), rpcBlock["transactions"].size());
  for (size_t i = 0; i < rpcBlock["transactions"].size(); ++i) {
    const json& tx = rpcBlock["transactions"][i];
    const json& gtx = blk["transactions"][i];
    EXPECT_EQ(gtx["hash"], tx["hash"]);
    EXPECT_EQ(gtx["from"]["address"], tx["from"]);
    EXPECT_EQ(gtx["from"]["balance"], c.call("eth_getBalance", {tx["from"].dump(), byHash})) << i;
    EXPECT_EQ(hexNumber(gtx["from"]["transactionCount"].get<uint64_t>()),
              c.call("eth_getTransactionCount", {tx["from"].dump(), byHash}))
        << i;
  }
  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->stop(), 0) << n->report();
}

}  // namespace
