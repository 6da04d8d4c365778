/*
 * Runs assembled and random bytecode through the interpreter and checks status, gas, output and
 * what is left in the host. Tests build bytes with Code, prepare them with analyze and hand them
 * to execute, mostly through run; nested calls come back through FakeHost::call, which analyzes
 * and executes the target's code on the same host. The host's maps are thus shared by every frame
 * of a run, so a test that needs clean state makes a new FakeHost. The later tests pass a tracer
 * to force instruction-by-instruction execution and compare it with the untraced run.
 */
#include "eth/vm/interpreter.hpp"

#include <gtest/gtest.h>

#include <map>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/vm/bytecode.hpp"
#include "eth/vm/opcodes.hpp"

namespace eth::vm {
namespace {

// A world of plain maps; calls run the callee's code directly (no snapshots, no value transfer).
class FakeHost final : public Host {
 public:
  // Nested calls find their code here by codeAddress. The outermost frame's code is passed to
  // execute directly, so it needs an entry only if the program is to call itself.
  std::map<Address, Bytes> code;
  std::map<std::pair<Address, uint256>, uint256> storage;
  std::vector<Bytes> logs;
  TxContext ctx;
  // Nested frames run under these rules, so the outermost execute must be given the same value, as
  // run does.
  Rules rules = Rules::Istanbul;
  int64_t refund = 0;
  Tracer* tracer = nullptr;  // passed on to nested frames

  bool accountExists(const Address& a) override { return code.contains(a); }
  bool accountEmpty(const Address& a) override { return !code.contains(a); }
  uint256 getBalance(const Address&) override { return 0; }
  // Asking contains first keeps a size query from inserting an empty entry, which accountExists
  // would then report as an account.
  size_t getCodeSize(const Address& a) override { return code.contains(a) ? code[a].size() : 0; }
  Hash getCodeHash(const Address&) override { return Hash(); }
  size_t copyCode(const Address& a, size_t offset, std::span<uint8_t> out) override {
    const Bytes& c = code[a];
    // This test must precede the subtraction below, which would wrap around for an offset beyond
    // the end. The return value is the number of bytes copied; the rest of out is left as it was.
    if (offset >= c.size()) return 0;
    size_t n = std::min(out.size(), c.size() - offset);
    std::copy_n(c.begin() + ptrdiff_t(offset), n, out.begin());
    return n;
  }
  // Reading an absent slot inserts it with value 0, so the map records slots that were read as
  // well as written. Comparisons of whole maps and checks for an empty map therefore cover reads
  // too.
  uint256 getStorage(const Address& a, const uint256& k) override { return storage[{a, k}]; }
  // The first field stays 0 whatever has been written; only the second follows the map. Storage
  // gas and refunds are thus worked out as if every slot had been zero when the transaction began.
  StorageSlot getStorageSlot(const Address& a, const uint256& k) override { return {0, storage[{a, k}]}; }
  void setStorage(const Address& a, const uint256& k, const uint256& v) override { storage[{a, k}] = v; }
  void addRefund(int64_t d) override { refund += d; }
  bool selfdestruct(const Address&, const Address&) override { return true; }
  ExecResult call(const Message& m) override {
    // A call beyond the depth limit hands its whole gas back and runs nothing, which also bounds
    // the recursion between this method and execute.
    if (m.depth > 1024) return ExecResult{Status::CallDepthExceeded, m.gas, {}, {}};
    // Creates report success with all their gas and run no init code, so tests reach the
    // instruction itself but no child frame.
    if (m.kind == CallKind::Create || m.kind == CallKind::Create2) return ExecResult{Status::Success, m.gas, {}, {}};
    // An address without code gets an empty entry here, and empty code stops successfully. The
    // returned pointer must live until execute is done, because execute takes the analysis by
    // reference.
    auto a = analyze(code[m.codeAddress]);
    // A frame that does not succeed leaves nothing behind, as under a journaled state.
    auto savedStorage = storage;
    auto savedLogs = logs;
    // The refund is one running total over all frames, so a failed frame must put back the value
    // from before it started, not zero.
    const int64_t savedRefund = refund;
    ExecResult r = execute(*this, rules, m, *a, tracer);
    if (r.status != Status::Success) {
      storage = std::move(savedStorage);
      logs = std::move(savedLogs);
      refund = savedRefund;
    }
    return r;
  }
  Hash getBlockHash(uint64_t n) override { return keccak256(std::to_string(n)); }
  // Only the data is kept, so comparing logs checks their number, order and data but not their
  // address or topics.
  void emitLog(const Address&, const uint256*, size_t n, BytesView data) override {
    logs.emplace_back(data.begin(), data.end());
    (void)n;
  }
  const TxContext& txContext() override { return ctx; }
};

// Starts the outermost frame with execute rather than FakeHost::call, so writes of a failing
// program stay in h. The default gas of 1'000'000 is also the figure from which the table test
// below computes gas used.
ExecResult run(FakeHost& h, BytesView code, int64_t gas = 1'000'000, BytesView input = {}, bool isStatic = false) {
  Message m;
  m.gas = gas;
  m.input = input;
  m.isStatic = isStatic;
  m.recipient[19] = 0xaa;
  auto a = analyze(code);
  return execute(h, h.rules, m, *a);
}

// Output of any length other than 32 bytes turns into 9999, a value no case expects, so a wrong
// length shows up as a wrong result instead of an out-of-bounds read.
uint256 word(const ExecResult& r) { return r.output.size() == 32 ? uint256::load32(r.output.data()) : uint256(9999); }

TEST(Interpreter, ProgramsEndWithTheRightStatusOutputAndGas) {
  const uint256 big = uint256(1) << 64;
  struct Case {
    const char* name;
    Code code;
    Status status;
    // Cases that halt exceptionally expect the full 1'000'000, since such a halt consumes
    // everything; a revert does not.
    int64_t gasUsed;  // -1: not checked
    std::optional<uint256> result;
  };
  // Some numbers worked out: MSTORE at 32000 touches bytes up to 32031, which is 1001 words, so
  // expansion costs 3003 + 1957 = 4960. The exponent 0x100 has two bytes, hence 50 * 2, and the
  // closing 15 is the cost of retTop. Jumping to 4 in the push data case lands on a 0x5b that
  // belongs to the PUSH2 at offset 3. Shifting max - 15, which is -16 when signed, right by 2
  // gives -4, or max - 3.
  Case cases[] = {
      {"empty code stops", Code(), Status::Success, 0, std::nullopt},
      {"add and return", Code().push(2).push(3).op(OP_ADD).retTop(), Status::Success, 3 + 3 + 3 + 3 + 3 + 3 + 3 + 3, 5},
      {"exp charges per exponent byte", Code().push(uint256(0x100)).push(1).op(OP_EXP).retTop(), Status::Success,
       3 + 3 + 10 + 50 * 2 + 15, 1},
      {"memory expansion 3w + w^2/512", Code().push(1).push(32 * 1000).op(OP_MSTORE), Status::Success,
       3 + 3 + 3 + (3 * 1001 + 1001 * 1001 / 512), std::nullopt},
      {"sha3 of nothing", Code().push(0).push(0).op(OP_SHA3).retTop(), Status::Success, -1,
       uint256::load32(keccak256(std::string_view("")).data())},
      {"jump to a JUMPDEST", Code().push(4).op(OP_JUMP).op(OP_INVALID).op(OP_JUMPDEST).push(7).retTop(), Status::Success,
       -1, 7},
      {"jump into push data", Code().push(4).op(OP_JUMP).push(uint256(0x5b5b)).op(OP_STOP), Status::BadJumpDestination,
       1'000'000, std::nullopt},
      {"jump beyond the code", Code().push(big).op(OP_JUMP), Status::BadJumpDestination, 1'000'000, std::nullopt},
      {"jumpi not taken ignores a bad target", Code().push(0).push(99).op(OP_JUMPI).push(1).retTop(), Status::Success,
       -1, 1},
      {"undefined byte", Code().raw(Bytes{0x0c}), Status::UndefinedInstruction, 1'000'000, std::nullopt},
      {"designated invalid", Code().op(OP_INVALID), Status::InvalidInstruction, 1'000'000, std::nullopt},
      {"stack underflow", Code().op(OP_ADD), Status::StackUnderflow, 1'000'000, std::nullopt},
      {"revert keeps gas and data", Code().mstore(0, 42).revert(0, 32), Status::Revert, -1, 42},
      {"returndatacopy past the end", Code().push(1).push(0).push(0).op(OP_RETURNDATACOPY), Status::ReturnDataOutOfBounds,
       1'000'000, std::nullopt},
      {"mstore at 2^64 runs out of gas", Code().push(1).push(big).op(OP_MSTORE), Status::OutOfGas, 1'000'000, std::nullopt},
      {"mstore at 2^31 runs out of gas", Code().push(1).push(uint256(1) << 31).op(OP_MSTORE), Status::OutOfGas, 1'000'000,
       std::nullopt},
      {"huge copy size runs out of gas", Code().push(uint256::max()).push(0).push(0).op(OP_CALLDATACOPY), Status::OutOfGas,
       1'000'000, std::nullopt},
      {"zero-size copy at a huge offset is free", Code().push(0).push(uint256::max()).push(uint256::max()).op(OP_CODECOPY),
       Status::Success, 9 + 3, std::nullopt},
      {"push past the end reads zeros", Code().raw(Bytes{OP_PUSH2, 0x01}), Status::Success, 3, std::nullopt},
      {"calldataload past the end", Code().push(40).op(OP_CALLDATALOAD).retTop(), Status::Success, -1, 0},
      {"sar of a negative value", Code().push(uint256::max() - 15).push(2).op(OP_SAR).retTop(), Status::Success, -1,
       uint256::max() - 3},
      {"blockhash of the last block", Code().push(299).op(OP_BLOCKHASH).retTop(), Status::Success, -1,
       uint256::load32(keccak256("299").data())},
      {"blockhash 256 blocks back", Code().push(44).op(OP_BLOCKHASH).retTop(), Status::Success, -1,
       uint256::load32(keccak256("44").data())},
      {"blockhash of the current block", Code().push(300).op(OP_BLOCKHASH).retTop(), Status::Success, -1, 0},
      {"blockhash 257 blocks back", Code().push(43).op(OP_BLOCKHASH).retTop(), Status::Success, -1, 0},
      {"chainid", Code().op(OP_CHAINID).retTop(), Status::Success, -1, 5},
  };
  for (auto& c : cases) {
    FakeHost h;
    // With block 300 current, BLOCKHASH answers for 44 to 299; the cases probe both ends of that
    // range and the first number outside each.
    h.ctx.number = 300;
    h.ctx.chainId = 5;
    auto r = run(h, c.code);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << statusText(r.status);
    if (c.gasUsed >= 0) EXPECT_EQ(1'000'000 - r.gasLeft, c.gasUsed) << c.name;
    if (c.result) EXPECT_EQ(word(r), *c.result) << c.name << " got " << word(r).toHex();
  }
}

// Addresses go onto the stack as 160-bit numbers and come back off it whole.
TEST(Interpreter, AddressesOnTheStack) {
  FakeHost h;
  Address self, caller, callee;
  // Bytes differ within each address and between the three, so a lost, shifted or reversed byte
  // changes the number compared below.
  for (int i = 0; i < 20; ++i) {
    self[i] = uint8_t(0x10 + i);
    caller[i] = uint8_t(0xf0 - i);
    callee[i] = uint8_t(0x80 + 3 * i);
  }
  h.code[callee] = Code().push(77).retTop().bytes();
  Message m;
  m.gas = 100000;
  m.recipient = self;
  m.sender = caller;
  auto word = [](const Address& a) { return uint256::fromBigEndian(a.data(), 20); };
  // Uses the message above instead of run, because run sets its own recipient and leaves the
  // sender at its default.
  auto runTop = [&](const Code& c) {
    auto a = analyze(c);
    auto r = execute(h, h.rules, m, *a);
    return r.output.size() == 32 ? uint256::load32(r.output.data()) : uint256(9999);
  };
  EXPECT_EQ(runTop(Code().op(OP_ADDRESS).retTop()), word(self));
  EXPECT_EQ(runTop(Code().op(OP_CALLER).retTop()), word(caller));
  // The callee's address from the stack selects its code: it returns 77 into memory 0.
  EXPECT_EQ(runTop(Code().push(32).push(0).push(0).push(0).push(callee).push(50000).op(OP_STATICCALL)
                       .push(0).op(OP_MLOAD).retTop()),
            77);
}

TEST(Interpreter, StackLimitAndRuleSets) {
  FakeHost h;
  Code fill;
  // Fills the stack exactly to its limit of 1024 for 3072 gas, far below the default, so the
  // variants below can fail only on the stack and not on gas.
  for (int i = 0; i < 1024; ++i) fill.push(1);
  EXPECT_EQ(run(h, fill).status, Status::Success);
  Code over = fill;
  over.push(1);
  EXPECT_EQ(run(h, over).status, Status::StackOverflow);
  Code dup = fill;
  dup.op(OP_DUP1);
  EXPECT_EQ(run(h, dup).status, Status::StackOverflow);
  Code swap = fill;
  swap.op(OP_SWAP16);  // swapping needs no room
  EXPECT_EQ(run(h, swap).status, Status::Success);

  // Instructions exist only from their rule set on.
  struct R { Rules rules; Opcode op; bool defined; };
  // CHAINID and REVERT are checked on both sides of the rule set that introduced them; SHL is
  // checked just before its introduction and CREATE2 at it.
  for (auto [rules, op, defined] : {R{Rules::Petersburg, OP_CHAINID, false}, R{Rules::Istanbul, OP_CHAINID, true},
                                    R{Rules::SpuriousDragon, OP_REVERT, false}, R{Rules::Byzantium, OP_REVERT, true},
                                    R{Rules::Byzantium, OP_SHL, false}, R{Rules::Constantinople, OP_CREATE2, true}}) {
    EXPECT_EQ(opTable(rules)[op].defined, defined) << opName(op) << " " << rulesName(rules);
  }
  EXPECT_EQ(opTable(Rules::Homestead)[OP_SLOAD].gas, 50);
  EXPECT_EQ(opTable(Rules::TangerineWhistle)[OP_SLOAD].gas, 200);
  EXPECT_EQ(opTable(Rules::Istanbul)[OP_SLOAD].gas, 800);
  EXPECT_EQ(opTable(Rules::Istanbul)[OP_BALANCE].gas, 700);
  EXPECT_EQ(opTable(Rules::Petersburg)[OP_EXTCODEHASH].gas, 400);
}

TEST(Interpreter, StaticFrameRefusesStateChanges) {
  struct Case { const char* name; Code code; };
  Case cases[] = {
      {"sstore", Code().sstore(0, 1)},
      {"log0", Code().push(0).push(0).op(OP_LOG0)},
      {"create", Code().push(0).push(0).push(0).op(OP_CREATE)},
      {"selfdestruct", Code().push(0).op(OP_SELFDESTRUCT)},
      {"call with value", Code().push(0).push(0).push(0).push(0).push(1).push(0).push(0).op(OP_CALL)},
  };
  // 100000 gas is more than any of these instructions costs, so running out of gas cannot hide the
  // write protection. In the call case the 1 is the value: operands are pushed in reverse, with
  // gas last.
  for (auto& c : cases) {
    FakeHost h;
    EXPECT_EQ(run(h, c.code, 100000, {}, true).status, Status::WriteProtection) << c.name;
    EXPECT_TRUE(h.storage.empty());
  }
  // The same call with value 0 changes no state and is allowed in a static frame. Address zero has
  // no code here, so the callee stops at once.
  FakeHost h;
  EXPECT_EQ(run(h, Code().push(0).push(0).push(0).push(0).push(0).push(0).push(0).op(OP_CALL), 100000, {}, true).status,
            Status::Success);
}

// Every gas amount from zero to what the program needs: below it the program runs out of gas with no gas
// left and changes nothing, from it on it succeeds.
TEST(Interpreter, OutOfGasAtEveryStep) {
  // Mixes fixed costs with those that depend on operands: hashing, storage, copying, exponent
  // bytes and memory growth. CALLDATACOPY writes 64 bytes at 100, taking memory from 1 word to 6.
  Code prog = Code()
                  .mstore(0, 7)
                  .push(32)
                  .push(0)
                  .op(OP_SHA3)
                  .push(1)
                  .op(OP_SSTORE)
                  .push(0)
                  .push(64)
                  .push(0)
                  .push(100)
                  .op(OP_CALLDATACOPY)
                  .push(2)
                  .push(3)
                  .op(OP_EXP)
                  .retTop();
  FakeHost probe;
  auto full = run(probe, prog, 10'000'000);
  ASSERT_EQ(full.status, Status::Success);
  // The program neither reads its remaining gas nor makes calls, so its cost is the same for any
  // sufficient supply and one generous run measures it.
  const int64_t need = 10'000'000 - full.gasLeft;
  for (int64_t g = 0; g <= need + 2; ++g) {
    // A fresh host for each amount is required: once the slot has been written, a second SSTORE of
    // the same value would cost less and need would no longer hold.
    FakeHost h;
    auto r = run(h, prog, g);
    if (g < need) {
      ASSERT_EQ(r.status, Status::OutOfGas) << g;
      ASSERT_EQ(r.gasLeft, 0) << g;
      ASSERT_TRUE(r.output.empty());
    } else {
      ASSERT_EQ(r.status, Status::Success) << g;
      ASSERT_EQ(r.gasLeft, g - need);
      ASSERT_EQ(r.output, full.output);
    }
  }
}

TEST(Interpreter, TracerSeesEveryStepAndChangesNothing) {
  struct Recorder final : Tracer {
    std::vector<std::string> steps;
    std::vector<Status> ends;
    // The stack and memory views end with this call, so the step is turned into text right away.
    void onStep(const Step& s) override {
      std::string top = s.stack.empty() ? "-" : s.stack.back().toHex();
      steps.push_back(std::to_string(s.pc) + " " + std::string(opName(s.op)) + " gas=" + std::to_string(s.gas) +
                      " top=" + top + " mem=" + std::to_string(s.memory.size()));
    }
    void onEnd(const ExecResult& r, int) override { ends.push_back(r.status); }
  } rec;
  Code prog = Code().push(2).push(3).op(OP_ADD).push(0).op(OP_MSTORE).op(OP_STOP);
  FakeHost h;
  Message m;
  m.gas = 100;
  auto a = analyze(prog);
  auto traced = execute(h, Rules::Istanbul, m, *a, &rec);
  auto plain = execute(h, Rules::Istanbul, m, *a);
  EXPECT_EQ(traced.gasLeft, plain.gasLeft);
  // Entries show the state before the instruction. MSTORE starts with 88 gas and empty memory;
  // STOP then sees 82 gas and 32 bytes, as MSTORE paid 3 for itself and 3 for the first word.
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"0 PUSH1 gas=100 top=- mem=0", "2 PUSH1 gas=97 top=2 mem=0",
                                                 "4 ADD gas=94 top=3 mem=0", "5 PUSH1 gas=91 top=5 mem=0",
                                                 "7 MSTORE gas=88 top=0 mem=0", "8 STOP gas=82 top=- mem=32"}));
  EXPECT_EQ(rec.ends, std::vector<Status>{Status::Success});
}

// Random byte strings as code: whatever they do, the frame ends with a status and never crashes.
TEST(Interpreter, MalformedCodeNeverCrashes) {
  uint64_t s = 12345;
  // Advances the generator, then returns its top byte, since the low bits of such a generator
  // repeat in short cycles. The fixed seed makes a failure repeatable.
  auto rnd = [&] { return s = s * 6364136223846793005ULL + 1442695040888963407ULL, uint8_t(s >> 56); };
  for (int i = 0; i < 3000; ++i) {
    Bytes code(size_t(rnd()) % 64);
    for (auto& b : code) b = rnd();
    FakeHost h;
    h.code[Address()] = code;  // calls to address zero run the same bytes
    auto r = run(h, code, 200000);
    ASSERT_TRUE(r.gasLeft >= 0 && r.gasLeft <= 200000);
    if (r.status != Status::Success && r.status != Status::Revert) ASSERT_EQ(r.gasLeft, 0);
  }
}

// How a frame ended and what it left in the host.
struct Outcome {
  Status status;
  int64_t gasLeft;
  Bytes output;
  std::map<std::pair<Address, uint256>, uint256> storage;
  std::vector<Bytes> logs;
  int64_t refund;
  // Compares every field, so a new field takes part in the mode comparison without further work.
  bool operator==(const Outcome&) const = default;
};
// Used by the assertions when two outcomes differ. Storage and logs appear only as counts, so two
// unequal outcomes can print alike.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << statusText(o.status) << ", gas left " << o.gasLeft << ", output " << toHex(o.output) << ", "
            << o.storage.size() << " slots, " << o.logs.size() << " logs, refund " << o.refund;
}

// The fast mode charges a basic block's static gas and checks its stack bounds once, at its start; a
// tracer makes every frame run instruction by instruction. Both must end every program alike: status, gas
// left, output, storage, logs and refunds, with plenty of gas and with every amount around what a program
// needs. The programs are random but shaped to reach the interesting places: jumps that often land on a
// JUMPDEST, loops, memory growth, GAS, SSTORE, LOGs in static calls, RETURNDATACOPY past the end, nested
// calls into the same code, and stacks driven to both limits.
TEST(Interpreter, BlockChargingMatchesStepCharging) {
  struct LastStep final : Tracer {
    int64_t gas = 0;  // before the outermost frame's last instruction
    // Nested frames report to the same tracer, hence the depth test. Each step overwrites the
    // last, leaving the gas before the final instruction of the most recent run.
    void onStep(const Step& s) override {
      if (s.depth == 0) gas = s.gas;
    }
  } stepper;
  uint64_t seed = 99;
  // Gives a number from 0 to n - 1 out of the generator's upper bits; n must not be 0.
  auto rnd = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const Opcode plain[] = {OP_ADD, OP_MUL, OP_SUB, OP_DIV, OP_SDIV, OP_MOD, OP_ADDMOD, OP_MULMOD, OP_EXP, OP_LT,
                          OP_SLT, OP_EQ, OP_ISZERO, OP_AND, OP_NOT, OP_BYTE, OP_SHL, OP_SHR, OP_SAR, OP_SIGNEXTEND,
                          OP_POP, OP_DUP1, OP_DUP2, OP_DUP4, OP_SWAP1, OP_SWAP3, OP_MLOAD, OP_MSTORE, OP_MSTORE8,
                          OP_SHA3, OP_CALLDATALOAD, OP_CALLDATACOPY, OP_CODECOPY, OP_RETURNDATASIZE, OP_MSIZE,
                          OP_PC, OP_ADDRESS, OP_CALLVALUE, OP_SLOAD, OP_BALANCE, OP_EXTCODESIZE};
  // These start or end a basic block or can end the frame. Listing JUMPDEST and JUMPI twice
  // doubles their chance of being drawn.
  const Opcode special[] = {OP_JUMPDEST, OP_JUMPDEST, OP_JUMP, OP_JUMPI, OP_JUMPI, OP_GAS, OP_SSTORE, OP_LOG0,
                            OP_LOG2, OP_RETURNDATACOPY, OP_CALL, OP_STATICCALL, OP_DELEGATECALL, OP_CREATE,
                            OP_STOP, OP_RETURN, OP_REVERT, OP_INVALID, OP_SELFDESTRUCT};
  auto program = [&] {
    Code c;
    const size_t len = 10 + rnd(50);
    for (size_t i = 0; i < len; ++i) {
      // Out of 20, 8 draws push a value, 8 add a plain instruction, 3 a special one, and the last
      // is split between a loop and an undefined byte.
      const uint64_t kind = rnd(20);
      if (kind < 8) {
        // A quarter of the pushes are a single set bit, 1 shifted by 0 to 255, which yields huge
        // offsets and sizes. The others stay below 8 or below 120, small enough to serve as stack
        // operands, memory offsets or jump targets inside the program.
        c.push(rnd(4) == 0 ? uint256(rnd(1) + 1) << unsigned(rnd(256)) : uint256(rnd(rnd(2) ? 8 : 120)));
      } else if (kind < 16) {
        c.op(plain[rnd(std::size(plain))]);
      } else if (kind < 19) {
        c.op(special[rnd(std::size(special))]);
      } else if (rnd(2)) {
        // Must be read before the JUMPDEST is appended, so that it is that instruction's offset.
        // Each round leaves one MSIZE word and costs 14 gas, so 1024 rounds take about 14'300 and
        // the stack overflows well before 300000 gas is gone.
        const uint256 here(c.size());  // a loop that pushes until the stack overflows (or the gas ends)
        c.op(OP_JUMPDEST).op(OP_MSIZE).push(here).op(OP_JUMP);
      } else {
        c.raw(Bytes{uint8_t(0x0c + rnd(3))});  // an undefined byte
      }
    }
    return c;
  };

  auto runWith = [&](const Code& code, int64_t gas, bool isStatic, Tracer* tracer) {
    FakeHost h;
    // Without this, nested frames would run untraced and be charged by block even in the run meant
    // to go step by step.
    h.tracer = tracer;
    h.code[Address()] = code.bytes();  // calls to address zero run the same code
    Message m;
    m.gas = gas;
    m.isStatic = isStatic;
    const Bytes input{1, 2, 3, 4, 5, 6, 7, 8, 9};
    m.input = input;
    auto a = analyze(code);
    ExecResult r = execute(h, h.rules, m, *a, tracer);
    // The outermost frame does not pass through FakeHost::call, so its writes are still in h after
    // a failure. They are left out here, while status, gas and output are still compared.
    if (r.status != Status::Success) return Outcome{r.status, r.gasLeft, r.output, {}, {}, 0};  // undone
    return Outcome{r.status, r.gasLeft, r.output, h.storage, h.logs, h.refund};
  };
  // Counts only the runs with 300000 gas, so the closing check asks that these alone reach each
  // listed status. A status that did not occur reads as 0 there.
  std::map<Status, int> seen;
  for (int p = 0; p < 1000; ++p) {
    const Code code = program();
    const bool isStatic = rnd(5) == 0;
    // The traced run comes first because it also sets stepper.gas, from which reach is computed.
    // That has to happen before the loop over amounts, whose traced runs overwrite it.
    const Outcome full = runWith(code, 300000, isStatic, &stepper);
    ASSERT_EQ(runWith(code, 300000, isStatic, nullptr), full) << "program " << p << ": " << toHex(code.bytes());
    seen[full.status]++;
    // Every amount in a window below the gas needed to reach the last instruction (where a block charged
    // ahead runs out sooner than single instructions do), and a few far below.
    const int64_t reach = 300000 - stepper.gas;
    std::vector<int64_t> amounts = {0, 1, reach / 2, reach / 3};
    // If the last instruction began with 299000 gas left, reach is 1000 and this adds 960 to 1003.
    // For short programs the lower end falls below zero and is skipped in the loop.
    for (int64_t d = -40; d <= 3; ++d) amounts.push_back(reach + d);
    for (int64_t g : amounts) {
      if (g < 0) continue;
      // Only agreement between the modes is required, not a particular status: a program that uses
      // GAS or makes calls may take another path when given less gas.
      ASSERT_EQ(runWith(code, g, isStatic, nullptr), runWith(code, g, isStatic, &stepper))
          << "program " << p << " with gas " << g << ": " << toHex(code.bytes());
    }
  }
  // The programs reached every kind of ending.
  for (Status s : {Status::Success, Status::Revert, Status::OutOfGas, Status::InvalidInstruction,
                   Status::UndefinedInstruction, Status::StackUnderflow, Status::StackOverflow,
                   Status::BadJumpDestination, Status::ReturnDataOutOfBounds, Status::WriteProtection})
    EXPECT_GT(seen[s], 0) << statusText(s);
}

}  // namespace
}  // namespace eth::vm
