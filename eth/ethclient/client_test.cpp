/*
 * Runs the typed client against a real node with a mining service, all in one process. One client
 * talks to the node over HTTP and another is attached in-process, because only the latter can
 * carry subscriptions. The test deploys a probe contract, stores values through it, and checks
 * that receipts, transactions, blocks, reverts, logs and new heads read back correctly.
 */
#include "eth/ethclient/client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "eth/abi/bind/bound.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/service/service.hpp"

namespace eth::ethclient {
namespace {

using namespace eth::engines::testing;

// The client tests' probe contract: value(), store(uint256) emitting Stored(address indexed, uint256),
// mustBePositive(uint256) reverting with a reason.
struct Probe {
  abi::ABI abi;
  Bytes code;
  Probe() {
    // The path starts at the source directory, so the test does not depend on the working
    // directory.
    std::ifstream in(std::string(VYN_SOURCE_DIR) + "/tests/clients/probe.json");
    auto j = nlohmann::json::parse(in);
    abi = *abi::parseJSON(j["abi"].dump());
    code = *fromHex0x(j["bytecode"].get<std::string>());
  }
};

// Polls f up to 500 times with 10 ms between tries, so it gives up after about five seconds plus
// the time spent in f.
template <class F>
bool waitFor(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(EthClient, TypedOperationsAndBindingsOverTheNode) {
  testing::TempDir dir("ethclient");
  node::Config nc;
  nc.dataDir = dir.path();
  nc.useLightweightKDF = true;
  nc.httpHost = "127.0.0.1";
  // Port 0 lets the system pick a free port, so the address has to be taken from httpEndpoint once
  // the node has started.
  nc.httpPort = 0;
  // Both modules are needed over HTTP: networkID calls net_version, and the other requests are in
  // eth.
  nc.httpModules = {"eth", "net"};
  auto n = node::Node::create(nc);
  ASSERT_TRUE(n);
  auto key = testKey(1);
  service::Config sc;
  sc.genesis = testGenesis({key.address()});
  sc.genesis->config.clique = params::CliqueConfig{0, 30000};  // seal only when transactions wait
  auto svc = service::Ethereum::create(**n, sc);
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*n)->start());
  (*svc)->setEtherbase(key.address());
  ASSERT_TRUE((*svc)->startMining(1));

  auto inproc = std::make_shared<Client>((*n)->attach());
  auto http = Client::dial((*n)->httpEndpoint());
  ASSERT_TRUE(http);
  EXPECT_EQ(*inproc->chainID(), 1337u);
  EXPECT_EQ(*(*http)->networkID(), 955101u);
  auto g = (*http)->headerByNumber(0);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->hash(), (*svc)->genesisBlock().hash());

  // Deploy and use the probe through a bound contract over the HTTP client.
  Probe p;
  // The signer's chain id has to match the 1337 that the node reports above.
  bind::TransactOpts opts{key.address(), bind::keySigner(key, 1337)};
  auto d = bind::deployContract(opts, p.abi, p.code, *http, {});
  ASSERT_TRUE(d) << d.error().message;
  Receipt rc;
  // Mining runs in the background, so the receipt is polled; until the transaction is in a block
  // the call returns an error and the wait goes on.
  ASSERT_TRUE(waitFor([&] {
    auto r = (*http)->transactionReceipt(d->tx.hash());
    if (r) rc = *r;
    return bool(r);
  }));
  // The address worked out at deployment must equal the one the node put in the receipt.
  EXPECT_EQ(rc.contractAddress, d->address);
  auto tx = d->contract->transact(opts, "store", {abi::Value::uint(42)});
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(waitFor([&] { return bool((*http)->transactionReceipt(tx->hash())); }));
  auto v = d->contract->call(nullptr, "value", {});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)[0].asUint(), uint256(42));
  auto got = (*http)->transactionByHash(tx->hash());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, *tx);
  EXPECT_FALSE(got->second);
  // Headers read back from their JSON form hash to what the node says.
  auto blk = (*http)->blockByNumber(rc.blockNumber);
  ASSERT_TRUE(blk);
  EXPECT_EQ(blk->header.hash(), rc.blockHash);
  EXPECT_EQ((*http)->headerByHash(rc.blockHash)->hash(), rc.blockHash);
  EXPECT_EQ(blk->transactions.at(rc.txIndex).hash(), d->tx.hash());

  // A revert keeps the node's code, message and data.
  auto rev = d->contract->call(nullptr, "mustBePositive", {abi::Value::uint(0)});
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().message, "execution reverted");
  EXPECT_EQ(rev.error().code, -32000);
  EXPECT_FALSE(rev.error().data.empty());

  // Logs by filter and by subscription (in-process: the subscription needs a stream transport).
  auto logs = d->contract->filterLogs({}, "Stored", {});
  ASSERT_TRUE(logs);
  auto first = logs->logs->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->txHash, tx->hash());
  // The same contract is bound again through the in-process client, since watchLogs needs
  // notifications.
  auto boundInproc = std::make_shared<bind::BoundContract>(d->address, p.abi, inproc, inproc, inproc);
  auto watch = boundInproc->watchLogs({}, "Stored", {});
  ASSERT_TRUE(watch) << watch.error().message;
  auto heads = std::make_shared<event::Chan<Header>>(16);
  // Both subscriptions have to be open before the next transaction is sent, as they deliver only
  // what happens afterwards.
  auto hs = inproc->subscribeNewHead(heads);
  ASSERT_TRUE(hs);
  auto tx2 = d->contract->transact(opts, "store", {abi::Value::uint(7)});
  ASSERT_TRUE(tx2);
  // The timeout turns a lost notification into a test failure instead of a hang.
  auto l = watch->logs->recvFor(std::chrono::seconds(10));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->txHash, tx2->hash());
  EXPECT_TRUE(heads->recvFor(std::chrono::seconds(10)));
  // The subscriptions end before the node they depend on is closed.
  watch->sub->unsubscribe();
  (*hs)->unsubscribe();
  EXPECT_EQ((*http)->transactionReceipt(Hash()).error().message, "not found");
  EXPECT_FALSE((*http)->subscribeNewHead(heads));  // HTTP carries no notifications
  ASSERT_TRUE((*n)->close());
}

}  // namespace
}  // namespace eth::ethclient
