#include "eth/vm/interpreter.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "eth/common/keccak.hpp"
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

std::shared_ptr<const CodeAnalysis> analyze(BytesView code) {
  auto a = std::make_shared<CodeAnalysis>();
  a->codeSize = code.size();
  a->padded.resize(code.size() + 33);
  if (!code.empty()) std::memcpy(a->padded.data(), code.data(), code.size());
  a->jumpdests.assign(code.size() / 64 + 1, 0);
  for (size_t i = 0; i < code.size(); ++i) {
    uint8_t op = code[i];
    if (op == OP_JUMPDEST)
      a->jumpdests[i / 64] |= uint64_t(1) << (i % 64);
    else if (op >= OP_PUSH1 && op <= OP_PUSH32)
      i += op - OP_PUSH1 + 1;
  }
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

// Memory above this many bytes is refused as out of gas: its cost (2^45 gas at 4 GiB) is beyond any block.
constexpr uint64_t kMaxMemory = 0xffffffffULL;

inline Address toAddress(const uint256& v) {
  Address a;
  auto b = v.toBytes32();
  std::memcpy(a.data(), b.data() + 12, 20);
  return a;
}
inline uint256 fromAddress(const Address& a) { return uint256::fromBigEndian(a.data(), 20); }
inline uint256 fromHash(const Hash& h) { return uint256::load32(h.data()); }

inline int64_t wordsOf(uint64_t n) { return int64_t((n + 31) / 32); }

}  // namespace

namespace {

template <bool kTraced>
ExecResult run(Host& host, Rules rules, const Message& msg, const CodeAnalysis& code, Tracer* tracer) {
  const OpTable& tbl = opTable(rules);
  uint256* const stackBase = stackForDepth(msg.depth);
  uint256* sp = stackBase;  // one past the top item
  const uint8_t* const codeP = code.padded.data();
  size_t pc = 0;
  int64_t gas = msg.gas;
  Bytes mem;
  int64_t memWords = 0;
  Bytes returnData;
  ExecResult res;
  Status status = Status::Success;
  uint8_t op = 0;
  const std::atomic<bool>& aborted = host.abortFlag();  // checked where code can loop: at taken jumps

  // Handlers in list order; the rule set's table maps each byte to its handler (0: no instruction).
#define ETH_VM_X(name, code, in, out, g, since) &&L_##name,
  static void* const kLabels[] = {&&L_UNDEFINED, ETH_VM_OPCODES(ETH_VM_X)};
#undef ETH_VM_X

  // Grows memory to cover [0, end); false when the gas does not suffice.
  auto growTo = [&](uint64_t end) -> bool {
    int64_t words = wordsOf(end);
    if (words <= memWords) return true;
    gas -= memoryCost(uint64_t(words)) - memoryCost(uint64_t(memWords));
    if (gas < 0) return false;
    memWords = words;
    mem.resize(size_t(words) * 32);
    return true;
  };
  // Checks a memory region given on the stack and expands memory over it. A zero size touches nothing.
  auto region = [&](const uint256& off, const uint256& len, uint64_t& o, uint64_t& n) -> bool {
    if (len.isZero()) {
      o = n = 0;
      return true;
    }
    if (!off.fitsU64() || !len.fitsU64() || off.w[0] > kMaxMemory || len.w[0] > kMaxMemory) return false;
    o = off.w[0];
    n = len.w[0];
    return growTo(o + n);
  };
  // Copies src[srcOff..srcOff+n) into memory at dst, zero-filling what lies beyond src.
  auto copyToMem = [&](uint64_t dst, BytesView src, const uint256& srcOff, uint64_t n) {
    if (n == 0) return;
    size_t start = srcOff.fitsU64() && srcOff.w[0] < src.size() ? size_t(srcOff.w[0]) : src.size();
    size_t avail = std::min<size_t>(src.size() - start, n);
    if (avail) std::memcpy(mem.data() + dst, src.data() + start, avail);
    if (avail < n) std::memset(mem.data() + dst + avail, 0, n - avail);
  };
  auto chargeCopy = [&](uint64_t n) -> bool {
    gas -= 3 * wordsOf(n);
    return gas >= 0;
  };

#define DISPATCH()                                                                      \
  do {                                                                                  \
    op = codeP[pc];                                                                     \
    if constexpr (kTraced) {                                                            \
      tracer->onStep(Step{pc, op, gas, msg.depth,                                       \
                          std::span<const uint256>(stackBase, size_t(sp - stackBase)), mem}); \
    }                                                                                   \
    const OpInfo& info = tbl[op];                                                       \
    const int h = int(sp - stackBase);                                                  \
    if (__builtin_expect(h < info.minStack || h > info.maxStack, 0)) goto stack_error; \
    gas -= info.gas;                                                                    \
    if (__builtin_expect(gas < 0, 0)) goto out_of_gas;                                  \
    goto* kLabels[info.label];                                                          \
  } while (0)
#define NEXT() \
  do {         \
    ++pc;      \
    DISPATCH(); \
  } while (0)
#define FAIL(s)   \
  do {            \
    status = (s); \
    goto done;    \
  } while (0)
#define OOG() FAIL(Status::OutOfGas)
#define BINOP(expr)          \
  do {                       \
    const uint256& a = sp[-1]; \
    const uint256& b = sp[-2]; \
    sp[-2] = (expr);         \
    --sp;                    \
  } while (0)

  DISPATCH();

L_STOP:
  FAIL(Status::Success);
L_ADD:
  BINOP(a + b);
  NEXT();
L_MUL:
  BINOP(a * b);
  NEXT();
L_SUB:
  BINOP(a - b);
  NEXT();
L_DIV:
  BINOP(a / b);
  NEXT();
L_SDIV:
  BINOP(sdiv(a, b));
  NEXT();
L_MOD:
  BINOP(a % b);
  NEXT();
L_SMOD:
  BINOP(smod(a, b));
  NEXT();
L_ADDMOD:
  sp[-3] = addmod(sp[-1], sp[-2], sp[-3]);
  sp -= 2;
  NEXT();
L_MULMOD:
  sp[-3] = mulmod(sp[-1], sp[-2], sp[-3]);
  sp -= 2;
  NEXT();
L_EXP: {
  const uint256& e = sp[-2];
  gas -= int64_t(e.byteLength()) * (rules >= Rules::SpuriousDragon ? 50 : 10);
  if (gas < 0) OOG();
  BINOP(exp(a, b));
  NEXT();
}
L_SIGNEXTEND:
  BINOP(signextend(a, b));
  NEXT();
L_LT:
  BINOP(uint256(a < b ? 1 : 0));
  NEXT();
L_GT:
  BINOP(uint256(a > b ? 1 : 0));
  NEXT();
L_SLT:
  BINOP(uint256(slt(a, b) ? 1 : 0));
  NEXT();
L_SGT:
  BINOP(uint256(sgt(a, b) ? 1 : 0));
  NEXT();
L_EQ:
  BINOP(uint256(a == b ? 1 : 0));
  NEXT();
L_ISZERO:
  sp[-1] = uint256(sp[-1].isZero() ? 1 : 0);
  NEXT();
L_AND:
  BINOP(a & b);
  NEXT();
L_OR:
  BINOP(a | b);
  NEXT();
L_XOR:
  BINOP(a ^ b);
  NEXT();
L_NOT:
  sp[-1] = ~sp[-1];
  NEXT();
L_BYTE:
  BINOP(uint256(a.fitsU64() && a.w[0] < 32 ? b.byteAt(unsigned(a.w[0])) : 0));
  NEXT();
L_SHL:
  BINOP(a.fitsU64() && a.w[0] < 256 ? b << unsigned(a.w[0]) : uint256());
  NEXT();
L_SHR:
  BINOP(a.fitsU64() && a.w[0] < 256 ? b >> unsigned(a.w[0]) : uint256());
  NEXT();
L_SAR:
  BINOP(sar(b, a.fitsU64() && a.w[0] < 256 ? unsigned(a.w[0]) : 256u));
  NEXT();
L_SHA3: {
  uint64_t o, n;
  if (!region(sp[-1], sp[-2], o, n)) OOG();
  gas -= 6 * wordsOf(n);
  if (gas < 0) OOG();
  static const Hash32 kEmptyHash = keccak256(std::string_view(""));
  Hash32 h = n == 0 ? kEmptyHash : keccak256(BytesView(mem.data() + o, n));
  sp[-2] = uint256::load32(h.data());
  --sp;
  NEXT();
}
L_ADDRESS:
  *sp++ = fromAddress(msg.recipient);
  NEXT();
L_BALANCE:
  sp[-1] = host.getBalance(toAddress(sp[-1]));
  NEXT();
L_ORIGIN:
  *sp++ = fromAddress(host.txContext().origin);
  NEXT();
L_CALLER:
  *sp++ = fromAddress(msg.sender);
  NEXT();
L_CALLVALUE:
  *sp++ = msg.value;
  NEXT();
L_CALLDATALOAD: {
  uint8_t word[32] = {};
  const uint256& off = sp[-1];
  if (off.fitsU64() && off.w[0] < msg.input.size()) {
    size_t start = size_t(off.w[0]);
    std::memcpy(word, msg.input.data() + start, std::min<size_t>(32, msg.input.size() - start));
  }
  sp[-1] = uint256::load32(word);
  NEXT();
}
L_CALLDATASIZE:
  *sp++ = uint256(msg.input.size());
  NEXT();
L_CALLDATACOPY:
L_CODECOPY:
L_RETURNDATACOPY: {
  uint256 memOff = sp[-1], srcOff = sp[-2], len = sp[-3];
  sp -= 3;
  if (op == OP_RETURNDATACOPY) {
    // Reading past the end of the return data is an error, not zero-filled.
    uint256 end = srcOff + len;
    if (end < srcOff || end > uint256(returnData.size())) FAIL(Status::ReturnDataOutOfBounds);
  }
  uint64_t o, n;
  if (!region(memOff, len, o, n) || !chargeCopy(n)) OOG();
  BytesView src = op == OP_CALLDATACOPY ? msg.input
                  : op == OP_CODECOPY   ? BytesView(codeP, code.codeSize)
                                        : BytesView(returnData);
  copyToMem(o, src, srcOff, n);
  NEXT();
}
L_CODESIZE:
  *sp++ = uint256(code.codeSize);
  NEXT();
L_GASPRICE:
  *sp++ = host.txContext().gasPrice;
  NEXT();
L_EXTCODESIZE:
  sp[-1] = uint256(host.getCodeSize(toAddress(sp[-1])));
  NEXT();
L_EXTCODECOPY: {
  Address a = toAddress(sp[-1]);
  uint256 memOff = sp[-2], srcOff = sp[-3], len = sp[-4];
  sp -= 4;
  uint64_t o, n;
  if (!region(memOff, len, o, n) || !chargeCopy(n)) OOG();
  if (n) {
    size_t got = 0;
    if (srcOff.fitsU64() && srcOff.w[0] <= SIZE_MAX)
      got = host.copyCode(a, size_t(srcOff.w[0]), std::span<uint8_t>(mem.data() + o, n));
    if (got < n) std::memset(mem.data() + o + got, 0, n - got);
  }
  NEXT();
}
L_RETURNDATASIZE:
  *sp++ = uint256(returnData.size());
  NEXT();
L_EXTCODEHASH:
  sp[-1] = fromHash(host.getCodeHash(toAddress(sp[-1])));
  NEXT();
L_BLOCKHASH: {
  const uint256& n = sp[-1];
  uint64_t current = host.txContext().number;
  uint256 r;
  if (n.fitsU64() && n.w[0] < current && current - n.w[0] <= 256) r = fromHash(host.getBlockHash(n.w[0]));
  sp[-1] = r;
  NEXT();
}
L_COINBASE:
  *sp++ = fromAddress(host.txContext().coinbase);
  NEXT();
L_TIMESTAMP:
  *sp++ = uint256(host.txContext().timestamp);
  NEXT();
L_NUMBER:
  *sp++ = uint256(host.txContext().number);
  NEXT();
L_DIFFICULTY:
  *sp++ = host.txContext().difficulty;
  NEXT();
L_GASLIMIT:
  *sp++ = uint256(host.txContext().gasLimit);
  NEXT();
L_CHAINID:
  *sp++ = host.txContext().chainId;
  NEXT();
L_SELFBALANCE:
  *sp++ = host.getBalance(msg.recipient);
  NEXT();
L_POP:
  --sp;
  NEXT();
L_MLOAD: {
  const uint256& off = sp[-1];
  if (!off.fitsU64() || off.w[0] > kMaxMemory || !growTo(off.w[0] + 32)) OOG();
  sp[-1] = uint256::load32(mem.data() + off.w[0]);
  NEXT();
}
L_MSTORE: {
  const uint256& off = sp[-1];
  if (!off.fitsU64() || off.w[0] > kMaxMemory || !growTo(off.w[0] + 32)) OOG();
  sp[-2].store32(mem.data() + off.w[0]);
  sp -= 2;
  NEXT();
}
L_MSTORE8: {
  const uint256& off = sp[-1];
  if (!off.fitsU64() || off.w[0] > kMaxMemory || !growTo(off.w[0] + 1)) OOG();
  mem[off.w[0]] = uint8_t(sp[-2].w[0]);
  sp -= 2;
  NEXT();
}
L_SLOAD:
  sp[-1] = host.getStorage(msg.recipient, sp[-1]);
  NEXT();
L_SSTORE: {
  if (msg.isStatic) FAIL(Status::WriteProtection);
  // Under net metering a frame left with no more than the call stipend may not store.
  if (rules >= Rules::Istanbul && gas <= 2300) OOG();
  const uint256 key = sp[-1], value = sp[-2];
  sp -= 2;
  const bool netMetering = rules == Rules::Constantinople || rules >= Rules::Istanbul;
  int64_t cost;
  int64_t refund = 0;
  if (!netMetering) {
    uint256 current = host.getStorage(msg.recipient, key);
    if (current.isZero() && !value.isZero()) {
      cost = 20000;
    } else {
      cost = 5000;
      if (!current.isZero() && value.isZero()) refund = 15000;
    }
  } else {
    const int64_t sloadGas = rules >= Rules::Istanbul ? 800 : 200;
    StorageSlot s = host.getStorageSlot(msg.recipient, key);
    if (s.current == value) {
      cost = sloadGas;
    } else if (s.original == s.current) {
      if (s.original.isZero()) {
        cost = 20000;
      } else {
        cost = 5000;
        if (value.isZero()) refund = 15000;
      }
    } else {
      cost = sloadGas;
      if (!s.original.isZero()) {
        if (s.current.isZero()) refund -= 15000;
        if (value.isZero()) refund += 15000;
      }
      if (s.original == value) refund += s.original.isZero() ? 20000 - sloadGas : 5000 - sloadGas;
    }
  }
  gas -= cost;
  if (gas < 0) OOG();
  if (refund) host.addRefund(refund);
  host.setStorage(msg.recipient, key, value);
  NEXT();
}
L_JUMP: {
  const uint256& dest = sp[-1];
  if (!dest.fitsU64() || !code.isJumpdest(dest.w[0])) FAIL(Status::BadJumpDestination);
  if (__builtin_expect(aborted.load(std::memory_order_relaxed), 0)) FAIL(Status::Aborted);
  pc = size_t(dest.w[0]);
  --sp;
  DISPATCH();
}
L_JUMPI: {
  const uint256& dest = sp[-1];
  if (!sp[-2].isZero()) {
    if (!dest.fitsU64() || !code.isJumpdest(dest.w[0])) FAIL(Status::BadJumpDestination);
    if (__builtin_expect(aborted.load(std::memory_order_relaxed), 0)) FAIL(Status::Aborted);
    pc = size_t(dest.w[0]);
    sp -= 2;
    DISPATCH();
  }
  sp -= 2;
  NEXT();
}
L_PC:
  *sp++ = uint256(pc);
  NEXT();
L_MSIZE:
  *sp++ = uint256(uint64_t(memWords) * 32);
  NEXT();
L_GAS:
  *sp++ = uint256(uint64_t(gas));
  NEXT();
L_JUMPDEST:
  NEXT();
L_PUSH1:
  *sp++ = uint256(codeP[pc + 1]);
  pc += 2;
  DISPATCH();
L_PUSH2: L_PUSH3: L_PUSH4: L_PUSH5: L_PUSH6: L_PUSH7: L_PUSH8: {
  const unsigned n = op - OP_PUSH1 + 1;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | codeP[pc + 1 + i];
  *sp++ = uint256(v);
  pc += n + 1;
  DISPATCH();
}
L_PUSH9: L_PUSH10: L_PUSH11: L_PUSH12: L_PUSH13: L_PUSH14: L_PUSH15: L_PUSH16: L_PUSH17: L_PUSH18:
L_PUSH19: L_PUSH20: L_PUSH21: L_PUSH22: L_PUSH23: L_PUSH24: L_PUSH25: L_PUSH26: L_PUSH27: L_PUSH28:
L_PUSH29: L_PUSH30: L_PUSH31: L_PUSH32: {
  const unsigned n = op - OP_PUSH1 + 1;
  uint8_t word[32] = {};
  std::memcpy(word + 32 - n, codeP + pc + 1, n);
  *sp++ = uint256::load32(word);
  pc += n + 1;
  DISPATCH();
}
L_DUP1: L_DUP2: L_DUP3: L_DUP4: L_DUP5: L_DUP6: L_DUP7: L_DUP8: L_DUP9: L_DUP10: L_DUP11: L_DUP12:
L_DUP13: L_DUP14: L_DUP15: L_DUP16: {
  const int n = op - OP_DUP1 + 1;
  *sp = sp[-n];
  ++sp;
  NEXT();
}
L_SWAP1: L_SWAP2: L_SWAP3: L_SWAP4: L_SWAP5: L_SWAP6: L_SWAP7: L_SWAP8: L_SWAP9: L_SWAP10: L_SWAP11:
L_SWAP12: L_SWAP13: L_SWAP14: L_SWAP15: L_SWAP16: {
  const int n = op - OP_SWAP1 + 1;
  std::swap(sp[-1], sp[-1 - n]);
  NEXT();
}
L_LOG0: L_LOG1: L_LOG2: L_LOG3: L_LOG4: {
  if (msg.isStatic) FAIL(Status::WriteProtection);
  const unsigned nTopics = op - OP_LOG0;
  uint64_t o, n;
  if (!region(sp[-1], sp[-2], o, n)) OOG();
  gas -= int64_t(n) * 8;
  if (gas < 0) OOG();
  uint256 topics[4];
  for (unsigned i = 0; i < nTopics; ++i) topics[i] = sp[-3 - int(i)];
  sp -= 2 + nTopics;
  host.emitLog(msg.recipient, topics, nTopics, BytesView(mem.data() + o, n));
  NEXT();
}
L_CREATE:
L_CREATE2: {
  if (msg.isStatic) FAIL(Status::WriteProtection);
  const bool two = op == OP_CREATE2;
  uint256 value = sp[-1], off = sp[-2], len = sp[-3], salt = two ? sp[-4] : uint256();
  sp -= two ? 4 : 3;
  uint64_t o, n;
  if (!region(off, len, o, n)) OOG();
  if (two) {
    gas -= 6 * wordsOf(n);  // hashing the init code for the address
    if (gas < 0) OOG();
  }
  int64_t callGas = gas;
  if (rules >= Rules::TangerineWhistle) callGas -= callGas / 64;
  gas -= callGas;
  Message m;
  m.kind = two ? CallKind::Create2 : CallKind::Create;
  m.depth = msg.depth + 1;
  m.gas = callGas;
  m.sender = msg.recipient;
  m.value = value;
  m.input = BytesView(mem.data() + o, n);
  m.salt = salt;
  {
    // Objects with destructors live in an inner block: the dispatch jump would leave them undestroyed.
    ExecResult r = host.call(m);
    gas += r.gasLeft;
    *sp++ = r.status == Status::Success ? fromAddress(r.createAddress) : uint256();
    if (r.status == Status::Revert)
      returnData = std::move(r.output);
    else
      returnData.clear();
  }
  NEXT();
}
L_CALL:
L_CALLCODE:
L_DELEGATECALL:
L_STATICCALL: {
  const bool hasValue = op == OP_CALL || op == OP_CALLCODE;
  uint256 reqGas = sp[-1];
  Address to = toAddress(sp[-2]);
  uint256 value = hasValue ? sp[-3] : uint256();
  int a = hasValue ? 4 : 3;
  uint256 inOff = sp[-a], inLen = sp[-a - 1], outOff = sp[-a - 2], outLen = sp[-a - 3];
  sp -= hasValue ? 7 : 6;
  if (op == OP_CALL && msg.isStatic && !value.isZero()) FAIL(Status::WriteProtection);
  uint64_t io, in, oo, on;
  if (!region(inOff, inLen, io, in) || !region(outOff, outLen, oo, on)) OOG();
  int64_t extra = 0;
  if (!value.isZero()) extra += 9000;
  if (op == OP_CALL) {
    if (rules >= Rules::SpuriousDragon) {
      if (!value.isZero() && host.accountEmpty(to)) extra += 25000;
    } else if (!host.accountExists(to)) {
      extra += 25000;
    }
  }
  gas -= extra;
  if (gas < 0) OOG();
  int64_t callGas;
  if (rules >= Rules::TangerineWhistle) {
    int64_t cap = gas - gas / 64;
    callGas = (!reqGas.fitsU64() || reqGas.w[0] > uint64_t(cap)) ? cap : int64_t(reqGas.w[0]);
  } else {
    if (!reqGas.fitsU64() || reqGas.w[0] > uint64_t(gas)) OOG();
    callGas = int64_t(reqGas.w[0]);
  }
  gas -= callGas;
  if (gas < 0) OOG();
  if (!value.isZero()) callGas += 2300;  // the stipend, free to the caller
  Message m;
  m.depth = msg.depth + 1;
  m.gas = callGas;
  m.input = BytesView(mem.data() + io, in);
  m.codeAddress = to;
  switch (op) {
    case OP_CALL:
      m.kind = CallKind::Call;
      m.isStatic = msg.isStatic;
      m.recipient = to;
      m.sender = msg.recipient;
      m.value = value;
      break;
    case OP_CALLCODE:
      m.kind = CallKind::CallCode;
      m.isStatic = msg.isStatic;
      m.recipient = msg.recipient;
      m.sender = msg.recipient;
      m.value = value;
      break;
    case OP_DELEGATECALL:
      m.kind = CallKind::DelegateCall;
      m.isStatic = msg.isStatic;
      m.recipient = msg.recipient;
      m.sender = msg.sender;
      m.value = msg.value;
      break;
    default:
      m.kind = CallKind::StaticCall;
      m.isStatic = true;
      m.recipient = to;
      m.sender = msg.recipient;
      break;
  }
  {
    ExecResult r = host.call(m);  // in an inner block, as for creates
    gas += r.gasLeft;
    if (on) {
      size_t k = std::min<size_t>(on, r.output.size());
      if (k) std::memcpy(mem.data() + oo, r.output.data(), k);
    }
    *sp++ = uint256(r.status == Status::Success ? 1 : 0);
    returnData = std::move(r.output);
  }
  NEXT();
}
L_RETURN:
L_REVERT: {
  uint64_t o, n;
  if (!region(sp[-1], sp[-2], o, n)) OOG();
  res.output.assign(mem.begin() + ptrdiff_t(o), mem.begin() + ptrdiff_t(o + n));
  FAIL(op == OP_RETURN ? Status::Success : Status::Revert);
}
L_INVALID:
  FAIL(Status::InvalidInstruction);
L_SELFDESTRUCT: {
  if (msg.isStatic) FAIL(Status::WriteProtection);
  Address beneficiary = toAddress(sp[-1]);
  --sp;
  if (rules >= Rules::SpuriousDragon) {
    if (host.accountEmpty(beneficiary) && !host.getBalance(msg.recipient).isZero()) gas -= 25000;
  } else if (rules >= Rules::TangerineWhistle) {
    if (!host.accountExists(beneficiary)) gas -= 25000;
  }
  if (gas < 0) OOG();
  if (host.selfdestruct(msg.recipient, beneficiary)) host.addRefund(24000);
  FAIL(Status::Success);
}
L_UNDEFINED:
  FAIL(Status::UndefinedInstruction);

stack_error: {
  const OpInfo& info = tbl[op];
  if (!info.defined) FAIL(Status::UndefinedInstruction);
  FAIL(int(sp - stackBase) < info.minStack ? Status::StackUnderflow : Status::StackOverflow);
}
out_of_gas:
  status = Status::OutOfGas;

done:
  res.status = status;
  if (status == Status::Success || status == Status::Revert) {
    res.gasLeft = gas;
  } else {
    res.gasLeft = 0;
    res.output.clear();
  }
  return res;
#undef DISPATCH
#undef NEXT
#undef FAIL
#undef OOG
#undef BINOP
}

}  // namespace

ExecResult execute(Host& host, Rules rules, const Message& msg, const CodeAnalysis& code, Tracer* tracer) {
  if (!tracer) return run<false>(host, rules, msg, code, nullptr);
  ExecResult r = run<true>(host, rules, msg, code, tracer);
  tracer->onEnd(r, msg.depth);
  return r;
}

}  // namespace eth::vm
