// The contract layer's bound contract over the simulated backend: deploy, transact, call (latest and
// pending), filter and watch an event.
#include <gtest/gtest.h>

#include "eth/abi/abi.hpp"
#include "eth/abi/bind/bound.hpp"
#include "eth/common/keccak.hpp"
#include "eth/sim/backend.hpp"

namespace eth::sim {
namespace {

// The names and types here must agree with the signatures hashed in creationCode(),
// "set(uint256)", "get()" and "Stored(uint256)", or the encoded calls and the log topic no longer
// match the contract.
const char* kAbi =
    R"([{"inputs":[],"name":"get","outputs":[{"name":"","type":"uint256"}],"stateMutability":"view","type":"function"},)"
    R"({"inputs":[{"name":"v","type":"uint256"}],"name":"set","outputs":[],"stateMutability":"nonpayable","type":"function"},)"
    R"({"anonymous":false,"inputs":[{"indexed":false,"name":"v","type":"uint256"}],"name":"Stored","type":"event"}])";

// An ABI selector is the first four bytes of the signature's Keccak-256, so sig must be in
// canonical form, without spaces or parameter names.
Bytes selector(std::string_view sig) {
  auto h = keccak256(asBytes(sig));
  return Bytes(h.begin(), h.begin() + 4);
}

// get() returns slot 0; set(uint256) stores its argument there and emits Stored(v); anything else reverts.
Bytes creationCode() {
  auto cat = [](Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  // EVM jump targets are absolute byte offsets, so adding or dropping a byte in one piece shifts
  // the code after it.
  Bytes rt = {0x60, 0x00, 0x35, 0x60, 0xe0, 0x1c, 0x80, 0x63};
  cat(rt, selector("set(uint256)"));
  cat(rt, {0x14, 0x60, 0x1d, 0x57, 0x63});
  cat(rt, selector("get()"));
  cat(rt, {0x14, 0x60, 0x4f, 0x57, 0x60, 0x00, 0x80, 0xfd});
  cat(rt, {0x5b, 0x60, 0x04, 0x35, 0x80, 0x60, 0x00, 0x55, 0x60, 0x00, 0x52, 0x7f});
  auto topic = keccak256(asBytes("Stored(uint256)"));
  cat(rt, Bytes(topic.begin(), topic.end()));
  cat(rt, {0x60, 0x20, 0x60, 0x00, 0xa1, 0x00});
  cat(rt, {0x5b, 0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3});
  // The runtime length goes into a single byte, so rt may not grow past 255 bytes; the pieces
  // above add up to 91.
  Bytes init = {0x60, uint8_t(rt.size()), 0x80, 0x60, 0x0b, 0x60, 0x00, 0x39, 0x60, 0x00, 0xf3};
  cat(init, rt);
  return init;
}

TEST(SimulatedBackend, ServesTheBoundContract) {
  Bytes k(32, 0);
  k[31] = 7;
  auto key = *PrivateKey::fromBytes(k);
  core::GenesisAccount funded;
  funded.balance = uint256(1000000000000000000ULL);
  auto sim = SimulatedBackend::create({{key.address(), funded}});
  ASSERT_TRUE(sim);
  auto abi = abi::parseJSON(kAbi);
  ASSERT_TRUE(abi) << abi.error().message;
  bind::TransactOpts opts{key.address(), bind::keySigner(key, sim->chainId())};

  auto d = bind::deployContract(opts, *abi, creationCode(), sim, {});
  ASSERT_TRUE(d) << d.error().message;
  // Seals the deployment, so that the calls below find the contract in the latest state.
  ASSERT_TRUE(sim->commit());
  auto& c = *d->contract;

  auto tx = c.transact(opts, "set", {abi::Value::uint(uint256(42))});
  ASSERT_TRUE(tx) << tx.error().message;
  // The set transaction is sent but not yet sealed: the pending state already reads 42, while the
  // latest state, read with null options, still gives 0.
  bind::CallOpts pending{.pending = true};
  EXPECT_EQ((*c.call(&pending, "get", {}))[0].asUint(), uint256(42));
  EXPECT_EQ((*c.call(nullptr, "get", {}))[0].asUint(), uint256(0));
  // Subscribing before the block is sealed makes the log arrive as a live event.
  auto watch = c.watchLogs({}, "Stored", {});
  ASSERT_TRUE(watch) << watch.error().message;
  ASSERT_TRUE(sim->commit());
  EXPECT_EQ((*c.call(nullptr, "get", {}))[0].asUint(), uint256(42));
  EXPECT_EQ(sim->transactionReceipt(tx->hash())->status, kReceiptStatusSuccessful);

  auto live = watch->logs->recvFor(std::chrono::seconds(5));
  ASSERT_TRUE(live);
  EXPECT_EQ((*c.unpackLog("Stored", *live))[0].asUint(), uint256(42));
  watch->sub->unsubscribe();

  // The log now lies in the past, so the filter has to find it from block 0 on: deployment took
  // block 1 and set block 2.
  auto past = c.filterLogs({.start = 0}, "Stored", {});
  ASSERT_TRUE(past) << past.error().message;
  auto first = past->logs->recvFor(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->txHash, tx->hash());
  EXPECT_EQ(first->blockNumber, 2u);
}

}  // namespace
}  // namespace eth::sim
