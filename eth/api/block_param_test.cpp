#include <gtest/gtest.h>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"

namespace eth::api {
namespace {

using namespace eth::api::testing;
using json = nlohmann::json;

// Handles one request text as a transport does and returns the answer of the call with the given id (the
// request may be a batch).
json answer(ApiFixture& f, const std::string& body, const json& id) {
  rpc::CallContext ctx;
  auto out = json::parse(f.server->handle(body, ctx));
  if (!out.is_array()) out = json::array({out});
  for (auto& a : out)
    if (a["id"] == id) return a;
  throw std::runtime_error("no answer with id " + id.dump() + " in " + out.dump());
}

// Replaces every "{name}" in text.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values)
    for (size_t at; (at = text.find("{" + name + "}")) != std::string::npos;) text.replace(at, name.size() + 2, value);
  return text;
}

// The object forms of a block parameter: a side block by its hash is read with its own state (a contract only
// it holds answers; unless the block must be canonical), a hash the node does not hold is refused, a number reads the canonical chain, and
// an object of any other shape is an invalid argument with a clear text.
TEST(Api, BlockParameterObjectForms) {
  ApiFixture f;
  auto& e = f.b->env;
  const Block side = f.addSideBlock();
  const std::string sideHash = side.hash().hex(), canonHash = f.blocks[1].hash().hex();
  const std::string call42 = R"({"to":")" + f.answers42().lowerHex() + R"("})";
  const std::string word42 = "0x" + std::string(62, '0') + "2a";

  struct Row {
    std::string name, block;
    std::string result;  // "": refused with error
    std::string error;
  };
  const std::string missing = "0x" + std::string(64, 'e');
  const std::vector<Row> rows = {
      {"side block by hash", R"({"blockHash":")" + sideHash + R"("})", word42, ""},
      {"side block, not required canonical", R"({"blockHash":")" + sideHash + R"(","requireCanonical":false})",
       word42, ""},
      {"side block required canonical", R"({"blockHash":")" + sideHash + R"(","requireCanonical":true})", "",
       "hash is not currently canonical"},
      {"canonical block required canonical", R"({"blockHash":")" + canonHash + R"(","requireCanonical":true})",
       "0x", ""},
      {"unknown hash", R"({"blockHash":")" + missing + R"("})", "", "header for hash not found"},
      {"unknown hash required canonical", R"({"blockHash":")" + missing + R"(","requireCanonical":true})", "",
       "header for hash not found"},
      {"number", R"({"blockNumber":"0x2"})", "0x", ""},
      {"tag", R"({"blockNumber":"latest"})", "0x", ""},
  };
  for (const auto& row : rows) {
    auto r = f.client->call("eth_call", {call42, row.block});
    if (row.result.empty()) {
      ASSERT_FALSE(r) << row.name << ": " << *r;
      EXPECT_EQ(r.error().message, row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(r) << row.name << ": " << r.error().message;
    EXPECT_EQ(json::parse(*r), row.result) << row.name;
  }
  // The point reads take the same forms.
  const std::string key2 = "\"" + addressOf(e.key2).lowerHex() + "\"";
  EXPECT_EQ(f.call("eth_getBalance", {key2, R"({"blockHash":")" + sideHash + R"("})"}), ether(1006).toHex0x());
  EXPECT_EQ(f.call("eth_getTransactionCount", {"\"" + e.addr.lowerHex() + "\"", R"({"blockHash":")" + sideHash + R"("})"}),
            "0x3");
  EXPECT_EQ(f.call("eth_getBalance", {key2, R"({"blockNumber":"0x0"})"}), ether(1000).toHex0x());

  const std::string shortHash = "0x" + std::string(62, 'a');
  const struct {
    std::string block, error;
  } hostile[] = {
      {R"({"blockHash":")" + sideHash + R"(","blockNumber":"0x1"})",
       "cannot specify both BlockHash and BlockNumber, choose one or the other"},
      {R"({"blockHash":")" + sideHash + R"(","other":1})", "unknown field \"other\" in block parameter"},
      {R"({})", "block parameter has neither blockHash nor blockNumber"},
      {R"({"requireCanonical":true})", "block parameter has neither blockHash nor blockNumber"},
      {R"({"blockNumber":"0x1","requireCanonical":false})", "requireCanonical is only allowed with blockHash"},
      {R"({"blockHash":")" + shortHash + R"("})", "hex string has length 62, want 64 for hash"},
      {R"({"blockHash":"0x)" + std::string(63, 'a') + R"(g"})", "invalid hex string"},
      {R"({"blockHash":")" + std::string(64, 'a') + R"("})", "hex string without 0x prefix"},
      {R"({"blockHash":12})", "json: cannot unmarshal non-string into hash"},
      {R"({"blockHash":")" + sideHash + R"(","requireCanonical":"yes"})",
       "json: cannot unmarshal non-bool into requireCanonical"},
      {R"({"blockNumber":2})", "json: cannot unmarshal non-string into block number"},
      {R"({"blockNumber":"0x02"})", "hex number with leading zero digits"},
      {R"({"blockNumber":"0x)" + std::string(17, 'f') + R"("})", "block number larger than int64"},
      // A hash is no block number, and a bare one is read as a hash only when it is one.
      {R"({"blockNumber":")" + sideHash + R"("})", "block number larger than int64"},
      {R"("0x)" + std::string(63, 'a') + R"(g")", "invalid hex string"},
      {R"("0x)" + std::string(65, 'a') + R"(")", "hex number > 256 bits"},
  };
  for (const auto& h : hostile) {
    auto r = f.client->call("eth_call", {call42, h.block});
    ASSERT_FALSE(r) << h.block;
    EXPECT_EQ(r.error().code, rpc::kInvalidParams) << h.block;
    EXPECT_EQ(r.error().message, "invalid argument 1: " + h.error) << h.block;
  }
}

// A bare 32-byte hash in the block parameter, as the usual client libraries send it (the requests below are what
// they put on the wire, ids and key order included; only the address and the hash are this chain's): it names
// that block, side branches included, with its own state, as {"blockHash": h, "requireCanonical": false} does.
TEST(Api, BlockParameterTakesABareHashAsClientLibrariesSendIt) {
  ApiFixture f;
  auto& e = f.b->env;
  const Block side = f.addSideBlock();
  const std::string key2 = addressOf(e.key2).lowerHex(), sender = e.addr.lowerHex(), c42 = f.answers42().lowerHex();
  const std::string word42 = "0x" + std::string(62, '0') + "2a";
  const std::string sideObject = R"({"blockHash":")" + side.hash().hex() + R"(","requireCanonical":false})";
  const std::string est42 = f.call("eth_estimateGas", {R"({"to":")" + c42 + R"(","data":"0x12345678"})", sideObject});
  const struct {
    std::string client, request;
    json id;
    std::string want;  // at the side block; the head's answer differs (but for the storage word)
  } rows[] = {
      {"ethers getBalance (batched with the network check)",
       R"([{"method":"eth_chainId","params":[],"id":1,"jsonrpc":"2.0"},{"method":"eth_getBalance","params":["{key2}","{hash}"],"id":2,"jsonrpc":"2.0"}])",
       2, ether(1006).toHex0x()},
      {"ethers getTransactionCount",
       R"({"method":"eth_getTransactionCount","params":["{sender}","{hash}"],"id":3,"jsonrpc":"2.0"})", 3, "0x3"},
      {"ethers getCode", R"({"method":"eth_getCode","params":["{c42}","{hash}"],"id":4,"jsonrpc":"2.0"})", 4,
       "0x602a60005260206000f3"},
      {"ethers getStorage", R"({"method":"eth_getStorageAt","params":["{c42}","0x1","{hash}"],"id":5,"jsonrpc":"2.0"})",
       5, "0x" + std::string(64, '0')},
      {"ethers call",
       R"({"method":"eth_call","params":[{"to":"{c42}","data":"0x12345678"},"{hash}"],"id":6,"jsonrpc":"2.0"})", 6,
       word42},
      {"web3 getBalance",
       R"({"jsonrpc":"2.0","id":"66cd2ce3-7d1c-4cd5-8a7a-226487227ea4","method":"eth_getBalance","params":["{key2}","{hash}"]})",
       "66cd2ce3-7d1c-4cd5-8a7a-226487227ea4", ether(1006).toHex0x()},
      {"web3 getCode",
       R"({"jsonrpc":"2.0","id":"6221473e-7a80-4a81-a437-f39aec8fbf04","method":"eth_getCode","params":["{c42}","{hash}"]})",
       "6221473e-7a80-4a81-a437-f39aec8fbf04", "0x602a60005260206000f3"},
      {"web3 getTransactionCount",
       R"({"jsonrpc":"2.0","id":"eb117e51-8bc8-4510-a1c5-8afaa9597ab5","method":"eth_getTransactionCount","params":["{sender}","{hash}"]})",
       "eb117e51-8bc8-4510-a1c5-8afaa9597ab5", "0x3"},
      {"web3 getStorageAt",
       R"({"jsonrpc":"2.0","id":"2b5c4849-eb0a-4fe7-9ad5-ca28ba29243f","method":"eth_getStorageAt","params":["{c42}","0x1","{hash}"]})",
       "2b5c4849-eb0a-4fe7-9ad5-ca28ba29243f", "0x" + std::string(64, '0')},
      {"web3 call",
       R"({"jsonrpc":"2.0","id":"063694bf-dfb5-496c-a135-8fa338536bd8","method":"eth_call","params":[{"to":"{c42}","data":"0x12345678"},"{hash}"]})",
       "063694bf-dfb5-496c-a135-8fa338536bd8", word42},
      {"web3 estimateGas",
       R"({"jsonrpc":"2.0","id":"8fc44346-7d58-494b-82a0-73fa1c10ccb4","method":"eth_estimateGas","params":[{"to":"{c42}","data":"0x12345678"},"{hash}"]})",
       "8fc44346-7d58-494b-82a0-73fa1c10ccb4", est42},
  };
  for (const auto& row : rows) {
    const auto values = std::vector<std::pair<std::string, std::string>>{
        {"key2", key2}, {"sender", sender}, {"c42", c42}, {"hash", side.hash().hex()}};
    auto got = answer(f, fill(row.request, values), row.id);
    ASSERT_TRUE(got.contains("result")) << row.client << ": " << got.dump();
    EXPECT_EQ(got["result"], row.want) << row.client;
    // The same request at the head answers the canonical state: the hash named the side block.
    auto head = answer(f, fill(row.request, {{"key2", key2}, {"sender", sender}, {"c42", c42}, {"hash", "latest"}}), row.id);
    if (row.want != "0x" + std::string(64, '0')) EXPECT_NE(head["result"], row.want) << row.client;
  }
  // A hash the node does not hold, in a client's request.
  auto unknown = answer(f, fill(rows[1].request, {{"sender", sender}, {"hash", "0x" + std::string(64, 'e')}}), 3);
  EXPECT_EQ(unknown["error"]["message"], "header for hash not found") << unknown.dump();
}

// "safe" and "finalized" name no block of their own here (a sealed block is final): they are refused as an invalid
// argument that names the tag, never read as a number.
TEST(Api, SafeAndFinalizedAreRefusedByName) {
  ApiFixture f;
  const std::string key2 = addressOf(f.b->env.key2).lowerHex();
  const struct {
    std::string request, tag;
    json id;
  } rows[] = {
      {R"({"method":"eth_getBalance","params":["{key2}","safe"],"id":9,"jsonrpc":"2.0"})", "safe", 9},
      {R"({"jsonrpc":"2.0","id":"1b2aab73-fbac-4bb7-9ef0-b8d0c761d44e","method":"eth_getBalance","params":["{key2}","safe"]})",
       "safe", "1b2aab73-fbac-4bb7-9ef0-b8d0c761d44e"},
      {R"({"jsonrpc":"2.0","id":"67084ee5-074a-4c13-a5b6-d7c8588fd150","method":"eth_getBalance","params":["{key2}","finalized"]})",
       "finalized", "67084ee5-074a-4c13-a5b6-d7c8588fd150"},
      {R"({"jsonrpc":"2.0","id":1,"method":"eth_getBlockByNumber","params":[{"blockNumber":"finalized"},false]})",
       "finalized", 1},
  };
  for (const auto& row : rows) {
    auto got = answer(f, fill(row.request, {{"key2", key2}}), row.id);
    EXPECT_EQ(got["error"]["code"], rpc::kInvalidParams) << got.dump();
    const std::string argument = row.request.find("getBlockByNumber") != std::string::npos ? "0" : "1";
    EXPECT_EQ(got["error"]["message"], "invalid argument " + argument + ": block tag \"" + row.tag +
                                          "\" is not supported: use \"latest\" or a block number or hash")
        << got.dump();
  }
}

// The methods by block number take a hash in both forms as the state methods do: the block it names, or the
// errors of a hash that names none ("header for hash not found", "hash is not currently canonical"); a number
// past the head is still null.
TEST(Api, MethodsByNumberTakeTheHashForms) {
  ApiFixture f;
  const Block side = f.addSideBlock();
  const std::string sideHash = side.hash().hex(), missing = "0x" + std::string(64, 'e');
  const struct {
    std::string method, rest;  // the parameters after the block
    std::function<void(const json&)> isSide;
  } methods[] = {
      {"eth_getBlockByNumber", ",false", [&](const json& r) { EXPECT_EQ(r["hash"], sideHash); }},
      {"eth_getBlockTransactionCountByNumber", "", [](const json& r) { EXPECT_EQ(r, "0x2"); }},
      {"eth_getUncleCountByBlockNumber", "", [](const json& r) { EXPECT_EQ(r, "0x0"); }},
      {"eth_getTransactionByBlockNumberAndIndex", ",\"0x1\"", [&](const json& r) {
         EXPECT_EQ(r["blockHash"], sideHash);
         EXPECT_EQ(r["value"], ether(5).toHex0x());
       }},
  };
  const struct {
    std::string block, error;  // error "": the side block
  } forms[] = {
      {"\"" + sideHash + "\"", ""},
      {R"({"blockHash":")" + sideHash + R"("})", ""},
      {R"({"blockHash":")" + sideHash + R"(","requireCanonical":false})", ""},
      {R"({"blockHash":")" + sideHash + R"(","requireCanonical":true})", "hash is not currently canonical"},
      {"\"" + missing + "\"", "header for hash not found"},
      {R"({"blockHash":")" + missing + R"("})", "header for hash not found"},
      {R"({"blockHash":")" + missing + R"(","requireCanonical":true})", "header for hash not found"},
  };
  for (const auto& m : methods) {
    for (const auto& form : forms) {
      auto got = answer(f, R"({"jsonrpc":"2.0","id":1,"method":")" + m.method + R"(","params":[)" + form.block + m.rest + "]}", 1);
      SCOPED_TRACE(m.method + " " + form.block + ": " + got.dump());
      if (form.error.empty()) {
        ASSERT_TRUE(got.contains("result") && !got["result"].is_null());
        m.isSide(got["result"]);
      } else {
        EXPECT_EQ(got["error"]["message"], form.error);
      }
    }
    auto past = answer(f, R"({"jsonrpc":"2.0","id":1,"method":")" + m.method + R"(","params":["0x9")" + m.rest + "]}", 1);
    EXPECT_TRUE(past["result"].is_null()) << m.method << ": " << past.dump();
  }
}

// A call without "to" runs the data as init code and answers what it returns (the code it would leave), as
// clients reading through creation code expect; a failed creation answers its failure, and the estimate of a
// creation is what it was.
TEST(Api, ACreationCallAnswersWhatItsInitCodeReturns) {
  ApiFixture f;
  // PUSH2 0xabcd PUSH1 0 MSTORE PUSH1 2 PUSH1 30 RETURN: returns the two bytes abcd.
  const std::string returnsAbcd = "0x61abcd6000526002601ef3";
  const struct {
    std::string name, request;
    json id;
    std::string result, error;
  } rows[] = {
      {"ethers call", R"({"method":"eth_call","params":[{"data":"{code}"},"latest"],"id":7,"jsonrpc":"2.0"})", 7,
       "0xabcd", ""},
      {"web3 call",
       R"({"jsonrpc":"2.0","id":"5eff5837-cfc9-4bcb-86a0-1df44299347e","method":"eth_call","params":[{"data":"{code}"},"latest"]})",
       "5eff5837-cfc9-4bcb-86a0-1df44299347e", "0xabcd", ""},
      {"at a block number", R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"{code}"},"0x1"]})", 1,
       "0xabcd", ""},
      {"init code that returns nothing", R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"0x00"}]})", 1,
       "0x", ""},
      // PUSH2 0xabcd PUSH1 0 MSTORE PUSH1 2 PUSH1 30 REVERT
      {"reverting init code",
       R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"0x61abcd6000526002601efd"}]})", 1, "",
       "execution reverted"},
  };
  for (const auto& row : rows) {
    auto got = answer(f, fill(row.request, {{"code", returnsAbcd}}), row.id);
    if (row.error.empty()) {
      EXPECT_EQ(got["result"], row.result) << row.name << ": " << got.dump();
    } else {
      EXPECT_EQ(got["error"]["message"], row.error) << row.name << ": " << got.dump();
      EXPECT_EQ(got["error"]["data"], "0xabcd") << row.name << ": " << got.dump();
    }
  }
  // 53000 + 16 * 10 data bytes + 4 * 1 zero byte + the run (18) + 2 bytes of code deposit (400).
  EXPECT_EQ(f.call("eth_estimateGas", {R"({"data":")" + returnsAbcd + R"("})"}), "0xd14e");
}

}  // namespace
}  // namespace eth::api
