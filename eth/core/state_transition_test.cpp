#include "eth/core/state_transition.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "eth/common/unit.hpp"
#include "eth/common/hex.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/types/contract_address.hpp"
#include "eth/vm/bytecode.hpp"

namespace eth::core {
namespace {

using vm::Code;

Address addr(uint8_t b) {
  Address a;
  a[0] = 0xd0;
  a[19] = b;
  return a;
}

const Address kSender = addr(1), kCoinbase = addr(0xcb), kTarget = addr(2);

struct Chain {
  db::MemoryDB store;
  state::StateDB st = *state::StateDB::open(&store);
  vm::TxContext ctx;
  explicit Chain(BytesView contract = {}) {
    ctx.coinbase = kCoinbase;
    ctx.gasLimit = 10'000'000;
    ctx.chainId = 1;
    st.setBalance(kSender, uint256(1'000'000'000));
    if (!contract.empty()) st.setCode(kTarget, Bytes(contract.begin(), contract.end()));
    st.intermediateRoot(true);
  }
  Result<ExecutionResult> apply(Message m, uint64_t poolGas = 10'000'000) {
    ctx.origin = m.from;
    ctx.gasPrice = m.gasPrice;
    vm::Evm evm(st, vm::Rules::Istanbul, ctx);
    GasPool pool(poolGas);
    return applyMessage(evm, m, pool);
  }
};

Message transfer(uint64_t nonce = 0, uint64_t gas = 21000, uint64_t value = 5) {
  Message m;
  m.from = kSender;
  m.to = kTarget;
  m.nonce = nonce;
  m.gasLimit = gas;
  m.gasPrice = 10;
  m.value = value;
  return m;
}

TEST(StateTransition, InvalidMessagesChangeNothing) {
  struct Case { const char* name; Message msg; uint64_t pool; const char* error; bool senderHasCode = false; };
  Message create = transfer(0, 53000 + 4 * 2 + 16 - 1);
  create.to.reset();
  create.data = {0, 0, 1};
  const Case cases[] = {
      {"nonce too high", transfer(1), 10'000'000, kErrNonceTooHigh},
      {"gas * price + value beyond the balance", transfer(0, 21000, 1'000'000'000 - 210'000 + 1), 10'000'000,
       kErrInsufficientFunds},
      {"below the intrinsic gas", transfer(0, 20999), 10'000'000, kErrIntrinsicGas},
      {"creation below its intrinsic gas", create, 10'000'000, kErrIntrinsicGas},
      {"more gas than the block has left", transfer(0, 30000), 29999, kErrGasLimitReached},
      {"sender with code", transfer(), 10'000'000, kErrSenderNoEOA, true},
  };
  for (const auto& c : cases) {
    Chain ch;
    if (c.senderHasCode) ch.st.setCode(kSender, Bytes{0x00});
    Hash before = ch.st.intermediateRoot(true);
    auto r = ch.apply(c.msg, c.pool);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    // The miner skips a sender's later transactions on these two, by their kind.
    EXPECT_EQ(r.error().is(ErrorKind::NonceTooHigh), c.error == kErrNonceTooHigh) << c.name;
    EXPECT_EQ(r.error().is(ErrorKind::GasLimitReached), c.error == kErrGasLimitReached) << c.name;
    EXPECT_EQ(ch.st.intermediateRoot(true), before) << c.name;
  }
  Chain ch;
  ASSERT_TRUE(ch.apply(transfer(0)));
  auto low = ch.apply(transfer(0));
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message, kErrNonceTooLow);
}

TEST(StateTransition, TransferPaysGasToTheCoinbase) {
  Chain ch;
  auto r = ch.apply(transfer(0, 50000, 7));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->failed());
  EXPECT_EQ(r->usedGas, 21000u);
  EXPECT_EQ(ch.st.getBalance(kTarget), uint256(7));
  EXPECT_EQ(ch.st.getBalance(kCoinbase), uint256(210000));
  EXPECT_EQ(ch.st.getBalance(kSender), uint256(1'000'000'000 - 7 - 210000));
  EXPECT_EQ(ch.st.getNonce(kSender), 1u);
}

TEST(StateTransition, CreationAndRefundCap) {
  Chain ch;
  // Runtime: clear slot 0 (refund 15000) and stop.
  Code runtime = Code().sstore(0, 0).op(vm::OP_STOP);
  Message m = transfer(0, 200000, 0);
  m.to.reset();
  m.data = Code::deployer(runtime).bytes();
  auto created = ch.apply(m);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(created->contractAddress);
  EXPECT_EQ(*created->contractAddress, CreateAddress(kSender, 0));
  EXPECT_EQ(ch.st.getCode(*created->contractAddress), runtime.bytes());
  EXPECT_EQ(ch.st.getNonce(kSender), 1u);

  const Address c = *created->contractAddress;
  ch.st.setState(c, 0, 1);
  ch.st.intermediateRoot(true);
  Message call = transfer(1, 100000, 0);
  call.to = c;
  auto r = ch.apply(call);
  ASSERT_TRUE(r);
  // 21000 + 3 + 3 + 5000 used, refund 15000 capped at half of it.
  const uint64_t used = 21000 + 6 + 5000;
  EXPECT_EQ(r->usedGas, used - used / 2);
}

TEST(ReadOnlyCall, ReturnsOutputOrRevertDataAndKeepsNothing) {
  // Returns 42 and stores a value that must not persist.
  Chain ch(Code().sstore(1, 1).mstore(0, 42).ret(0, 32));
  CallEnv env;
  env.block = ch.ctx;
  CallArgs args;
  args.to = kTarget;
  auto r = doCall(ch.st, env, args);
  ASSERT_TRUE(r) << r.error().message;
  auto out = callOutput(*r);
  ASSERT_TRUE(out);
  EXPECT_EQ(uint256::load32(out->data()), uint256(42));
  EXPECT_TRUE(ch.st.getState(kTarget, 1).isZero());

  // Error("boom") revert data.
  Bytes revertData = *fromHex(
      "08c379a0"
      "0000000000000000000000000000000000000000000000000000000000000020"
      "0000000000000000000000000000000000000000000000000000000000000004"
      "626f6f6d00000000000000000000000000000000000000000000000000000000");
  Code reverting;
  for (size_t i = 0; i < revertData.size(); i += 32) {
    Bytes chunk(32, 0);
    std::copy_n(revertData.begin() + ptrdiff_t(i), std::min<size_t>(32, revertData.size() - i), chunk.begin());
    reverting.mstore(i, uint256::load32(chunk.data()));
  }
  reverting.revert(0, revertData.size());
  Chain rc(reverting);
  env.block = rc.ctx;
  auto rr = doCall(rc.st, env, args);
  ASSERT_TRUE(rr);
  auto err = callOutput(*rr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "execution reverted");
  EXPECT_EQ(err.error().code, -32000);
  EXPECT_EQ(err.error().data, revertData);
  EXPECT_EQ(revertReason(err.error().data), "boom");
  EXPECT_FALSE(revertReason(Bytes{1, 2, 3}));

  // Without a gas amount a call gets the cap, not an unbounded amount.
  Chain gc(Code().op(vm::OP_GAS).retTop());
  CallEnv capped;
  capped.block = gc.ctx;
  auto g = doCall(gc.st, capped, args);
  ASSERT_TRUE(g);
  uint256 left = uint256::load32(g->returnData.data());
  EXPECT_LT(left, uint256(capped.gasCap - 21000));
  EXPECT_GT(left, uint256(capped.gasCap - 21100));
}

TEST(EstimateGas, FindsTheLeastGasThatSucceeds) {
  CallEnv env;
  {
    Chain ch;
    env.block = ch.ctx;
    CallArgs args;
    args.from = kSender;
    args.to = addr(9);
    args.value = 1;
    EXPECT_EQ(*estimateGas(ch.st, env, args), 21000u);
  }
  {
    // Succeeds only with at least 30000 gas left when it starts: GAS < 30000 -> revert.
    Chain ch(Code()
                                .push(30000)
                                .op(vm::OP_GAS)
                                .op(vm::OP_LT)  // gas < 30000
                                .push(11)
                                .op(vm::OP_JUMPI)
                                .op(vm::OP_STOP)
                                .raw(Bytes{0, 0})
                                .op(vm::OP_JUMPDEST)
                                .revert(0, 0));
    env.block = ch.ctx;
    CallArgs args;
    args.to = kTarget;
    auto g = estimateGas(ch.st, env, args);
    ASSERT_TRUE(g) << g.error().message;
    // 21000 intrinsic + 3 (PUSH) + 2 (GAS) leaves exactly 30000 when GAS runs.
    EXPECT_EQ(*g, 21000u + 3 + 2 + 30000);
    args.gas = *g - 1;
    EXPECT_TRUE(doCall(ch.st, env, args)->failed());
  }
  {
    Chain ch(Code().revert(0, 0));
    env.block = ch.ctx;
    CallArgs args;
    args.to = kTarget;
    auto g = estimateGas(ch.st, env, args);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, "execution reverted");
  }
  {
    Chain ch(Code().op(vm::OP_INVALID));
    env.block = ch.ctx;
    env.gasCap = 100000;
    CallArgs args;
    args.to = kTarget;
    auto g = estimateGas(ch.st, env, args);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, "gas required exceeds allowance (100000)");
  }
}

// A paying sender that cannot buy the gas of any transaction is told so, as its send would be; without a
// price the same call estimates as usual.
TEST(EstimateGas, AnEmptyPayingAccountHasInsufficientFunds) {
  Chain ch;
  CallEnv env;
  env.block = ch.ctx;
  CallArgs args;
  args.from = addr(0x77);  // no balance
  args.to = addr(9);
  args.gasPrice = 1;
  auto g = estimateGas(ch.st, env, args);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "insufficient funds for gas * price + value");
  args.gasPrice = 0;
  EXPECT_EQ(*estimateGas(ch.st, env, args), 21000u);
}

// A read-only call stops when the abort of the unit it runs in is raised (by its time limit), wherever it is: in
// a loop, nested in a call whose caller then reverts or carries on (the abort is the answer, never what the caller
// made of it). Outside any unit nothing stops a call.
TEST(ReadOnlyCall, StopsWhenAborted) {
  Chain ch(*fromHex("5b600056"));  // the target loops: JUMPDEST PUSH1 0 JUMP
  CallEnv env;
  env.block = ch.ctx;
  env.gasCap = 0;  // no cap: the loop below would run for hours
  env.block.gasLimit = uint64_t(INT64_MAX);  // nor would an estimate's trials end sooner
  auto callingTarget = [](bool reverts) {
    Code c;
    c.push(0).push(0).push(0).push(0).push(0).push(kTarget).op(vm::OP_GAS).op(vm::OP_CALL).op(vm::OP_POP);
    if (reverts) c.revert(0, 0);
    else c.mstore(0, 42).ret(0, 32);
    return c.bytes();
  };
  const struct {
    const char* name;
    Bytes creation;
  } loops[] = {
      {"a loop", *fromHex("5b600056")},
      {"a loop nested in a call, its caller then reverting", callingTarget(true)},
      {"a loop nested in a call, its caller carrying on", callingTarget(false)},
  };
  for (const auto& c : loops) {
    CallArgs loop;
    loop.from = kSender;
    loop.data = c.creation;
    for (bool estimate : {false, true}) {
      auto unit = std::make_shared<eth::CallGuard>();
      eth::UnitScope scope(unit);
      std::jthread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unit->abort();
      });
      const Error err = [&] {
        if (estimate) {
          auto g = estimateGas(ch.st, env, loop);
          return g ? Error("an estimate of " + std::to_string(*g)) : g.error();
        }
        auto r = doCall(ch.st, env, loop);
        return r ? Error("a result of status " + std::to_string(int(r->status))) : r.error();
      }();
      EXPECT_EQ(err.message, "execution aborted") << c.name << (estimate ? ", estimated" : "");
      EXPECT_TRUE(err.is(ErrorKind::Stopped)) << c.name;
    }
  }

  // blake2f with a million rounds (a million gas), outside any unit, runs to its end.
  CallArgs blake;
  blake.from = kSender;
  blake.to = vm::precompileAddress(9);
  blake.data = Bytes(213);
  blake.data[1] = 0x0f;  // 0x000f4240 rounds
  blake.data[2] = 0x42;
  blake.data[3] = 0x40;
  env.gasCap = 2'000'000;
  auto r = doCall(ch.st, env, blake);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, vm::Status::Success);
}

TEST(Logs, HashOfNoLogs) {
  EXPECT_EQ(logsHash({}).hex(), "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
}

}  // namespace
}  // namespace eth::core
