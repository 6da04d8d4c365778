#include "eth/api/apis.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "eth/api/marshal.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/common/hexutil.hpp"
#include "eth/common/keccak.hpp"
#include "eth/common/testing.hpp"
#include "eth/core/rawdb_testing.hpp"
#include "eth/common/unit.hpp"
#include "eth/rpc/client.hpp"
#include "eth/types/contract_address.hpp"

namespace eth::api {
namespace {

using namespace eth::api::testing;
using json = nlohmann::json;

using Fixture = ApiFixture;

TEST(Api, ChainReadsHaveTheStandardShapes) {
  Fixture f;
  auto& e = f.b->env;
  EXPECT_EQ(f.call("eth_blockNumber"), "0x2");
  EXPECT_EQ(f.call("eth_chainId"), "0x539");
  EXPECT_EQ(f.call("net_version"), "955101");
  EXPECT_EQ(f.call("web3_sha3", {"\"0x68656c6c6f\""}), "0x1c8aff950685c2ed4bc3174f3472287b56d9517b9c948127319a09a7a36deac8");
  std::string to = "\"" + addressOf(e.key2).lowerHex() + "\"";
  EXPECT_EQ(f.call("eth_getBalance", {to, "\"latest\""}), "0x3643aa647986040000");  // 1001 ether
  EXPECT_EQ(f.call("eth_getBalance", {to, "\"0x0\""}), "0x3635c9adc5dea00000");       // 1000 ether
  EXPECT_EQ(f.call("eth_getTransactionCount", {"\"" + e.addr.lowerHex() + "\"", "\"latest\""}), "0x2");
  EXPECT_EQ(f.call("eth_getCode", {"\"" + kLogContract.lowerHex() + "\""}), "0x602a60006000a100");

  auto blk = f.call("eth_getBlockByNumber", {"\"0x1\"", "true"});
  for (auto key : {"number", "hash", "parentHash", "nonce", "sha3Uncles", "logsBloom", "transactionsRoot", "stateRoot",
                   "receiptsRoot", "miner", "difficulty", "totalDifficulty", "extraData", "size", "gasLimit", "gasUsed",
                   "timestamp", "transactions", "uncles", "mixHash"})
    EXPECT_TRUE(blk.contains(key)) << key;
  EXPECT_EQ(blk["hash"], f.blocks[0].hash().hex());
  ASSERT_EQ(blk["transactions"].size(), 1u);
  auto txHash = blk["transactions"][0]["hash"].get<std::string>();
  EXPECT_EQ(blk["transactions"][0]["from"], e.addr.lowerHex());
  EXPECT_TRUE(f.call("eth_getBlockByNumber", {"\"0x9\"", "false"}).is_null());

  auto tx = f.call("eth_getTransactionByHash", {"\"" + txHash + "\""});
  EXPECT_EQ(tx["blockNumber"], "0x1");
  EXPECT_EQ(tx["value"], "0xde0b6b3a7640000");
  auto rc = f.call("eth_getTransactionReceipt", {"\"" + txHash + "\""});
  EXPECT_EQ(rc["status"], "0x1");
  EXPECT_EQ(rc["gasUsed"], "0x5208");
  EXPECT_TRUE(f.call("eth_getTransactionReceipt", {"\"0x" + std::string(64, '0') + "\""}).is_null());

  auto logs = f.call("eth_getLogs", {R"({"fromBlock":"0x0","topics":[")" + kLogTopic.hex() + R"("]})"});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["blockNumber"], "0x2");
  EXPECT_EQ(logs[0]["address"], kLogContract.lowerHex());
  EXPECT_EQ(f.call("eth_getLogs", {R"({"fromBlock":"0x0","address":"0x0000000000000000000000000000000000000001"})"}).size(), 0u);

  EXPECT_EQ(f.call("eth_estimateGas", {R"({"from":")" + e.addr.lowerHex() + R"(","to":)" + to + R"(,"value":"0x1"})"}), "0x5208");
  EXPECT_EQ(f.call("eth_call", {R"({"to":")" + kLogContract.lowerHex() + R"("})", "\"latest\""}), "0x");
  auto bad = f.client->call("eth_getBalance", {to, "\"0xg\""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, rpc::kInvalidParams);
}

TEST(Api, SendingFiltersAndSubscriptions) {
  Fixture f;
  auto& e = f.b->env;
  auto raw = signedTx(e.key, 2, addressOf(e.key2), uint256(5));
  EXPECT_EQ(f.call("eth_sendRawTransaction", {"\"0x" + toHex(raw.encode()) + "\""}), raw.hash().hex());
  EXPECT_EQ(f.b->sent.size(), 1u);
  EXPECT_TRUE(f.call("eth_getTransactionByHash", {"\"" + raw.hash().hex() + "\""})["blockHash"].is_null());
  EXPECT_EQ(f.call("txpool_status")["pending"], "0x1");

  // Keystore signing: refused over HTTP unless insecure unlock is allowed.
  auto acct = f.b->ks->ImportECDSA(e.key2, "pw");
  ASSERT_TRUE(acct);
  std::string from = "\"" + acct->address.lowerHex() + "\"";
  rpc::CallContext httpCtx;
  httpCtx.transport = rpc::Transport::Http;
  std::string sendReq = R"({"jsonrpc":"2.0","id":1,"method":"eth_sendTransaction","params":[{"from":)" + from +
                        R"(,"to":)" + from + R"(,"value":"0x1"}]})";
  EXPECT_NE(f.server->handle(sendReq, httpCtx).find("signing with keystore accounts over HTTP"), std::string::npos);
  std::string unlockReq = R"({"jsonrpc":"2.0","id":1,"method":"personal_unlockAccount","params":[)" + from + R"(,"pw",0]})";
  EXPECT_NE(f.server->handle(unlockReq, httpCtx).find("account unlock with HTTP access is forbidden"), std::string::npos);
  // Every method that signs or makes keys, over WebSocket as well; nothing is signed or written.
  rpc::CallContext wsCtx;
  wsCtx.transport = rpc::Transport::WebSocket;
  const size_t keys = f.b->ks->Accounts().size();
  const std::string newAccount = R"({"jsonrpc":"2.0","id":1,"method":"personal_newAccount","params":["pw"]})";
  for (auto* ctx : {&httpCtx, &wsCtx}) {
    for (const std::string& req :
         {sendReq, newAccount,
          R"({"jsonrpc":"2.0","id":1,"method":"personal_sendTransaction","params":[{"from":)" + from + R"(,"to":)" + from +
              R"(,"value":"0x1"},"pw"]})",
          R"({"jsonrpc":"2.0","id":1,"method":"eth_sign","params":[)" + from + R"(,"0x01"]})"})
      EXPECT_NE(f.server->handle(req, *ctx).find("signing with keystore accounts over HTTP or WebSocket is disabled"),
                std::string::npos)
          << req;
    EXPECT_NE(f.server->handle(unlockReq, *ctx).find("account unlock with HTTP access is forbidden"), std::string::npos);
  }
  EXPECT_EQ(f.b->ks->Accounts().size(), keys);
  EXPECT_EQ(f.b->sent.size(), 1u);
  rpc::CallContext ipcCtx;
  ipcCtx.transport = rpc::Transport::Ipc;
  EXPECT_NE(f.server->handle(newAccount, ipcCtx).find("\"result\":\"0x"), std::string::npos);
  EXPECT_EQ(f.b->ks->Accounts().size(), keys + 1);
  EXPECT_EQ(f.call("personal_unlockAccount", {from, "\"pw\"", "0"}), true);  // in-process is local
  auto h = f.call("eth_sendTransaction", {R"({"from":)" + from + R"(,"to":)" + from + R"(,"value":"0x1"})"});
  EXPECT_EQ(h, f.b->sent.back().hash().hex());
  EXPECT_EQ(*recoverSender(f.b->sent.back()), acct->address);

  // Polling filters and a newHeads subscription see the next block.
  auto blockFilter = f.call("eth_newBlockFilter").get<std::string>();
  auto logFilter = f.call("eth_newFilter", {R"({"topics":[")" + kLogTopic.hex() + R"("]})"}).get<std::string>();
  std::mutex mu;
  std::vector<json> heads;
  auto sub = f.client->subscribe("eth", {"\"newHeads\""}, [&](const std::string& r) {
    std::lock_guard lk(mu);
    heads.push_back(json::parse(r));
  });
  ASSERT_TRUE(sub) << sub.error().message;
  auto more = e.makeBlocks(f.blocks.back(), 1, [&](core::BlockGen& g) { (void)g.addTx(logTx(e.key, 2)); });
  ASSERT_TRUE(e.chain->insertChain(more));
  for (int i = 0; i < 2000; ++i) {  // up to 20 s
    {
      std::lock_guard lk(mu);
      if (!heads.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0]["number"], "0x3");
  }
  json changes, logChanges;
  for (int i = 0; i < 2000 && (changes.empty() || logChanges.empty()); ++i) {  // up to 20 s
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto c1 = f.call("eth_getFilterChanges", {"\"" + blockFilter + "\""});
    auto c2 = f.call("eth_getFilterChanges", {"\"" + logFilter + "\""});
    if (!c1.empty()) changes = c1;
    if (!c2.empty()) logChanges = c2;
  }
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], more[0].hash().hex());
  ASSERT_EQ(logChanges.size(), 1u);
  EXPECT_EQ(logChanges[0]["blockNumber"], "0x3");
  EXPECT_TRUE(f.call("eth_uninstallFilter", {"\"" + blockFilter + "\""}).get<bool>());
  EXPECT_FALSE(f.client->call("eth_getFilterChanges", {"\"" + blockFilter + "\""}));
  (*sub)->unsubscribe();
}

size_t threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Counts what a connection would be sent.
struct CountingNotifier : rpc::Notifier {
  std::atomic<size_t> sent{0};
  bool send(std::string msg) override {
    {
      std::lock_guard l(mu);
      last = std::move(msg);
    }
    ++sent;
    return true;
  }
  bool closed() const override { return false; }
  std::string lastSent() {
    std::lock_guard l(mu);
    return last;
  }
  std::mutex mu;
  std::string last;
};

template <class F>
bool eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// A thousand log subscriptions on one connection cost no thread each; each gets the block's log; closing the
// connection ends them at once.
TEST(Api, SubscriptionsNeedNoThreadOfTheirOwn) {
  Fixture f;
  auto& e = f.b->env;
  auto notifier = std::make_shared<CountingNotifier>();
  auto subscribe = [&] {
    rpc::CallContext ctx;
    ctx.transport = rpc::Transport::WebSocket;
    ctx.notifier = notifier;
    auto r = f.server->handle(R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["logs",{"topics":[")" +
                                  kLogTopic.hex() + R"("]}]})",
                              ctx);
    ctx.activatePending();
    return r;
  };
  ASSERT_NE(subscribe().find("\"result\":\"0x"), std::string::npos);
  const size_t before = threadCount();
  for (int i = 1; i < 1000; ++i) ASSERT_NE(subscribe().find("\"result\":\"0x"), std::string::npos) << i;
  EXPECT_LE(threadCount(), before + 1);
  auto more = e.makeBlocks(f.blocks.back(), 1, [&](core::BlockGen& g) { (void)g.addTx(logTx(e.key, 2)); });
  ASSERT_TRUE(e.chain->insertChain(more));
  EXPECT_TRUE(eventually([&] { return notifier->sent.load() == 1000; })) << notifier->sent.load();
  auto start = std::chrono::steady_clock::now();
  f.server->connectionClosed(notifier.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Nothing more is sent to it (a newHeads subscriber shows when the event task is past the next blocks; it may
  // also be told of the head before them, when the task comes to that late).
  auto probe = std::make_shared<CountingNotifier>();
  {
    rpc::CallContext ctx;
    ctx.notifier = probe;
    f.server->handle(R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["newHeads"]})", ctx);
    ctx.activatePending();
  }
  auto again = e.makeBlocks(more.back(), 2, [&](core::BlockGen& g) { (void)g.addTx(logTx(e.key, 3 + g.index())); });
  for (auto& blk : again) {
    ASSERT_TRUE(e.chain->insertChain({blk}));
    const std::string number = "\"number\":\"" + hexutil::encodeUint64(blk.number()) + "\"";
    ASSERT_TRUE(eventually([&] { return probe->lastSent().find(number) != std::string::npos; })) << probe->lastSent();
  }
  EXPECT_EQ(notifier->sent.load(), 1000u);
}

// Adding and ending push subscriptions costs the same with 30,000 of them as with a few: the subscriber list is
// not copied for each one.
TEST(Api, SubscribersComeAndGoAtTheSameCostAtAnyCount) {
  using Clock = eth::testing::ThreadCpuClock;  // CPU time: a loaded machine does not skew it
  auto b = std::make_shared<TestBackend>();
  auto fs = std::make_shared<FilterSystem>(b);
  std::vector<std::shared_ptr<rpc::Subscription>> subs;
  auto add = [&](int n) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      subs.push_back(std::make_shared<rpc::Subscription>("0x" + std::to_string(subs.size()), "eth", std::weak_ptr<rpc::Notifier>()));
      EXPECT_TRUE(fs->subscribeHeads(subs.back()));
    }
    return Clock::now() - t0;
  };
  const auto few = add(1000);
  add(30000);
  const auto many = add(1000);
  EXPECT_LT(many, 10 * few + std::chrono::milliseconds(50)) << few.count() << " ns, then " << many.count() << " ns";
  EXPECT_EQ(fs->subscriberCount(), 32000u);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < 1000; ++i) subs[subs.size() - 1 - i]->end();
  EXPECT_LT(Clock::now() - t0, 10 * few + std::chrono::milliseconds(50));
  EXPECT_EQ(fs->subscriberCount(), 31000u);
  // They are still served: a new block reaches a subscriber added last.
  auto probe = std::make_shared<CountingNotifier>();
  auto last = std::make_shared<rpc::Subscription>("0xlast", "eth", probe);
  last->activate();
  ASSERT_TRUE(fs->subscribeHeads(last));
  auto& e = b->env;
  ASSERT_TRUE(e.chain->insertChain(e.makeBlocks(e.chain->genesis(), 1, [](core::BlockGen&) {})));
  EXPECT_TRUE(eventually([&] { return probe->sent.load() == 1; }));
  for (auto& s : subs) s->end();
  EXPECT_EQ(fs->subscriberCount(), 1u);
}

// A storage slot is read as tools write it: any length of data up to 32 bytes, leading zeros kept (viem's
// pad(0), a key padded to 32 bytes, a keccak-derived key whose first digit is 0), an odd number of digits led by
// one more zero; past 32 bytes it is refused by name.
TEST(Api, StorageSlotsAreReadAsToolsWriteThem) {
  Fixture f;
  auto& e = f.b->env;
  // A mapping's slot (keccak of a key and the mapping's slot 0) whose hex form begins with a zero digit.
  Hash mapped;
  for (uint8_t k = 0;; ++k) {
    Bytes pre(64, 0);
    pre[31] = k;
    mapped = BytesToHash(keccak256(pre));
    if (mapped[0] < 0x10) break;
  }
  // SSTORE(0, 0x11) and SSTORE(mapped, 0x22); no code is left.
  const Bytes init = *fromHex("6011600055" "6022" "7f" + toHex(mapped) + "55" "00");
  auto blocks = e.makeBlocks(f.blocks[1], 1, [&](core::BlockGen& g) {
    ASSERT_TRUE(g.addTx(signedTx(e.key, 2, std::nullopt, 0, 1337, uint256(1000000000), 100'000, init)));
  });
  ASSERT_TRUE(e.chain->insertChain(blocks));
  const std::string contract = "\"" + CreateAddress(e.addr, 2).lowerHex() + "\"";
  const std::string word11 = "0x" + std::string(62, '0') + "11", word22 = "0x" + std::string(62, '0') + "22";
  const std::string zero = "0x" + std::string(64, '0');
  std::string unpadded = toHex(mapped);
  unpadded.erase(0, unpadded.find_first_not_of('0'));
  ASSERT_EQ(unpadded.size() % 2, 1u);  // an odd number of digits
  const struct {
    std::string slot, result, error;
  } rows[] = {
      {"0x", word11, ""},
      {"0x0", word11, ""},
      {"0x00", word11, ""},
      {"0x" + std::string(64, '0'), word11, ""},
      {"0X" + std::string(63, '0'), word11, ""},
      {mapped.hex(), word22, ""},
      {"0x" + unpadded, word22, ""},
      {"0x" + std::string(62, '0') + "01", zero, ""},
      {"0x" + std::string(66, '0'), "", "storage slot longer than 32 bytes"},
      {"0x" + std::string(65, '0'), "", "storage slot longer than 32 bytes"},
      {"0x1" + mapped.hex().substr(2), "", "storage slot longer than 32 bytes"},
      {"0x0g", "", "invalid hex string"},
      {"00", "", "hex string without 0x prefix"},
  };
  for (const auto& row : rows) {
    auto r = f.client->call("eth_getStorageAt", {contract, "\"" + row.slot + "\"", "\"latest\""});
    if (row.error.empty()) {
      ASSERT_TRUE(r) << row.slot << ": " << r.error().message;
      EXPECT_EQ(json::parse(*r), row.result) << row.slot;
      continue;
    }
    ASSERT_FALSE(r) << row.slot;
    EXPECT_EQ(r.error().code, rpc::kInvalidParams) << row.slot;
    EXPECT_EQ(r.error().message, "invalid argument 1: " + row.error) << row.slot;
  }
  auto notText = f.client->call("eth_getStorageAt", {contract, "0", "\"latest\""});
  ASSERT_FALSE(notText);
  EXPECT_EQ(notText.error().code, rpc::kInvalidParams);
}

// A log filter's range names the tags it does not take as every block parameter does, and takes the others.
TEST(Api, LogFilterRangesNameTheTagsTheyRefuse) {
  Fixture f;
  for (const char* method : {"eth_getLogs", "eth_newFilter"}) {
    for (const char* key : {"fromBlock", "toBlock"}) {
      for (const char* tag : {"safe", "finalized"}) {
        SCOPED_TRACE(std::string(method) + " " + key + " " + tag);
        auto r = f.client->call(method, {std::string(R"({")") + key + R"(":")" + tag + R"("})"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, rpc::kInvalidParams);
        EXPECT_EQ(r.error().message, std::string("invalid ") + key + ": block tag \"" + tag +
                                         "\" is not supported: use \"latest\" or a block number or hash");
      }
      for (const char* tag : {"earliest", "latest", "pending", "0x0", "0x2"}) {
        SCOPED_TRACE(std::string(method) + " " + key + " " + tag);
        EXPECT_TRUE(f.client->call(method, {std::string(R"({")") + key + R"(":")" + tag + R"("})"}));
      }
      auto bad = f.client->call(method, {std::string(R"({")") + key + R"(":"0x02"})"});
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message, std::string("invalid ") + key + ": hex number with leading zero digits");
    }
  }
  // The range still reads: logs from block 2 to the head, none before.
  EXPECT_EQ(f.call("eth_getLogs", {R"({"fromBlock":"0x2","toBlock":"latest"})"}).size(), 1u);
  EXPECT_EQ(f.call("eth_getLogs", {R"({"fromBlock":"earliest","toBlock":"0x1"})"}).size(), 0u);
}

TEST(Api, FiltersAndLogQueriesAreBounded) {
  auto b = std::make_shared<TestBackend>();
  FilterLimits lim;
  lim.maxFilters = 3;
  lim.maxFiltersPerConnection = 2;
  lim.maxQueuedBytes = 1000;
  lim.logs.maxResults = 1;
  auto fs = std::make_shared<FilterSystem>(b, lim);
  ASSERT_TRUE(fs->newBlockFilter(7));
  auto blocks = fs->newBlockFilter(7);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(fs->newBlockFilter(7).error(), Error("too many filters on this connection (2)", kLimitExceeded));
  ASSERT_TRUE(fs->newPendingTxFilter(8));
  EXPECT_EQ(fs->newLogFilter({}, 9).error(), Error("too many filters (3)", kLimitExceeded));
  // A filter nobody polls while results pile up is dropped, and its next poll says so (once).
  auto& e = b->env;
  auto chain = e.makeBlocks(e.chain->genesis(), 20, [](core::BlockGen&) {});
  ASSERT_TRUE(e.chain->insertChain(chain));
  ASSERT_TRUE(eventually([&] { return fs->filterCount() == 1; }));
  EXPECT_EQ(fs->changes(*blocks).error(),
            Error("filter dropped: more than 1000 bytes of results waited for a poll", kLimitExceeded));
  EXPECT_EQ(fs->changes(*blocks).error().message, "filter not found");
  EXPECT_TRUE(fs->newBlockFilter(7));  // the connection has room again

  // A log query past its bound fails with an error naming the bound.
  auto logs = e.makeBlocks(chain.back(), 1, [&](core::BlockGen& g) {
    (void)g.addTx(logTx(e.key, 0));
    (void)g.addTx(logTx(e.key, 1));
  });
  ASSERT_TRUE(e.chain->insertChain(logs));
  LogQuery q;
  q.fromBlock = 0;
  EXPECT_EQ(findLogsJson(*b, q, lim.logs).error(), Error("query returned more than 1 results", kLimitExceeded));
  LogLimits bytes;
  bytes.maxBytes = 600;
  EXPECT_EQ(findLogsJson(*b, q, bytes).error(), Error("query returned more than 600 bytes of logs", kLimitExceeded));
  auto ok = findLogsJson(*b, q);
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::parse(*ok).size(), 2u);

  // Criteria at their bounds, in no order: the logs' address among 10,000, each topic among 1,000 alternatives.
  auto found = findLogs(*b, q);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  const Log& sample = found->front();
  LogQuery wide;
  wide.fromBlock = 0;
  for (uint32_t i = 10000; i > 0; --i) {
    Address a;
    for (int k = 0; k < 4; ++k) a[16 + k] = uint8_t(i >> (24 - 8 * k));
    wide.addresses.push_back(i == 5000 ? sample.address : a);
  }
  for (auto& t : sample.topics) {
    std::vector<Hash> alts;
    for (uint32_t i = 1000; i > 0; --i) {
      Hash h;
      h[0] = uint8_t(i >> 8), h[1] = uint8_t(i);
      alts.push_back(i == 500 ? t : h);
    }
    wide.topics.push_back(std::move(alts));
  }
  auto wideFound = findLogs(*b, wide);
  ASSERT_TRUE(wideFound);
  EXPECT_EQ(wideFound->size(), 2u);
  wide.addresses[5000] = Address();  // the logs' address gone: nothing matches
  auto none = findLogs(*b, wide);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The abort of the unit it runs in stops a query within one block (asked by hash: no walk over blocks).
  LogQuery one;
  one.blockHash = logs.back().hash();
  {
    auto unit = std::make_shared<eth::CallGuard>();
    unit->abort();
    eth::UnitScope scope(unit);
    EXPECT_EQ(findLogsJson(*b, one).error().message, "query aborted");
  }
  EXPECT_TRUE(findLogsJson(*b, one));
}

// A query reads a block's receipts in place; what it finds is what decoding them whole and matching every log
// finds, derived fields and all, whatever the criteria.
TEST(Api, LogQueriesFindWhatTheDecodedReceiptsHold) {
  auto b = std::make_shared<TestBackend>();
  auto& e = b->env;
  // A contract that logs three times per call: LOG1(calldata; topic word 0), LOG2(no data; word 0, 1),
  // LOG0(calldata).
  const Bytes runtime = *fromHex("366000600037600035366000a1600160003560006000a2366000a000");
  Bytes init = *fromHex("60" + toHex(Bytes{uint8_t(runtime.size())}) + "80600b6000396000f3");
  init.insert(init.end(), runtime.begin(), runtime.end());
  const Address logger = CreateAddress(e.addr, 0);
  auto word = [](uint8_t v) {
    Hash h;
    h[31] = v;
    return h;
  };
  const Hash A = word(0xa), B = word(0xb), none = word(0xc), one = word(1);
  auto callWith = [&](const PrivateKey& k, uint64_t nonce, const Hash& topic, size_t extra) {
    Bytes data(topic.begin(), topic.end());
    data.resize(32 + extra, uint8_t(extra));
    return signedTx(k, nonce, logger, 0, 1337, uint256(1000000000), 100000, data);
  };
  uint64_t n1 = 0, n2 = 0;
  auto blocks = e.makeBlocks(e.chain->genesis(), 4, [&](core::BlockGen& g) {
    if (g.index() == 0) {
      (void)g.addTx(signedTx(e.key, n1++, std::nullopt, 0, 1337, uint256(1000000000), 200000, init));
      return;
    }
    (void)g.addTx(logTx(e.key, n1++));
    (void)g.addTx(callWith(e.key2, n2++, g.index() == 2 ? B : A, 40 * g.index()));
    (void)g.addTx(signedTx(e.key, n1++, addressOf(e.key2), ether(1)));
    (void)g.addTx(callWith(e.key, n1++, A, 0));
    if (g.index() == 3) (void)g.addTx(logTx(e.key2, n2++));
  });
  ASSERT_TRUE(e.chain->insertChain(blocks));

  auto reference = [&](const LogQuery& q) {
    std::vector<Log> out;
    std::vector<Hash> hashes;
    if (q.blockHash) hashes.push_back(*q.blockHash);
    else
      for (uint64_t n = q.fromBlock.value_or(0); n <= q.toBlock.value_or(4); ++n)
        hashes.push_back(e.chain->getHeaderByNumber(n)->hash());
    for (auto& h : hashes)
      if (auto rs = e.chain->getReceiptsByHash(h))
        for (auto& r : *rs)
          for (auto& l : r.logs)
            if (logMatches(l, q)) out.push_back(l);
    return out;
  };
  auto query = [](std::vector<Address> addresses, std::vector<std::vector<Hash>> topics) {
    LogQuery q;
    q.fromBlock = 0;
    q.addresses = std::move(addresses);
    q.topics = std::move(topics);
    return q;
  };
  auto byHash = [&](LogQuery q, int block) {
    q.fromBlock.reset();
    q.blockHash = blocks[block].hash();
    return q;
  };
  auto range = [](LogQuery q, uint64_t from, uint64_t to) {
    q.fromBlock = from, q.toBlock = to;
    return q;
  };
  struct Row {
    const char* name;
    LogQuery q;
    size_t found;
  } rows[] = {
      {"every log", query({}, {}), 22},
      {"one address", query({logger}, {}), 18},
      {"the other address", query({kLogContract}, {}), 4},
      {"a first topic", query({}, {{A}}), 10},
      {"either of two first topics", query({}, {{A, B}}), 12},
      {"any first topic, a second", query({}, {{}, {one}}), 6},
      {"both topics, one address", query({logger}, {{B}, {one}}), 1},
      {"a topic no log has", query({}, {{none}}), 0},
      {"more topics than any log", query({}, {{}, {}, {}}), 0},
      {"one block by hash", byHash(query({logger}, {{A}}), 1), 4},
      {"a range", range(query({}, {{A}}), 3, 4), 6},
  };
  for (auto& row : rows) {
    auto got = findLogs(*b, row.q);
    ASSERT_TRUE(got) << row.name;
    auto want = reference(row.q);
    EXPECT_EQ(want.size(), row.found) << row.name;
    EXPECT_EQ(*got, want) << row.name;
    for (auto& l : *got) {
      auto tx = e.chain->getTransaction(l.txHash);
      ASSERT_TRUE(tx) << row.name;
      EXPECT_EQ(tx->first.index, l.txIndex) << row.name;
    }
  }
}

// The criteria of one query are bounded (addresses, alternatives per topic), and so is the memory the criteria
// of all filters and log subscriptions hold together; what ends gives its share back.
TEST(Api, FilterCriteriaAreBounded) {
  auto addresses = [](size_t n) {
    json a = json::array();
    for (size_t i = 0; i < n; ++i) a.push_back("0x" + std::string(34, '0') + ([&] {
                                      char buf[8];
                                      std::snprintf(buf, sizeof buf, "%06zx", i);
                                      return std::string(buf);
                                    })());
    return a;
  };
  CriteriaLimits cl;
  EXPECT_TRUE(parseLogQuery(json{{"address", addresses(cl.maxAddresses)}}));
  EXPECT_EQ(parseLogQuery(json{{"address", addresses(cl.maxAddresses + 1)}}).error().message,
            "too many addresses (more than 10000)");
  json alts = json::array();
  for (size_t i = 0; i <= cl.maxTopicAlternatives; ++i) alts.push_back("0x" + std::string(64, '1'));
  EXPECT_EQ(parseLogQuery(json{{"topics", json::array({nullptr, alts})}}).error().message,
            "too many topic alternatives (more than 1000)");

  auto b = std::make_shared<TestBackend>();
  auto one = parseLogQuery(json{{"address", addresses(1000)}});
  ASSERT_TRUE(one);
  FilterLimits lim;
  lim.maxCriteriaBytes = criteriaBytes(*one) * 5 / 2;  // room for two such
  auto fs = std::make_shared<FilterSystem>(b, lim);
  auto first = fs->newLogFilter(*one, 1);
  ASSERT_TRUE(first);
  auto sub = std::make_shared<rpc::Subscription>("0x1", "eth", std::weak_ptr<rpc::Notifier>());
  ASSERT_TRUE(fs->subscribeLogs(sub, *one));
  const std::string past = "filter criteria of all filters and subscriptions past their bound (" +
                           std::to_string(lim.maxCriteriaBytes) + " bytes)";
  EXPECT_EQ(fs->newLogFilter(*one, 2).error(), Error(past, kLimitExceeded));
  auto other = std::make_shared<rpc::Subscription>("0x2", "eth", std::weak_ptr<rpc::Notifier>());
  EXPECT_EQ(fs->subscribeLogs(other, *one).error(), Error(past, kLimitExceeded));
  EXPECT_TRUE(fs->newBlockFilter(2));  // small criteria still fit
  sub->end();
  EXPECT_TRUE(fs->newLogFilter(*one, 2));
  EXPECT_TRUE(fs->uninstall(*first));
  EXPECT_TRUE(fs->subscribeLogs(other, *one));

  // Over RPC the bound of one query is an invalid-params error, for a filter and a log query alike.
  Fixture f;
  for (const char* method : {"eth_newFilter", "eth_getLogs"}) {
    auto r = f.client->call(method, {json{{"address", addresses(10001)}}.dump()});
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error(), Error("too many addresses (more than 10000)", rpc::kInvalidParams)) << method;
  }
}

// A block's answer is built within the room it has, and refused once it passes it.
TEST(Api, BlockAnswersAreBuiltWithinTheirRoom) {
  Fixture f;
  rpc::ServerLimits lim;
  lim.maxBatchResponseBytes = 1800;  // the block's header fits, with its transaction in full it does not
  auto small = std::make_shared<rpc::Server>(lim);
  for (auto& a : f.apis->apis()) small->registerAPI(a);
  auto c = rpc::dialInProc(small);
  auto full = c->call("eth_getBlockByNumber", {"\"0x1\"", "true"});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error("response too large", rpc::kResponseTooLarge));
  EXPECT_TRUE(c->call("eth_getBlockByNumber", {"\"0x1\"", "false"}));
}

// Blocks with their transactions, a block's transaction by index, transactions and receipts by hash answer from
// what the chain stored, without recovering a sender: with the lookups as written on import and with lookups of
// the older form (the block number alone). A block stored without its senders (by older versions) answers the
// same, its senders recovered once for all its reads.
TEST(Api, ReadsAnswerFromWhatIsStored) {
  Fixture f;
  auto& e = f.b->env;
  std::vector<std::pair<std::string, std::vector<std::string>>> reads, blockReads;
  for (const Block& b : f.blocks) {
    const std::string num = "\"" + hexQ(b.number()) + "\"", hash = "\"" + b.hash().hex() + "\"";
    const std::string tx = "\"" + b.transactions[0].hash().hex() + "\"";
    for (auto r : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"eth_getBlockByNumber", {num, "true"}},
             {"eth_getBlockByHash", {hash, "true"}},
             {"eth_getTransactionByBlockNumberAndIndex", {num, "\"0x0\""}},
             {"eth_getTransactionByBlockHashAndIndex", {hash, "\"0x0\""}}}) {
      reads.push_back(r);
      blockReads.push_back(r);
    }
    reads.push_back({"eth_getTransactionReceipt", {tx}});
    reads.push_back({"eth_getTransactionByHash", {tx}});
  }
  auto answers = [&](const auto& which) {
    std::vector<json> out;
    for (const auto& [m, p] : which) out.push_back(f.call(m, p));
    return out;
  };
  uint64_t start = senderRecoveries();
  const auto want = answers(reads), wantBlocks = answers(blockReads);
  EXPECT_EQ(senderRecoveries() - start, 0u);
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].first);
    const json& a = want[i].contains("transactions") ? want[i]["transactions"][0] : want[i];
    EXPECT_EQ(a["from"], e.addr.lowerHex());
    EXPECT_EQ(a["transactionIndex"], "0x0");
  }
  EXPECT_TRUE(f.call("eth_getTransactionByBlockHashAndIndex", {"\"" + f.blocks[0].hash().hex() + "\"", "\"0x1\""}).is_null());
  EXPECT_TRUE(f.call("eth_getTransactionByBlockHashAndIndex", {"\"0x" + std::string(64, '0') + "\"", "\"0x0\""}).is_null());

  db::Batch older;
  for (const Block& b : f.blocks) rawdb::testing::writeNumberOnlyLookups(older, b);
  ASSERT_TRUE(e.db->write(older));
  start = senderRecoveries();
  EXPECT_EQ(answers(reads), want);
  EXPECT_EQ(senderRecoveries() - start, 0u);

  db::Batch unsent;
  for (const Block& b : f.blocks) rawdb::testing::deleteSenders(unsent, b);
  ASSERT_TRUE(e.db->write(unsent));
  EXPECT_EQ(answers(reads), want);
  start = senderRecoveries();
  EXPECT_EQ(answers(blockReads), wantBlocks);
  EXPECT_EQ(senderRecoveries() - start, 0u);

  // A transaction of the pool answers with the sender the pool recovered as it took it in.
  auto pooled = signedTx(e.key, 2, addressOf(e.key2), uint256(5));
  ASSERT_EQ(f.call("eth_sendRawTransaction", {"\"0x" + toHex(pooled.encode()) + "\""}), pooled.hash().hex());
  start = senderRecoveries();
  auto p = f.call("eth_getTransactionByHash", {"\"" + pooled.hash().hex() + "\""});
  EXPECT_EQ(senderRecoveries() - start, 0u);
  EXPECT_EQ(p["from"], e.addr.lowerHex());
  EXPECT_TRUE(p["blockNumber"].is_null());
}

// A client's answer built by a block or log query takes room from the process's answer budget as it grows:
// refused once that has none left, its room given back; whole when there is room, holding it until the call's
// answer is handed on.
TEST(Api, LargeAnswersTakeRoomFromTheProcessBudget) {
  auto& budget = *eth::AnswerBudget::process();
  struct Restore {
    size_t limit;
    ~Restore() { eth::AnswerBudget::process()->setLimit(limit); }
  } restore{budget.limit()};
  // A block of 100 transactions with 2000 bytes of data each (about 470 KB of answer).
  Block blk;
  blk.header.number = 1;
  for (int i = 0; i < 100; ++i) {
    Transaction tx;
    tx.nonce = uint64_t(i);
    tx.data = Bytes(2000, uint8_t(i));
    blk.transactions.push_back(std::move(tx));
  }
  // Three blocks of 100 logs each (about 100 KB of answer).
  auto b = std::make_shared<TestBackend>();
  auto& e = b->env;
  uint64_t nonce = 0;
  auto logBlocks = e.makeBlocks(e.chain->genesis(), 3, [&](core::BlockGen& g) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(g.addTx(logTx(e.key, nonce++)));
  });
  ASSERT_TRUE(e.chain->insertChain(logBlocks));
  LogQuery all;
  all.fromBlock = 0;
  struct Case {
    const char* name;
    std::function<Result<size_t>(rpc::CallContext&)> build;  // the items of the answer
    size_t items;
  };
  const Case cases[] = {
      {"block", [&](rpc::CallContext& ctx) -> Result<size_t> {
         auto j = blockJson(blk, {}, true, std::nullopt, AnswerRoom{&ctx});
         if (!j) return std::unexpected(j.error());
         return (*j)["transactions"].size();
       }, 100},
      {"logs", [&](rpc::CallContext& ctx) -> Result<size_t> {
         LogLimits lim;
         lim.call = &ctx;
         auto j = findLogsJson(*b, all, lim);
         if (!j) return std::unexpected(j.error());
         return json::parse(*j).size();
       }, 300},
  };
  for (const auto& c : cases)
    for (size_t limit : {size_t(0), size_t(4) << 20}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(limit));
      budget.setLimit(limit);
      std::optional<eth::AnswerBudget::Account> share;
      rpc::CallContext ctx;
      ctx.answerShare = &share;
      auto r = c.build(ctx);
      if (limit > 0) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.items);
        EXPECT_GT(budget.used(), 0u);  // held until the answer is handed on
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error("response too large", rpc::kResponseTooLarge));
        EXPECT_EQ(budget.used(), 0u);
      }
      share.reset();
      EXPECT_EQ(budget.used(), 0u);
    }
}

// Calls that would run for long are stopped by the time limit, whichever way they come in.
TEST(Api, LongCallsStopAtTheTimeLimit) {
  Fixture f;
  rpc::WorkerLimits wl;
  wl.callTimeout = std::chrono::milliseconds(50);
  rpc::ServerLimits sl;
  sl.workers = std::make_shared<rpc::Workers>(wl);
  auto server = std::make_shared<rpc::Server>(sl);
  for (auto& a : f.apis->apis()) server->registerAPI(a);
  // Creation code that calls blake2f (100,000 rounds a call) until the gas runs out: some 25 million rounds.
  const std::string code = "0x63000186a060e01b6000525b6040610100" "60d5600060095afa50600b56";
  for (const char* method : {"eth_call", "eth_estimateGas"}) {
    auto start = std::chrono::steady_clock::now();
    rpc::CallContext ctx;
    auto r = server->handle(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":[{"data":")" +
                                code + R"("}]})",
                            ctx);
    EXPECT_EQ(r, R"x({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"execution aborted (timeout = 50ms)"}})x")
        << method;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << method;
  }
}

// No read begins on a transport's thread, whatever block it reads (the pending state or another): each
// goes to a worker, runs there once, and its answer is whole.
TEST(Api, ReadsLeaveTheTransportsThreadToTheWorkers) {
  Fixture f;
  rpc::WorkerLimits wl;
  rpc::ServerLimits sl;
  sl.workers = std::make_shared<rpc::Workers>(wl);
  auto server = std::make_shared<rpc::Server>(sl);
  for (auto& a : f.apis->apis()) server->registerAPI(a);
  const std::string to = "\"" + addressOf(f.b->env.key2).lowerHex() + "\"";
  struct Case {
    const char* method;
    std::string params;
  };
  const std::string args = R"({"to":)" + to + "}";
  for (const Case& c : {Case{"eth_call", "[" + args + R"(,"pending"])"},
                        Case{"eth_estimateGas", "[" + args + "]"},
                        Case{"eth_estimateGas", "[" + args + R"(,"pending"])"},
                        Case{"eth_getBalance", "[" + to + R"(,"pending"])"},
                        Case{"eth_call", "[" + args + R"(,"latest"])"},
                        Case{"eth_estimateGas", "[" + args + R"(,"latest"])"},
                        Case{"eth_getBalance", "[" + to + R"(,"latest"])"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    rpc::CallContext ctx;
    std::promise<std::string> later;
    std::optional<std::string> here;
    // Each from a thread of its own, as transports' threads are.
    std::thread([&] {
      here = server->dispatch(
          std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + c.method + R"(","params":)" + c.params + "}", ctx,
          [&](std::string a, rpc::CallContext&) { later.set_value(std::move(a)); });
    }).join();
    EXPECT_FALSE(here) << "answered on the transport's thread";
    std::string answer;
    if (here) {
      answer = *here;
    } else {
      auto f = later.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      answer = f.get();
    }
    EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace eth::api
