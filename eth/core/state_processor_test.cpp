#include "eth/core/state_processor.hpp"

#include <gtest/gtest.h>

#include <new>

#include "eth/common/unit.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::core {
namespace {

using engines::testing::Env;

// A contract whose run fails for want of memory while `failing` is set; otherwise it answers one byte.
std::atomic<bool> gFailing{false};
class Flaky final : public vm::PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    if (gFailing) throw std::bad_alloc();
    return Bytes{1};
  }
};
const Address kFlaky = HexToAddress("0x00000000000000000000000000000000000000f6");

// A contract whose run is stopped from outside while `stopping` is set, its unit's abort left down (as the
// process's stop ends every outgoing transfer); otherwise it answers one byte.
std::atomic<bool> gStopping{false};
class StoppedFromOutside final : public vm::PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    if (gStopping) return fail(ErrorKind::Stopped, "stopped");
    return Bytes{1};
  }
};
const Address kStoppedFromOutside = HexToAddress("0x00000000000000000000000000000000000000f5");

// A creation that loops `rounds` times, then emits one log and stops.
Transaction loopTx(const PrivateKey& key, uint64_t nonce, uint16_t rounds) {
  // PUSH2 rounds; JUMPDEST(3); PUSH1 1; SWAP1; SUB; DUP1; PUSH1 3; JUMPI; POP; PUSH1 0; PUSH1 0; LOG0; STOP
  Bytes code = {0x61, uint8_t(rounds >> 8), uint8_t(rounds), 0x5b, 0x60, 0x01, 0x90, 0x03, 0x80, 0x60, 0x03,
                0x57, 0x50, 0x60, 0x00, 0x60, 0x00, 0xa0, 0x00};
  return engines::testing::signedTx(key, nonce, std::nullopt, 0, 1337, uint256(1), 500'000, code);
}

struct Applied {
  Result<Receipt> receipt;
  uint64_t used = 0;
  uint64_t gasLeft = 0;
  uint64_t nonce = 0;
};

// Applies tx in the unit given (none: outside any unit), as a block builder runs it in the transaction's own.
Applied apply(Env& env, const Transaction& tx, std::shared_ptr<CallGuard> unit, const std::function<void(int)>* probe) {
  UnitScope scope(std::move(unit));
  auto st = env.chain->state();
  EXPECT_TRUE(st);
  Header h = env.chain->currentBlock().header;
  h.parentHash = h.hash();
  h.number += 1;
  GasPool gp(h.gasLimit);
  Applied out{fail("not run")};
  out.used = 1000;  // what earlier transactions of the block used
  out.receipt = applyTransaction(env.chain->config(), {}, h.coinbase, gp, *st, h, tx, out.used, 0, nullptr, probe);
  out.gasLeft = gp.gas();
  out.nonce = st->getNonce(env.addr);
  return out;
}

// Whether a transaction is in is decided by how its execution ended: a flag raised at any point after the
// execution returned changes nothing; one seen during the execution leaves it out with nothing changed.
TEST(ApplyTransaction, TheExecutionAloneDecides) {
  Env env;
  const auto tx = loopTx(env.key, 0, 50);
  for (int point = 0; point <= 3; ++point) {
    auto unit = std::make_shared<CallGuard>();
    std::function<void(int)> probe = [&](int p) {
      if (p == point) unit->abort();
    };
    auto a = apply(env, tx, unit, &probe);
    ASSERT_TRUE(a.receipt) << point << ": " << a.receipt.error().message;
    EXPECT_EQ(a.receipt->status, kReceiptStatusSuccessful) << point;
    EXPECT_EQ(a.receipt->logs.size(), 1u) << point;
    EXPECT_EQ(a.used, 1000 + a.receipt->gasUsed) << point;
    EXPECT_EQ(a.receipt->cumulativeGasUsed, a.used) << point;
    EXPECT_EQ(a.gasLeft, 20'000'000 - a.receipt->gasUsed) << point;
    EXPECT_EQ(a.nonce, 1u) << point;
  }
  // Raised before the machine looks: the execution stops; state, gas pool and gas used as before.
  auto raised = std::make_shared<CallGuard>();
  raised->abort();
  auto a = apply(env, tx, raised, nullptr);
  ASSERT_FALSE(a.receipt);
  EXPECT_TRUE(a.receipt.error().is(ErrorKind::Stopped)) << a.receipt.error().message;
  EXPECT_EQ(a.used, 1000u);
  EXPECT_EQ(a.gasLeft, 20'000'000u);
  EXPECT_EQ(a.nonce, 0u);
}

// A failure of the machine never becomes a failed call: applying the transaction, importing a block holding
// it and a read-only call all fail with its kind; the import works once the machine is well again.
TEST(ApplyTransaction, AMachineFailureIsNoOutcome) {
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, kFlaky, std::make_shared<Flaky>());
  Env builder, importer;
  const auto tx = engines::testing::signedTx(builder.key, 0, kFlaky, 0, 1337, uint256(1), 100'000, Bytes{1});
  // The block is made while the contract works.
  gFailing = false;
  auto blocks = builder.makeBlocks(builder.chain->genesis(), 1, [&](BlockGen& g) { ASSERT_TRUE(g.addTx(tx)); });
  ASSERT_EQ(blocks[0].transactions.size(), 1u);

  gFailing = true;
  auto a = apply(builder, tx, nullptr, nullptr);
  ASSERT_FALSE(a.receipt);
  EXPECT_TRUE(a.receipt.error().is(ErrorKind::MachineFault)) << a.receipt.error().message;
  EXPECT_EQ(a.gasLeft, 20'000'000u);
  EXPECT_EQ(a.used, 1000u);
  EXPECT_EQ(a.nonce, 0u);  // the state as before it

  auto imported = importer.chain->insertChain(blocks);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(imported.error().is(ErrorKind::MachineFault)) << imported.error().message;
  EXPECT_EQ(importer.chain->currentBlock().number(), 0u);

  auto st = importer.chain->state();
  ASSERT_TRUE(st);
  CallEnv env;
  env.block.gasLimit = 20'000'000;
  CallArgs args;
  args.to = kFlaky;
  args.data = Bytes{1};
  auto call = doCall(*st, env, args);
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().is(ErrorKind::MachineFault)) << call.error().message;

  gFailing = false;
  auto again = importer.chain->insertChain(blocks);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(importer.chain->currentBlock().hash(), blocks[0].hash());
}

// A stop is never a verdict on a transaction, whether or not the abort of its unit was raised: applying it
// leaves it out with nothing changed, and importing a block holding it ends without a verdict on the block,
// which imports once the stop is over.
TEST(ApplyTransaction, AStopFromOutsideIsNoOutcome) {
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, kStoppedFromOutside, std::make_shared<StoppedFromOutside>());
  Env builder, importer;
  const auto tx = engines::testing::signedTx(builder.key, 0, kStoppedFromOutside, 0, 1337, uint256(1), 100'000, Bytes{1});
  gStopping = false;
  auto blocks = builder.makeBlocks(builder.chain->genesis(), 1, [&](BlockGen& g) { ASSERT_TRUE(g.addTx(tx)); });
  ASSERT_EQ(blocks[0].transactions.size(), 1u);

  gStopping = true;
  for (auto unit : {std::make_shared<CallGuard>(), std::shared_ptr<CallGuard>()}) {  // a unit not aborted, none
    auto a = apply(builder, tx, unit, nullptr);
    ASSERT_FALSE(a.receipt) << "status " << a.receipt->status;
    EXPECT_TRUE(a.receipt.error().is(ErrorKind::Stopped)) << a.receipt.error().message;
    EXPECT_EQ(a.gasLeft, 20'000'000u);
    EXPECT_EQ(a.used, 1000u);
    EXPECT_EQ(a.nonce, 0u);
  }

  auto imported = importer.chain->insertChain(blocks);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(imported.error().is(ErrorKind::Stopped)) << imported.error().message;
  EXPECT_EQ(importer.chain->currentBlock().number(), 0u);

  gStopping = false;
  auto again = importer.chain->insertChain(blocks);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(importer.chain->currentBlock().hash(), blocks[0].hash());
}

}  // namespace
}  // namespace eth::core
