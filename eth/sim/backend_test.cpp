/*
 * Drives the simulated backend through small hand-assembled contracts, checking that sent
 * transactions show in pending reads at once and in chain reads only after commit. Each test
 * builds its own SimEnv, a fresh chain with one funded account, so block numbers and nonces start
 * from the same point. The tests also cover refused transactions, revert data, log queries and
 * subscriptions, rollback and time shifts.
 */
#include "eth/sim/backend.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/core/state_processor.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/types/contract_address.hpp"

namespace eth::sim {
namespace {

using engines::testing::signedTx;

// Runtime: no call data returns slot 0; otherwise stores the first word in slot 0 and logs it (topic 0x2a).
const char* kStoreRuntime = "36600f576000546000526020" "6000f35b6000358060005560005260" "2a60206000a100";
// Joins deployment code and runtime; after the deployment, codeAt must return the runtime part
// alone.
Bytes storeInitCode() {
  Bytes runtime = *fromHex(kStoreRuntime);
  Bytes init = *fromHex("602280600b6000396000f3");
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}
// A 32-byte big-endian word, as the contract takes and returns it: word(7) is 31 zero bytes and
// then 7.
Bytes word(uint64_t v) {
  auto a = uint256(v).toBytes32();
  return Bytes(a.begin(), a.end());
}

// Member order matters: from is derived from key, and the genesis allocation in sim needs from.
struct SimEnv {
  PrivateKey key = engines::testing::testKey(1);
  Address from = key.address();
  std::shared_ptr<SimulatedBackend> sim = SimulatedBackend::create({{from, {.balance = engines::testing::ether(100)}}});
  const uint256 price = uint256(1000000000);

  Transaction send(std::optional<Address> to, Bytes data, uint64_t gas = 200000) {
    // Reading the pending nonce lets several sends follow each other without a commit between
    // them.
    auto nonce = sim->pendingNonceAt(from);
    auto tx = signedTx(key, *nonce, to, 0, 1337, price, gas, std::move(data));
    auto r = sim->sendTransaction(tx);
    // EXPECT is used because ASSERT macros return without a value, which this function cannot do.
    EXPECT_TRUE(r) << r.error().message;
    return tx;
  }
};

TEST(SimulatedBackend, PendingStateUntilCommit) {
  SimEnv e;
  ASSERT_TRUE(e.sim);
  auto deploy = e.send(std::nullopt, storeInitCode());
  // A created address depends on the sender and its nonce, and the deployment was the account's
  // first transaction, with nonce 0.
  const Address contract = CreateAddress(e.from, 0);
  EXPECT_EQ(toHex(*e.sim->pendingCodeAt(contract)), kStoreRuntime);
  EXPECT_TRUE(e.sim->codeAt(contract, std::nullopt)->empty());
  auto pendingTx = e.sim->transactionByHash(deploy.hash());
  ASSERT_TRUE(pendingTx);
  EXPECT_TRUE(pendingTx->second);
  auto h1 = e.sim->commit();
  ASSERT_TRUE(h1) << h1.error().message;
  EXPECT_EQ(toHex(*e.sim->codeAt(contract, std::nullopt)), kStoreRuntime);
  auto receipt = e.sim->transactionReceipt(deploy.hash());
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(receipt->contractAddress, contract);
  EXPECT_EQ(receipt->blockHash, *h1);
  EXPECT_EQ(receipt->status, kReceiptStatusSuccessful);

  bind::CallMsg get{.from = e.from, .to = contract};
  auto est = e.sim->estimateGas({.from = e.from, .to = contract, .data = word(7)});
  ASSERT_TRUE(est) << est.error().message;
  // 21000 is the base cost of a transaction and 20000 that of setting an empty slot, so the
  // estimate must exceed 41000 once call data, the log and the other instructions are added.
  EXPECT_GT(*est, 21000u + 20000u);
  // Uses the estimate as the gas limit. If it were too low, the run would fail and the slot would
  // not read 7 below.
  e.send(contract, word(7), *est);
  EXPECT_EQ(*e.sim->pendingCallContract(get), word(7));
  EXPECT_EQ(*e.sim->callContract(get, std::nullopt), word(0));
  ASSERT_TRUE(e.sim->commit());
  EXPECT_EQ(*e.sim->callContract(get, std::nullopt), word(7));
  EXPECT_EQ(*e.sim->callContract(get, 1), word(0));  // as of block 1
  EXPECT_EQ(e.sim->storageAt(contract, Hash(), std::nullopt)->hex(), Hash(uint256(7).toBytes32()).hex());
  // Two transactions were committed, the deployment and the store, so the next nonce is 2.
  EXPECT_EQ(*e.sim->nonceAt(e.from, std::nullopt), 2u);
  EXPECT_EQ(e.sim->blockByNumber(std::nullopt)->number(), 2u);
  EXPECT_FALSE(e.sim->blockByNumber(5));

  // Refusals.
  auto stale = signedTx(e.key, 0, contract, 0, 1337, e.price, 50000);
  auto r = e.sim->sendTransaction(stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid transaction nonce: got 0, want 2");
  // Nonce 2 is the right one, which leaves the chain ID, 5 instead of 1337, as the reason for
  // refusal.
  auto otherChain = signedTx(e.key, 2, contract, 0, 5, e.price, 50000);
  EXPECT_FALSE(e.sim->sendTransaction(otherChain));
  EXPECT_EQ(e.sim->transactionReceipt(stale.hash()).error().message, "not found");
}

// A reverted call must come back as an error that still holds the bytes the contract returned. The
// deployment is committed first because callContract with no block number reads the latest block.
TEST(SimulatedBackend, RevertedCallCarriesItsData) {
  SimEnv e;
  // Runtime: REVERT with the 2 bytes 0xbeef: PUSH2 beef PUSH1 0 MSTORE PUSH1 2 PUSH1 30 REVERT.
  Bytes runtime = *fromHex("61beef6000526002601efd");
  Bytes init = *fromHex("600b80600b6000396000f3");
  init.insert(init.end(), runtime.begin(), runtime.end());
  e.send(std::nullopt, init);
  ASSERT_TRUE(e.sim->commit());
  auto r = e.sim->callContract({.from = e.from, .to = CreateAddress(e.from, 0)}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "execution reverted");
  EXPECT_EQ(toHex(r.error().data), "beef");
}

TEST(SimulatedBackend, LogsQueriedAndWatched) {
  SimEnv e;
  e.send(std::nullopt, storeInitCode());
  ASSERT_TRUE(e.sim->commit());
  const Address contract = CreateAddress(e.from, 0);
  auto sink = std::make_shared<event::Chan<Log>>(16);
  // Subscribing after block 1 and before the stores means that the two stores are the events to
  // expect.
  auto sub = e.sim->subscribeFilterLogs({.addresses = {contract}}, sink);
  ASSERT_TRUE(sub);
  auto heads = std::make_shared<event::Chan<Header>>(16);
  auto headSub = e.sim->subscribeNewHead(heads);
  ASSERT_TRUE(headSub);
  // One commit per value puts 5 in block 2 and 6 in block 3.
  for (uint64_t v : {5, 6}) {
    e.send(contract, word(v));
    ASSERT_TRUE(e.sim->commit());
  }
  for (uint64_t v : {5, 6}) {
    auto l = sink->recvFor(std::chrono::seconds(5));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->data, word(v));
    // Value 5 belongs to block 2 and 6 to block 3, hence v - 3.
    EXPECT_EQ(l->blockNumber, v - 3);
  }
  // The head was block 1 when the subscription began, so the first header delivered is block 2.
  EXPECT_EQ(heads->recvFor(std::chrono::seconds(5))->number, 2u);
  (*sub)->unsubscribe();
  (*headSub)->unsubscribe();

  struct Case {
    const char* name;
    bind::FilterQuery q;
    // The logged values in chain order; the comparison below checks order as well as content.
    std::vector<uint64_t> values;
  };
  const Hash topic = HexToHash("0x2a");
  const std::vector<Case> cases = {
      {"latest block (no range given)", {}, {6}},
      {"all", {.fromBlock = 0}, {5, 6}},
      {"from block 3", {.fromBlock = 3}, {6}},
      {"block 2 only", {.fromBlock = 2, .toBlock = 2}, {5}},
      {"topic", {.fromBlock = 0, .topics = {{topic}}}, {5, 6}},
      {"other topic", {.fromBlock = 0, .topics = {{HexToHash("0x2b")}}}, {}},
      {"other address", {.fromBlock = 0, .addresses = {e.from}}, {}},
      {"by block hash", {.blockHash = e.sim->blockByNumber(3)->hash()}, {6}},
  };
  for (const auto& c : cases) {
    auto logs = e.sim->filterLogs(c.q);
    ASSERT_TRUE(logs) << c.name;
    std::vector<uint64_t> got;
    // Each log's data is the stored word, so its low 64 bits identify the store that made it.
    for (const auto& l : *logs) got.push_back(uint256::fromBigEndian(l.data).low64());
    EXPECT_EQ(got, c.values) << c.name;
  }
}

TEST(SimulatedBackend, RollbackAndTime) {
  SimEnv e;
  // The pending time, which is already 10 past the genesis time.
  const uint64_t t0 = e.sim->pendingBlock().header.time;
  e.send(e.from, {}, 21000);
  EXPECT_EQ(e.sim->adjustTime(100).error().message, "Could not adjust time on non-empty block");
  e.sim->rollback();
  // The dropped transfer had raised the pending nonce to 1; the rebuilt state is back at 0.
  EXPECT_EQ(*e.sim->pendingNonceAt(e.from), 0u);
  ASSERT_TRUE(e.sim->adjustTime(100));
  ASSERT_TRUE(e.sim->commit());
  // Rollback rebuilt the block on the same head, giving t0 again, so only the 100 seconds added
  // afterwards show.
  EXPECT_EQ(e.sim->blockByNumber(std::nullopt)->header.time, t0 + 100);
}

}  // namespace
}  // namespace eth::sim
