// Which answers of the endpoint enter a block: only those that come from running the call (its result, the
// failure of its own execution). Every answer about the endpoint rather than the call is this machine's
// fault: a block being built leaves the transaction out and the chain seals on, an import waits without a
// verdict on the block and takes it once the endpoint answers the call.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/miner/testing.hpp"
#include "src/server/precomp/external_call_testing.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::server::precomp {
namespace {

using namespace testing;
using tests::fakes::HttpResponse;

const std::string kResult = R"({"jsonrpc":"2.0","id":1,"result":"0x"})";

std::string rpcError(int code, const std::string& message, const std::string& data = "") {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"" +
         (data.empty() ? "" : R"(,"data":")" + data + "\"") + "}}";
}

// An endpoint whose answer to a call depends on the call's target: a result unless set otherwise.
class ByTarget {
 public:
  ByTarget()
      : srv_([this](const tests::fakes::HttpRequest& r) {
          std::lock_guard lk(mu_);
          auto it = answers_.find(targetOf(r));
          return it == answers_.end() ? HttpResponse{200, "application/json", kResult} : it->second;
        }) {}
  ~ByTarget() { srv_.Stop(); }
  std::string start() { return srv_.Start(); }
  std::string url() const { return srv_.BaseUrl(); }
  void answer(const eth::Address& target, HttpResponse a) {
    std::lock_guard lk(mu_);
    answers_[eth::toHex0x(target.view())] = std::move(a);
  }
  void answerResult(const eth::Address& target) {
    std::lock_guard lk(mu_);
    answers_.erase(eth::toHex0x(target.view()));
  }

 private:
  std::mutex mu_;
  std::map<std::string, HttpResponse> answers_;
  tests::fakes::HttpServer srv_;
};

enum class Outcome { Machine, Succeeds, Fails };

struct Row {
  std::string name;
  int status;
  std::string body;
  Outcome outcome = Outcome::Machine;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"a result", 200, kResult, Outcome::Succeeds},
      {"a revert with its data", 200, rpcError(-32000, "execution reverted", "0x08c379a0"), Outcome::Fails},
      {"an invalid instruction", 200, rpcError(-32000, "invalid opcode: INVALID"), Outcome::Fails},
      {"method not available", 200,
       rpcError(-32601, "the method eth_call does not exist/is not available")},
      {"our request's params refused", 200, rpcError(-32602, "invalid argument 0")},
      {"our request not parsed", 200, rpcError(-32700, "parse error")},
      {"server busy", 200, rpcError(-32005, "server busy: 9 calls waiting")},
      {"response too large", 200, rpcError(-32003, "response too large")},
      {"handler failed", 200, rpcError(-32603, "internal error")},
      {"its call ran out of time", 200, rpcError(-32000, "execution aborted (timeout = 5s)")},
      {"its call was aborted", 200, rpcError(-32000, "execution aborted")},
      {"the block is not known there", 200, rpcError(-32000, "header not found")},
      {"a revert in another code", 200, rpcError(3, "execution reverted")},
      {"HTTP 401", 401, "unauthorised"},
      {"HTTP 403 with a result", 403, kResult},
      {"HTTP 429", 429, "rate limited"},
      {"HTTP 500 with a revert", 500, rpcError(-32000, "execution reverted")},
      {"HTTP 503", 503, "unavailable"},
      {"not JSON", 200, "<html>hello</html>"},
      {"JSON but not JSON-RPC", 200, R"({"result":"0x"})"},
      {"another request's answer", 200, R"({"jsonrpc":"2.0","id":7,"result":"0x"})"},
      {"a batch", 200, "[" + kResult + "]"},
      {"a result and an error", 200, R"({"jsonrpc":"2.0","id":1,"result":"0x","error":{"code":-32000,"message":"out of gas"}})"},
  };
  return r;
}

// The target of row i: 0x...c0XX.
eth::Address targetOfRow(size_t i) {
  const uint8_t low[] = {0xc0, uint8_t(i)};
  return eth::HexToAddress("0x000000000000000000000000000000000000" + eth::toHex(eth::BytesView(low, 2)));
}

// A validator with a one-second period and its follower, while the endpoint answers each row's call with the
// row's answer: the calls answered by running them are sealed with their outcome, every other one is left out
// of every block (never sealed as failed), the chain seals on, and the follower imports every block.
TEST(ExternalCallAnswers, OnlyTheCallsOwnAnswersAreSealed) {
  ByTarget endpoint;
  ASSERT_EQ(endpoint.start(), "");
  registerExternalCall(endpoint.url());
  eth::miner::Config mc{.etherbase = eth::HexToAddress("0x00000000000000000000000000000000000000eb")};
  eth::core::TxPoolConfig pc;
  pc.priceLimit = 0;
  eth::miner::testing::ValidatorAndFollower net(1, mc, pc);
  ASSERT_TRUE(net.waitFor([](const auto& s) { return s.size() >= 2; }));  // sealing under way

  std::vector<eth::Transaction> txs;
  for (size_t i = 0; i < rows().size(); ++i) {
    endpoint.answer(targetOfRow(i), HttpResponse{rows()[i].status, "application/json", rows()[i].body});
    txs.push_back(eth::engines::testing::signedTx(eth::engines::testing::testKey(uint8_t(140 + i)), 0, kExternalCall, 0,
                                                  1337, eth::uint256(0), 100'000, callUint(targetOfRow(i))));
    ASSERT_TRUE(net.pool.add(txs.back())) << rows()[i].name;
  }
  // Each is sealed or, struck in three builds, dropped.
  ASSERT_TRUE(net.waitFor([&](const auto&) { return net.pool.stats().first + net.pool.stats().second == 0; }))
      << net.pool.stats().first << " pending";
  net.miner->stop();

  for (size_t i = 0; i < rows().size(); ++i) {
    const auto& row = rows()[i];
    const auto s = net.holding(txs[i].hash());
    if (row.outcome == Outcome::Machine) {
      EXPECT_FALSE(s) << row.name << ": sealed in block " << s->block.number();
      continue;
    }
    if (!s) {
      ADD_FAILURE() << row.name << ": not sealed";
      continue;
    }
    auto receipts = net.validator->chain->getReceiptsByHash(s->block.hash());
    ASSERT_TRUE(receipts);
    for (const auto& r : *receipts)
      if (r.txHash == txs[i].hash()) {
        EXPECT_EQ(r.status, row.outcome == Outcome::Succeeds ? eth::kReceiptStatusSuccessful : eth::kReceiptStatusFailed)
            << row.name;
      }
  }
  EXPECT_EQ(net.gapsOver(2), "") << "periods without a block";
  EXPECT_TRUE(net.followerAgrees());
}

// Blocks built while the endpoint answered each call with a result, one call a block, imported in turn while
// the endpoint answers the block's call with a row's answer: an answer about the endpoint fails the import
// without a verdict (nothing imported), and the same block imports once the endpoint answers the call; the
// call's own failure is a verdict on a block built on its success.
TEST(ExternalCallAnswers, AnImportWaitsOutEveryAnswerAboutTheEndpoint) {
  ByTarget endpoint;
  ASSERT_EQ(endpoint.start(), "");
  registerExternalCall(endpoint.url());
  eth::engines::testing::Env builder, importer;
  auto blocks = builder.makeBlocks(builder.chain->genesis(), int(rows().size()), [&](eth::core::BlockGen& g) {
    const auto i = size_t(g.index());
    ASSERT_TRUE(g.addTx(eth::engines::testing::signedTx(builder.key, i, kExternalCall, 0, 1337, eth::uint256(1), 100'000,
                                                        callUint(targetOfRow(i)))));
  });
  ASSERT_EQ(blocks.size(), rows().size());

  for (size_t i = 0; i < rows().size(); ++i) {
    const auto& row = rows()[i];
    endpoint.answer(targetOfRow(i), HttpResponse{row.status, "application/json", row.body});
    auto r = importer.chain->insertChain({blocks[i]});
    if (row.outcome == Outcome::Succeeds) {
      EXPECT_TRUE(r) << row.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().is(eth::ErrorKind::MachineFault), row.outcome == Outcome::Machine)
          << row.name << ": " << r.error().message;
      EXPECT_EQ(importer.chain->currentBlock().number(), i) << row.name;
      endpoint.answerResult(targetOfRow(i));
      auto again = importer.chain->insertChain({blocks[i]});
      ASSERT_TRUE(again) << row.name << ": " << again.error().message;
    }
    ASSERT_EQ(importer.chain->currentBlock().hash(), blocks[i].hash()) << row.name;
  }
}

}  // namespace
}  // namespace vyn::server::precomp
