#include "eth/service/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eth/common/test_fixtures.hpp"
#include "eth/engines/test_env.hpp"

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

}  // namespace
}  // namespace eth::service
