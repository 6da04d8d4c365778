#include "eth/vm/interpreter.hpp"

// Stack items move as four 64-bit limbs (see instructions.hpp): the vectoriser would pair them into 16-byte
// moves.
#pragma GCC optimize("no-tree-slp-vectorize")

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "eth/vm/instructions.hpp"
#include "eth/vm/memory.hpp"
#include "eth/vm/opcodes.hpp"

namespace eth::vm {

std::string_view statusText(Status s) {
  switch (s) {
    case Status::Success: return "success";
    case Status::Revert: return "execution reverted";
    case Status::OutOfGas: return "out of gas";
    case Status::InvalidInstruction: return "invalid opcode: INVALID";
    case Status::UndefinedInstruction: return "invalid opcode";
    case Status::StackUnderflow: return "stack underflow";
    case Status::StackOverflow: return "stack limit reached 1024";
    case Status::BadJumpDestination: return "invalid jump destination";
    case Status::ReturnDataOutOfBounds: return "return data out of bounds";
    case Status::WriteProtection: return "write protection";
    case Status::CallDepthExceeded: return "max call depth exceeded";
    case Status::InsufficientBalance: return "insufficient balance for transfer";
    case Status::ContractAddressCollision: return "contract address collision";
    case Status::CodeSizeExceeded: return "max code size exceeded";
    case Status::PrecompileFailure: return "precompiled contract failed";
    case Status::NonceOverflow: return "nonce uint64 overflow";
    case Status::Aborted: return "execution aborted";
  }
  return "unknown";
}

namespace {

// Instructions after which a new block begins: they end the frame or branch, or they need the exact gas
// left (GAS reads it, SSTORE compares it with the stipend, calls and creates pass a share of it on).
constexpr bool endsBlock(uint8_t op) {
  switch (op) {
    case OP_STOP: case OP_JUMP: case OP_JUMPI: case OP_RETURN: case OP_REVERT: case OP_INVALID:
    case OP_SELFDESTRUCT: case OP_GAS: case OP_SSTORE: case OP_CALL: case OP_CALLCODE: case OP_DELEGATECALL:
    case OP_STATICCALL: case OP_CREATE: case OP_CREATE2:
      return true;
    default:
      return false;
  }
}
// Instructions that begin a block: jump targets, and the two that can fail for a reason other than gas
// in the middle of a block (a block charged ahead must not turn such a failure into "out of gas").
constexpr bool beginsBlock(uint8_t op) {
  return op == OP_JUMPDEST || op == OP_RETURNDATACOPY || (op >= OP_LOG0 && op <= OP_LOG4);
}

}  // namespace

std::shared_ptr<const CodeAnalysis> analyze(BytesView code) {
  auto a = std::make_shared<CodeAnalysis>();
  const size_t n = code.size();
  a->codeSize = n;
  a->padded.resize(n + 33);
  if (n) std::memcpy(a->padded.data(), code.data(), n);
  a->jumpdests.assign(n / 64 + 1, 0);
  a->blockOf.assign(n + 1, 0);
  const OpTable& tbl = opTable(kBlockRules);

  // The open block, relative to its entry height: static gas, the height it needs, the highest it reaches.
  bool open = false;
  uint64_t gas = 0;
  int height = 0, need = 0, peak = 0;
  auto close = [&] {
    if (!open) return;
    open = false;
    BlockInfo& b = a->blocks.back();
    const int top = kStackLimit - peak;
    if (gas > UINT32_MAX || need > top) {
      b.stackMin = int16_t(kStackLimit + 1);  // no entry height works: the block runs checked
      return;
    }
    b.gas = uint32_t(gas);
    b.stackMin = int16_t(need);
    b.stackSpan = int16_t(top - need);
  };
  auto begin = [&](size_t pos) {
    close();
    a->blockOf[pos] = uint32_t(a->blocks.size());
    a->blocks.emplace_back();
    open = true;
    gas = 0;
    height = need = peak = 0;
  };

  size_t i = 0;
  while (i < n) {
    const uint8_t op = code[i];
    if (!open || beginsBlock(op)) {
      begin(i);
      if (beginsBlock(op)) a->blockOf[i] |= CodeAnalysis::kSelfCharged;
      if (op == OP_JUMPDEST) a->blockOf[i] |= CodeAnalysis::kJumpdest;
    }
    if (op == OP_JUMPDEST) a->jumpdests[i / 64] |= uint64_t(1) << (i % 64);
    const OpInfo& info = tbl[op];
    if (!info.defined) {  // the frame ends here
      close();
      ++i;
      continue;
    }
    const StackEffect e = kStackEffects[op];
    gas += uint64_t(info.gas);
    need = std::max(need, e.in - height);
    peak = std::max(peak, height + std::max(0, e.out - e.in));
    // Heights far outside the stack's range make the block unusable anyway; keep the counters bounded.
    height = std::clamp(height + e.out - e.in, -2 * kStackLimit, 2 * kStackLimit);
    if (endsBlock(op)) close();
    i += (op >= OP_PUSH1 && op <= OP_PUSH32) ? size_t(op - OP_PUSH1) + 2 : 1;
  }
  // Running off the end meets the STOP of the padding; an instruction that ended a block on the last byte
  // continues there, in a block of its own.
  if (!open && i == n) begin(n);
  close();
  return a;
}

namespace {

// Stacks are 32 KiB each; one per call depth, kept per thread and reused so frames allocate nothing.
uint256* stackForDepth(int depth) {
  thread_local std::vector<std::unique_ptr<uint256[]>> pool;
  if (size_t(depth) >= pool.size()) pool.resize(size_t(depth) + 1);
  auto& s = pool[size_t(depth)];
  if (!s) s.reset(new uint256[kStackLimit]);
  return s.get();
}

// How a frame is run: Fast charges the static gas and checks the stack once per block (kBlockRules
// only); Checked does both before every instruction; Traced is Checked reporting each step.
enum class Mode { Fast, Checked, Traced };

// The registers of a frame, saved when a run stops or hands over to another mode.
struct Regs {
  const uint8_t* ip;
  uint256* sp;
  int64_t gas;
};

// Runs the frame from r.ip until it ends and returns its status; or, in Fast mode, returns nullopt when a
// block's check fails: r then holds the block's start, and the Checked mode continues from there.
template <Mode kMode>
std::optional<Status> run(instr::Frame& f, Regs& r, const uint256* const stackBase, Tracer* tracer) {
  using namespace instr;
  const uint8_t* const codeBegin = f.code.padded.data();
  const uint32_t* const blockOf = f.code.blockOf.data();
  const BlockInfo* const blocks = f.code.blocks.data();
  const size_t codeSize = f.code.codeSize;
  const OpTable& tbl = opTable(f.rules);
  const uint8_t* ip = r.ip;
  uint256* sp = r.sp;
  int64_t gas = r.gas;
  Status status = Status::Success;

  // Handlers in list order; the checked modes reach them through the rule set's table (label 0: no
  // instruction), the fast mode through a table indexed by the byte itself.
#define ETH_VM_X(name, code, in, out, g, since) &&L_##name,
  static void* const kLabels[] = {&&L_UNDEFINED, ETH_VM_OPCODES(ETH_VM_X)};
#undef ETH_VM_X
  static const std::array<void*, 256> kDirect = [] {
    std::array<void*, 256> t{};
    for (int b = 0; b < 256; ++b) t[size_t(b)] = kLabels[opTable(kBlockRules)[size_t(b)].label];
    return t;
  }();

#define DISPATCH()                                                                                    \
  do {                                                                                                \
    if constexpr (kMode == Mode::Fast) {                                                              \
      goto* kDirect[*ip];                                                                             \
    } else {                                                                                          \
      const uint8_t op_ = *ip;                                                                        \
      if constexpr (kMode == Mode::Traced) {                                                          \
        tracer->onStep(Step{uint64_t(ip - codeBegin), op_, gas, f.msg.depth,                          \
                            std::span<const uint256>(stackBase, size_t(sp - stackBase)),              \
                            BytesView(f.mem.data(), f.mem.size())});                                  \
      }                                                                                               \
      const OpInfo& info = tbl[op_];                                                                  \
      const int h = int(sp - stackBase);                                                              \
      if (__builtin_expect(h < info.minStack || h > info.maxStack, 0)) goto stack_error;              \
      gas -= info.gas;                                                                                \
      if (__builtin_expect(gas < 0, 0)) goto out_of_gas;                                              \
      goto* kLabels[info.label];                                                                      \
    }                                                                                                 \
  } while (0)
#define NEXT(n)  \
  do {           \
    ip += (n);   \
    DISPATCH();  \
  } while (0)
  // Charges the block starting at ip and checks its stack bounds (Fast mode; the others check each step).
#define CHARGE_BLOCK(index)                                                                           \
  do {                                                                                                \
    const BlockInfo& blk_ = blocks[index];                                                            \
    const int64_t g_ = gas - int64_t(blk_.gas);                                                       \
    const uint32_t h_ = uint32_t(int(sp - stackBase) - blk_.stackMin);                                \
    if (__builtin_expect((g_ < 0) | (h_ > uint32_t(blk_.stackSpan)), 0)) goto hand_over;              \
    gas = g_;                                                                                         \
  } while (0)
  // In the handlers of instructions that begin a block wherever they are reached from.
#define BEGIN_BLOCK()                                                                                 \
  do {                                                                                                \
    if constexpr (kMode == Mode::Fast) CHARGE_BLOCK(blockOf[ip - codeBegin] & CodeAnalysis::kBlockMask);     \
  } while (0)
  // Continues with the next instruction, which begins a block (charged here unless it charges itself).
#define NEXT_BLOCK(n)                                                                                 \
  do {                                                                                                \
    ip += (n);                                                                                        \
    if constexpr (kMode == Mode::Fast) {                                                              \
      const uint32_t b_ = blockOf[ip - codeBegin];                                                    \
      if (__builtin_expect(!(b_ & CodeAnalysis::kSelfCharged), 1)) CHARGE_BLOCK(b_);                 \
    }                                                                                                 \
    DISPATCH();                                                                                       \
  } while (0)
#define FAIL(s)   \
  do {            \
    status = (s); \
    goto done;    \
  } while (0)
#define CHECK(ok)                        \
  do {                                   \
    if (__builtin_expect(!(ok), 0)) goto out_of_gas; \
  } while (0)
  // An instruction of the world, out of line: takes and gives back the gas, or fails.
#define WORLD(call)                                    \
  do {                                                 \
    const GasLeft res_ = (call);                       \
    gas = res_.gas;                                    \
    if (res_.status != Status::Success) FAIL(res_.status); \
  } while (0)
  // Where a time limit or an abort request is polled: backward jumps and calls bound the work between two such
  // points. No lock is held there. It is the unit's one poll (eth::unitAborted), inlined: the unit's turn is
  // waited for when asked, then its abort read.
  const std::atomic<bool>& aborted = f.host.abortFlag();
  const std::atomic<bool>& turn = eth::turnAsked();
#define POLL_STOP()                                                                                            \
  do {                                                                                                         \
    if (__builtin_expect(aborted.load(std::memory_order_relaxed) | turn.load(std::memory_order_relaxed), 0)) { \
      if (turn.load(std::memory_order_relaxed)) eth::awaitTurn();                                              \
      if (aborted.load(std::memory_order_relaxed)) FAIL(Status::Aborted);                                      \
    }                                                                                                          \
  } while (0)

  // A frame begins a block (Checked mode resumes wherever Fast mode stopped).
  NEXT_BLOCK(0);

L_STOP:
  FAIL(Status::Success);
L_ADD:
  add(sp), sp -= 1;
  NEXT(1);
L_MUL:
  mul(sp), sp -= 1;
  NEXT(1);
L_SUB:
  sub(sp), sp -= 1;
  NEXT(1);
L_DIV:
  div(sp), sp -= 1;
  NEXT(1);
L_SDIV:
  sdiv(sp), sp -= 1;
  NEXT(1);
L_MOD:
  mod(sp), sp -= 1;
  NEXT(1);
L_SMOD:
  smod(sp), sp -= 1;
  NEXT(1);
L_ADDMOD:
  addmod(sp), sp -= 2;
  NEXT(1);
L_MULMOD:
  mulmod(sp), sp -= 2;
  NEXT(1);
L_EXP:
  CHECK(exp(sp, gas, f.costs));
  sp -= 1;
  NEXT(1);
L_SIGNEXTEND:
  signextend(sp), sp -= 1;
  NEXT(1);
L_LT:
  lt(sp), sp -= 1;
  NEXT(1);
L_GT:
  gt(sp), sp -= 1;
  NEXT(1);
L_SLT:
  slt(sp), sp -= 1;
  NEXT(1);
L_SGT:
  sgt(sp), sp -= 1;
  NEXT(1);
L_EQ:
  eq(sp), sp -= 1;
  NEXT(1);
L_ISZERO:
  iszero(sp);
  NEXT(1);
L_AND:
  and_(sp), sp -= 1;
  NEXT(1);
L_OR:
  or_(sp), sp -= 1;
  NEXT(1);
L_XOR:
  xor_(sp), sp -= 1;
  NEXT(1);
L_NOT:
  not_(sp);
  NEXT(1);
L_BYTE:
  byte(sp), sp -= 1;
  NEXT(1);
L_SHL:
  shl(sp), sp -= 1;
  NEXT(1);
L_SHR:
  shr(sp), sp -= 1;
  NEXT(1);
L_SAR:
  sar(sp), sp -= 1;
  NEXT(1);
L_SHA3:
  CHECK(sha3(sp, f.mem, gas, f.costs));
  sp -= 1;
  NEXT(1);
L_ADDRESS:
  put(sp, fromAddress(f.msg.recipient)), ++sp;
  NEXT(1);
L_BALANCE:
  put(sp - 1, f.host.getBalance(toAddress(sp[-1])));
  NEXT(1);
L_ORIGIN:
  put(sp, fromAddress(f.host.txContext().origin)), ++sp;
  NEXT(1);
L_CALLER:
  put(sp, fromAddress(f.msg.sender)), ++sp;
  NEXT(1);
L_CALLVALUE:
  put(sp, f.msg.value), ++sp;
  NEXT(1);
L_CALLDATALOAD:
  calldataload(sp, f.msg.input);
  NEXT(1);
L_CALLDATASIZE:
  put(sp, uint256(f.msg.input.size())), ++sp;
  NEXT(1);
L_CALLDATACOPY: {
  const Status s = copy(sp, f.mem, gas, f.costs, f.msg.input, false);
  if (s != Status::Success) FAIL(s);
  sp -= 3;
  NEXT(1);
}
L_CODESIZE:
  put(sp, uint256(f.code.codeSize)), ++sp;
  NEXT(1);
L_CODECOPY: {
  const Status s = copy(sp, f.mem, gas, f.costs, BytesView(codeBegin, f.code.codeSize), false);
  if (s != Status::Success) FAIL(s);
  sp -= 3;
  NEXT(1);
}
L_GASPRICE:
  put(sp, f.host.txContext().gasPrice), ++sp;
  NEXT(1);
L_EXTCODESIZE:
  put(sp - 1, uint256(f.host.getCodeSize(toAddress(sp[-1]))));
  NEXT(1);
L_EXTCODECOPY:
  gas = extcodecopy(sp, f, gas);
  if (gas < 0) goto out_of_gas;
  sp -= 4;
  NEXT(1);
L_RETURNDATASIZE:
  put(sp, uint256(f.returnData.size())), ++sp;
  NEXT(1);
L_RETURNDATACOPY: {
  BEGIN_BLOCK();
  const Status s = copy(sp, f.mem, gas, f.costs, f.returnData, true);
  if (s != Status::Success) FAIL(s);
  sp -= 3;
  NEXT(1);
}
L_EXTCODEHASH:
  put(sp - 1, fromHash(f.host.getCodeHash(toAddress(sp[-1]))));
  NEXT(1);
L_BLOCKHASH:
  blockhash(sp, f);
  NEXT(1);
L_COINBASE:
  put(sp, fromAddress(f.host.txContext().coinbase)), ++sp;
  NEXT(1);
L_TIMESTAMP:
  put(sp, uint256(f.host.txContext().timestamp)), ++sp;
  NEXT(1);
L_NUMBER:
  put(sp, uint256(f.host.txContext().number)), ++sp;
  NEXT(1);
L_DIFFICULTY:
  put(sp, f.host.txContext().difficulty), ++sp;
  NEXT(1);
L_GASLIMIT:
  put(sp, uint256(f.host.txContext().gasLimit)), ++sp;
  NEXT(1);
L_CHAINID:
  put(sp, f.host.txContext().chainId), ++sp;
  NEXT(1);
L_SELFBALANCE:
  put(sp, f.host.getBalance(f.msg.recipient)), ++sp;
  NEXT(1);
L_POP:
  sp -= 1;
  NEXT(1);
L_MLOAD:
  CHECK(mload(sp, f.mem, gas));
  NEXT(1);
L_MSTORE:
  CHECK(mstore(sp, f.mem, gas));
  sp -= 2;
  NEXT(1);
L_MSTORE8:
  CHECK(mstore8(sp, f.mem, gas));
  sp -= 2;
  NEXT(1);
L_SLOAD:
  put(sp - 1, f.host.getStorage(f.msg.recipient, sp[-1]));
  NEXT(1);
L_SSTORE:
  WORLD(sstore(sp, f, gas));
  sp -= 2;
  NEXT_BLOCK(1);
  // Jumps to the destination on the stack (popping n items). In Fast mode the jump charges the JUMPDEST's
  // block itself and goes on after it: a JUMPDEST does nothing else.
#define JUMP_TO(n)                                                                                    \
  do {                                                                                                \
    const uint256& dest = sp[-1];                                                                     \
    if constexpr (kMode == Mode::Fast) {                                                              \
      if (!dest.fitsU64() || dest.w[0] >= codeSize) FAIL(Status::BadJumpDestination);                 \
      const uint32_t b = blockOf[dest.w[0]];                                                          \
      if (!(b & CodeAnalysis::kJumpdest)) FAIL(Status::BadJumpDestination);                           \
      POLL_STOP();                                                                                    \
      ip = codeBegin + dest.w[0];                                                                     \
      sp -= (n);                                                                                      \
      CHARGE_BLOCK(b & CodeAnalysis::kBlockMask);                                                     \
      NEXT(1);                                                                                        \
    } else {                                                                                          \
      if (!dest.fitsU64() || !f.code.isJumpdest(dest.w[0])) FAIL(Status::BadJumpDestination);         \
      POLL_STOP();                                                                                    \
      ip = codeBegin + dest.w[0];                                                                     \
      sp -= (n);                                                                                      \
      DISPATCH();                                                                                     \
    }                                                                                                 \
  } while (0)
L_JUMP:
  JUMP_TO(1);
L_JUMPI:
  if (!sp[-2].isZero()) JUMP_TO(2);
  sp -= 2;
  NEXT_BLOCK(1);
L_PC:
  put(sp, uint256(uint64_t(ip - codeBegin))), ++sp;
  NEXT(1);
L_MSIZE:
  put(sp, uint256(f.mem.size())), ++sp;
  NEXT(1);
L_GAS:
  put(sp, uint256(uint64_t(gas))), ++sp;
  NEXT_BLOCK(1);
L_JUMPDEST:
  BEGIN_BLOCK();
  NEXT(1);

#define ETH_VM_PUSH(n)             \
  L_PUSH##n:                       \
  push<n>(sp, ip + 1), sp += 1;    \
  NEXT(n + 1);
  ETH_VM_PUSH(1) ETH_VM_PUSH(2) ETH_VM_PUSH(3) ETH_VM_PUSH(4) ETH_VM_PUSH(5) ETH_VM_PUSH(6) ETH_VM_PUSH(7)
  ETH_VM_PUSH(8) ETH_VM_PUSH(9) ETH_VM_PUSH(10) ETH_VM_PUSH(11) ETH_VM_PUSH(12) ETH_VM_PUSH(13)
  ETH_VM_PUSH(14) ETH_VM_PUSH(15) ETH_VM_PUSH(16) ETH_VM_PUSH(17) ETH_VM_PUSH(18) ETH_VM_PUSH(19)
  ETH_VM_PUSH(20) ETH_VM_PUSH(21) ETH_VM_PUSH(22) ETH_VM_PUSH(23) ETH_VM_PUSH(24) ETH_VM_PUSH(25)
  ETH_VM_PUSH(26) ETH_VM_PUSH(27) ETH_VM_PUSH(28) ETH_VM_PUSH(29) ETH_VM_PUSH(30) ETH_VM_PUSH(31)
  ETH_VM_PUSH(32)
#undef ETH_VM_PUSH

#define ETH_VM_DUP(n)   \
  L_DUP##n:             \
  dup<n>(sp), sp += 1;  \
  NEXT(1);
  ETH_VM_DUP(1) ETH_VM_DUP(2) ETH_VM_DUP(3) ETH_VM_DUP(4) ETH_VM_DUP(5) ETH_VM_DUP(6) ETH_VM_DUP(7)
  ETH_VM_DUP(8) ETH_VM_DUP(9) ETH_VM_DUP(10) ETH_VM_DUP(11) ETH_VM_DUP(12) ETH_VM_DUP(13) ETH_VM_DUP(14)
  ETH_VM_DUP(15) ETH_VM_DUP(16)
#undef ETH_VM_DUP

#define ETH_VM_SWAP(n) \
  L_SWAP##n:           \
  swap<n>(sp);         \
  NEXT(1);
  ETH_VM_SWAP(1) ETH_VM_SWAP(2) ETH_VM_SWAP(3) ETH_VM_SWAP(4) ETH_VM_SWAP(5) ETH_VM_SWAP(6) ETH_VM_SWAP(7)
  ETH_VM_SWAP(8) ETH_VM_SWAP(9) ETH_VM_SWAP(10) ETH_VM_SWAP(11) ETH_VM_SWAP(12) ETH_VM_SWAP(13)
  ETH_VM_SWAP(14) ETH_VM_SWAP(15) ETH_VM_SWAP(16)
#undef ETH_VM_SWAP

#define ETH_VM_LOG(n)                  \
  L_LOG##n:                            \
  BEGIN_BLOCK();                       \
  WORLD(log(sp, f, gas, n));           \
  sp -= 2 + n;                         \
  NEXT(1);
  ETH_VM_LOG(0) ETH_VM_LOG(1) ETH_VM_LOG(2) ETH_VM_LOG(3) ETH_VM_LOG(4)
#undef ETH_VM_LOG

L_CREATE:
  WORLD(create(sp, f, gas, false));
  sp -= 2;
  NEXT_BLOCK(1);
L_CREATE2:
  WORLD(create(sp, f, gas, true));
  sp -= 3;
  NEXT_BLOCK(1);
  // The call family: n inputs, one output.
#define ETH_VM_CALL(name, n)            \
  L_##name:                             \
  POLL_STOP();                          \
  WORLD(call(sp, f, gas, OP_##name));   \
  sp -= (n) - 1;                        \
  NEXT_BLOCK(1);
  ETH_VM_CALL(CALL, 7) ETH_VM_CALL(CALLCODE, 7) ETH_VM_CALL(DELEGATECALL, 6) ETH_VM_CALL(STATICCALL, 6)
#undef ETH_VM_CALL
L_RETURN:
  CHECK(ret(sp, f, gas));
  FAIL(Status::Success);
L_REVERT:
  CHECK(ret(sp, f, gas));
  FAIL(Status::Revert);
L_INVALID:
  FAIL(Status::InvalidInstruction);
L_SELFDESTRUCT:
  WORLD(selfdestruct(sp, f, gas));
  FAIL(Status::Success);
L_UNDEFINED:
  FAIL(Status::UndefinedInstruction);

hand_over:
  __attribute__((unused));  // Fast mode only
  if constexpr (kMode == Mode::Fast) {
    r = Regs{ip, sp, gas};
    return std::nullopt;
  }
stack_error:
  __attribute__((unused));  // the checked modes only
  {
    const OpInfo& info = tbl[*ip];
    if (!info.defined) FAIL(Status::UndefinedInstruction);
    FAIL(int(sp - stackBase) < info.minStack ? Status::StackUnderflow : Status::StackOverflow);
  }
out_of_gas:
  status = Status::OutOfGas;
done:
  r = Regs{ip, sp, gas};
  return status;
#undef DISPATCH
#undef NEXT
#undef CHARGE_BLOCK
#undef BEGIN_BLOCK
#undef NEXT_BLOCK
#undef FAIL
#undef CHECK
#undef WORLD
#undef POLL_STOP
#undef JUMP_TO
}

}  // namespace

ExecResult execute(Host& host, Rules rules, const Message& msg, const CodeAnalysis& code, Tracer* tracer) {
  Memory& mem = memoryForDepth(msg.depth);
  struct Release {
    Memory& m;
    ~Release() { m.clear(); }
  } release{mem};
  instr::Frame f{host, rules, gasCosts(rules), msg, code, mem, {}, {}};
  uint256* const stack = stackForDepth(msg.depth);
  Regs r{code.padded.data(), stack, msg.gas};
  std::optional<Status> status;
  if (tracer) {
    status = run<Mode::Traced>(f, r, stack, tracer);
  } else {
    if (rules == kBlockRules) status = run<Mode::Fast>(f, r, stack, nullptr);
    if (!status) status = run<Mode::Checked>(f, r, stack, nullptr);
  }
  ExecResult res;
  res.status = *status;
  if (res.status == Status::Success || res.status == Status::Revert) {
    res.gasLeft = r.gas;
    res.output = std::move(f.output);
  }
  if (tracer) tracer->onEnd(res, msg.depth);
  return res;
}

}  // namespace eth::vm
