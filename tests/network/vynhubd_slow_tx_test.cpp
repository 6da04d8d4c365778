// A validator that builds under a per-transaction limit far below what its transactions take, and a follower.
// Hundreds of senders each create a contract whose code loops for about a millisecond or more and then emits a
// hundred logs: some runs end in time, some are stopped, the same transaction lands on either side in different
// builds. The follower imports every block the validator seals and stays on its head; every transaction is in
// a block of that chain or was dropped by the pool's rule (a warning naming its hash), and a sender's nonce
// moved exactly when its transaction is in a block.
//
// VYN_SLOW_TXS sets the number of transactions (default 300); run by hand with more to load the validator the
// way a busy network would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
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

// Creation code that hashes a word `rounds` times, emits `logs` empty logs and stops (it deploys nothing).
// Hashing is slow for its gas: a few thousand rounds take about a millisecond.
eth::Bytes loopCode(uint16_t rounds, uint8_t logs) {
  return {0x61, uint8_t(rounds >> 8), uint8_t(rounds),                    // PUSH2 rounds
          0x5b, 0x60, 0x20, 0x60, 0x00, 0x20, 0x50,                       // 3: SHA3(0, 32); POP
          0x60, 0x01, 0x90, 0x03, 0x80, 0x60, 0x03, 0x57, 0x50,           // count down to 0, jump to 3; POP
          0x60, logs,                                                     // PUSH1 logs
          0x5b, 0x60, 0x00, 0x60, 0x00, 0xa0,                             // 21: LOG0(0, 0)
          0x60, 0x01, 0x90, 0x03, 0x80, 0x60, 0x15, 0x57, 0x00};          // count down, jump to 21; STOP
}

TEST(VynhubdNetwork, AValidatorUnderATinyTransactionLimitNeverForksItsFollower) {
  int count = 300;
  if (const char* e = std::getenv("VYN_SLOW_TXS"); e && std::atoi(e) > 0) count = std::atoi(e);
  const auto began = std::chrono::steady_clock::now();
  eth::testing::TempDir root("vynhubd-slow-tx");
  Node v(root.path(), "validator", 0), f(root.path(), "follower", 1);
  for (auto* n : {&v, &f}) ASSERT_TRUE(n->prepare(v.address()));
  // Its keystore signs the funding below over HTTP.
  ASSERT_NO_FATAL_FAILURE(v.start({&f}, {"--allow-insecure-unlock"}));
  ASSERT_NO_FATAL_FAILURE(f.start({&v}));
  ASSERT_TRUE(v.sealing());
  ASSERT_FALSE(f.sealing());

  // The validator's own account funds a fresh sender per transaction, under the default limit.
  std::vector<eth::PrivateKey> keys;
  std::vector<std::string> senders;
  const uint64_t firstNonce = number(v.call("eth_getTransactionCount", {jsonText(v.address()), "\"latest\""}));
  ASSERT_NE(firstNonce, UINT64_MAX);
  for (int i = 0; i < count; ++i) {
    keys.push_back(eth::PrivateKey::generate());
    senders.push_back(eth::toHex0x(keys.back().address().view()));
    const json tx = {{"from", v.address()},
                     {"to", senders.back()},
                     {"value", "0x2386f26fc10000"},  // 0.01 ether: five times what a transaction below may cost
                     {"gas", "0x5208"},
                     {"gasPrice", hexNumber(kGasPrice)}};
    const auto r = v.callOrError("eth_sendTransaction", {tx.dump()});
    ASSERT_TRUE(r.is_string()) << "funding " << i << ": " << r.dump();
  }
  ASSERT_TRUE(eventually(
      [&] { return number(v.call("eth_getTransactionCount", {jsonText(v.address()), "\"latest\""})) == firstNonce + count; },
      120s))
      << v.report();

  // Again, with every transaction held to a millisecond.
  EXPECT_EQ(v.stop(), 0) << v.report();
  ASSERT_NO_FATAL_FAILURE(v.start({&f}, {"--miner-tx-timeout", "1ms"}));
  ASSERT_TRUE(v.sealing());
  const uint64_t startHeight = v.height();
  std::vector<std::string> hashes;
  for (int i = 0; i < count; ++i) {
    // From well under the limit to several times it; every tenth one hardly loops at all, so that some fit
    // the limit on any machine (a sanitizer's build or a loaded one runs the loops several times slower).
    const auto rounds = i % 10 == 0 ? uint16_t(1) : uint16_t(1'000 + (uint64_t(i) * 5'777) % 25'000);
    const auto tx = eth::engines::testing::signedTx(keys[i], 0, std::nullopt, eth::uint256(0), kChainId,
                                                    eth::uint256(kGasPrice), 2'000'000, loopCode(rounds, 100));
    hashes.push_back(eth::toHex0x(tx.hash().view()));
    const auto r = v.callOrError("eth_sendRawTransaction", {jsonText(eth::toHex0x(tx.encode()))});
    ASSERT_TRUE(r.is_string()) << "transaction " << i << ": " << r.dump();
    ASSERT_EQ(r.get<std::string>(), hashes.back());
  }

  // The pool empties: each one went into a block or was dropped.
  ASSERT_TRUE(eventually(
      [&] {
        const auto st = v.call("txpool_status");
        return st.is_object() && number(st["pending"]) == 0 && number(st["queued"]) == 0;
      },
      std::chrono::seconds(120 + count / 2)))
      << v.report();

  // The follower is on the validator's head, and stays there.
  uint64_t h = 0;
  for (int round = 0; round < 2; ++round) {
    h = v.height() + 2;
    ASSERT_TRUE(eventually([&] { return v.height() >= h && f.height() >= h; }, 60s)) << f.report();
    EXPECT_EQ(f.hashAt(h), v.hashAt(h)) << "at " << h << "\n" << f.report();
  }
  EXPECT_EQ(f.log().find("Bad block"), std::string::npos) << f.report();

  // Each transaction: in a block of the chain both hold, with its sender's nonce moved and its hundred logs,
  // or dropped by the validator's pool with its sender's state untouched.
  std::string dropWarnings;
  {
    std::istringstream lines(v.log());
    for (std::string line; std::getline(lines, line);)
      if (line.find("Transaction dropped") != std::string::npos) dropWarnings += line + "\n";
  }
  size_t included = 0, dropped = 0;
  uint64_t lastBlock = startHeight;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("transaction " + std::to_string(i) + " " + hashes[i]);
    const auto receipt = f.call("eth_getTransactionReceipt", {jsonText(hashes[i])});
    const uint64_t nonce = number(f.call("eth_getTransactionCount", {jsonText(senders[i]), "\"latest\""}));
    const bool wasDropped = dropWarnings.find(hashes[i]) != std::string::npos;
    if (receipt.is_object()) {
      ++included;
      const uint64_t at = number(receipt["blockNumber"]);
      lastBlock = std::max(lastBlock, at);
      EXPECT_EQ(nonce, 1u);
      EXPECT_EQ(receipt["status"], "0x1");
      EXPECT_EQ(receipt["logs"].size(), 100u);
      EXPECT_EQ(receipt["blockHash"], v.hashAt(at));
      EXPECT_FALSE(wasDropped);
    } else {
      ++dropped;
      EXPECT_EQ(nonce, 0u);
      EXPECT_TRUE(wasDropped) << "neither in a block nor dropped";
      EXPECT_TRUE(v.call("eth_getTransactionByHash", {jsonText(hashes[i])}).is_null());
    }
  }
  EXPECT_GT(included, 0u);
  std::cout << count << " transactions: " << included << " in blocks " << startHeight + 1 << " to " << lastBlock
            << ", " << dropped << " dropped; block " << h << " " << f.hashAt(h) << " on both; "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
            << " s\n";
  for (auto* n : {&v, &f}) EXPECT_EQ(n->stop(), 0) << n->report();
}

}  // namespace
