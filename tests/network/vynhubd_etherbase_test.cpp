// A validator's administrator points miner_setEtherbase (over IPC) at another account than the validator's
// signing one, then at the signing one, while transfers that pay fees are sealed. The follower imports every
// block the validator seals, and the fees are the signer's: what the validator credits is what import credits.
// A follower's administrator meets the same rule with the follower's own node account.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/engines/test_env.hpp"
#include "tests/network/vynhubd_node_test.hpp"

namespace {

using namespace vyn::tests::network;
using nlohmann::json;

constexpr uint64_t kChainId = 955101;  // what init gives a genesis unless told otherwise
constexpr uint64_t kGasPrice = 1'000'000'000;

eth::uint256 balanceAt(const Node& n, const std::string& account, uint64_t block) {
  const auto b = n.call("eth_getBalance", {jsonText(account), jsonText(hexNumber(block))});
  return b.is_string() ? eth::uint256::fromHex(b.get<std::string>()).value_or(eth::uint256(0)) : eth::uint256(0);
}

// Sends transfers that pay fees from key through the validator and waits for the follower to hold them; for
// each block that holds them, the fees they paid in it.
std::map<uint64_t, eth::uint256> sealTransfers(const Node& v, const Node& f, const eth::PrivateKey& key,
                                               uint64_t& nonce, int count) {
  std::vector<std::string> hashes;
  for (int i = 0; i < count; ++i) {
    const auto tx = eth::engines::testing::signedTx(key, nonce++, eth::HexToAddress(kAccounts[3]), eth::uint256(1),
                                                    kChainId, eth::uint256(kGasPrice));
    const auto r = v.callOrError("eth_sendRawTransaction", {jsonText(eth::toHex0x(tx.encode()))});
    EXPECT_TRUE(r.is_string()) << r.dump();
    hashes.push_back(eth::toHex0x(tx.hash().view()));
  }
  std::map<uint64_t, eth::uint256> fees;
  for (const auto& h : hashes) {
    json receipt;
    EXPECT_TRUE(eventually([&] { return (receipt = f.call("eth_getTransactionReceipt", {jsonText(h)})).is_object(); }))
        << "the follower does not hold " << h << "\n" << f.report();
    if (!receipt.is_object()) continue;
    fees[number(receipt["blockNumber"])] += eth::uint256(number(receipt["gasUsed"])) * eth::uint256(kGasPrice);
  }
  return fees;
}

TEST(VynhubdNetwork, AnEtherbaseOtherThanTheSignerIsRefusedAndTheFeesGoToTheSigner) {
  eth::testing::TempDir root("vynhubd-etherbase");
  Node v(root.path(), "validator", 0), f(root.path(), "follower", 1);
  for (auto* n : {&v, &f}) ASSERT_TRUE(n->prepare(v.address()));
  ASSERT_NO_FATAL_FAILURE(v.start({&f}, {"--ipcenable"}));
  ASSERT_NO_FATAL_FAILURE(f.start({&v}, {"--ipcenable"}));
  ASSERT_TRUE(v.sealing());
  const std::string other = kAccounts[2];

  // A sender of its own, funded by the validator's account.
  const auto key = eth::PrivateKey::generate();
  const json funding = {{"from", v.address()},
                        {"to", eth::toHex0x(key.address().view())},
                        {"value", "0xde0b6b3a7640000"},  // 1 ether
                        {"gas", "0x5208"},
                        {"gasPrice", hexNumber(kGasPrice)}};
  const auto funded = v.callIpcOrError("eth_sendTransaction", {funding.dump()});
  ASSERT_TRUE(funded.is_string()) << funded.dump();
  ASSERT_TRUE(eventually([&] { return f.call("eth_getTransactionReceipt", {funded.dump()}).is_object(); })) << f.report();

  struct Step {
    const char* name;
    std::string etherbase;
    json answer;
  };
  const Step steps[] = {
      {"another account", other,
       {{"error", "etherbase must be the signing account " + eth::HexToAddress(v.address()).hex() +
                      " on a clique chain (its blocks pay their fees to their signer): " +
                      eth::HexToAddress(other).hex() + " refused"}}},
      {"the signing account", v.address(), true},
  };
  uint64_t nonce = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(v.callIpcOrError("miner_setEtherbase", {jsonText(s.etherbase)}), s.answer);
    const auto fees = sealTransfers(v, f, key, nonce, 3);
    ASSERT_FALSE(fees.empty());
    for (const auto& [block, paid] : fees) {
      SCOPED_TRACE("block " + std::to_string(block));
      EXPECT_EQ(balanceAt(f, v.address(), block), balanceAt(f, v.address(), block - 1) + paid);
      EXPECT_EQ(balanceAt(f, other, block), balanceAt(f, other, block - 1));
      EXPECT_EQ(f.hashAt(block), v.hashAt(block));
    }
  }
  // The follower, which does not seal, accepts its own node account alone, as the validator does.
  ASSERT_FALSE(f.sealing());
  const auto refusal = [](const Node& n, const std::string& given) {
    return json{{"error", "etherbase must be the signing account " + eth::HexToAddress(n.address()).hex() +
                              " on a clique chain (its blocks pay their fees to their signer): " +
                              eth::HexToAddress(given).hex() + " refused"}};
  };
  const Step followerSteps[] = {
      {"the follower: another account", other, refusal(f, other)},
      {"the follower: the validator's account", v.address(), refusal(f, v.address())},
      {"the follower: its own account", f.address(), true},
  };
  for (const auto& s : followerSteps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(f.callIpcOrError("miner_setEtherbase", {jsonText(s.etherbase)}), s.answer);
    EXPECT_EQ(f.call("eth_coinbase"), json(eth::HexToAddress(f.address()).lowerHex()));
  }

  // The follower stays on the validator's head.
  const uint64_t h = v.height() + 2;
  ASSERT_TRUE(eventually([&] { return v.height() >= h && f.height() >= h; }, 60s)) << f.report();
  EXPECT_EQ(f.hashAt(h), v.hashAt(h));
  EXPECT_EQ(f.log().find("Bad block"), std::string::npos) << f.report();
  EXPECT_EQ(f.log().find("bad block"), std::string::npos) << f.report();
  for (auto* n : {&v, &f}) EXPECT_EQ(n->stop(), 0) << n->report();
}

}  // namespace
