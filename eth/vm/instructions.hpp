#pragma once
// The instructions, one handler each, for the interpreter's dispatch loop (interpreter.cpp includes this
// header and nothing else should). A handler sees the stack through sp, one past the top item, and leaves
// its outputs where the loop expects them: the loop moves sp by (outputs - inputs) from the opcode list.
// Handlers that can fail return a Status (Success: go on). Small handlers are forced inline so the stack
// pointer and the gas stay in registers; handlers that talk to the host are out of line.
#include <algorithm>
#include <cstring>

#include "eth/common/uint256.hpp"
#include "eth/common/keccak.hpp"
#include "eth/vm/host.hpp"
#include "eth/vm/interpreter.hpp"
#include "eth/vm/memory.hpp"
#include "eth/vm/opcodes.hpp"

namespace eth::vm::instr {

#define ETH_VM_INLINE [[gnu::always_inline]] inline

// What a frame's handlers share besides the registers (stack pointer, gas, position).
struct Frame {
  Host& host;
  const Rules rules;
  const GasCosts& costs;
  const Message& msg;
  const CodeAnalysis& code;
  Memory& mem;
  Bytes returnData;  // of the last call or create
  Bytes output;      // RETURN or REVERT data
};

// Memory above this many bytes is refused as out of gas: its cost (2^45 gas at 4 GiB) is beyond any block.
inline constexpr uint64_t kMaxMemory = 0xffffffffULL;

ETH_VM_INLINE int64_t wordsOf(uint64_t n) { return int64_t((n + 31) / 32); }

// Stack items are written and read as four 64-bit limbs, never as 16-byte halves: a load must find its
// bytes in one earlier store of at least its size to be served from the store buffer, and values move
// between the integer and vector registers only at a cost.
ETH_VM_INLINE void put(uint256* p, const uint256& v) {
  p->w[0] = v.w[0];
  p->w[1] = v.w[1];
  p->w[2] = v.w[2];
  p->w[3] = v.w[3];
}

inline Address toAddress(const uint256& v) {
  Address a;
  const uint64_t hi = __builtin_bswap64(v.w[2]);
  std::memcpy(a.data(), reinterpret_cast<const uint8_t*>(&hi) + 4, 4);
  const uint64_t mid = __builtin_bswap64(v.w[1]), lo = __builtin_bswap64(v.w[0]);
  std::memcpy(a.data() + 4, &mid, 8);
  std::memcpy(a.data() + 12, &lo, 8);
  return a;
}
inline uint256 fromAddress(const Address& a) {
  uint32_t hi;
  uint64_t mid, lo;
  std::memcpy(&hi, a.data(), 4);
  std::memcpy(&mid, a.data() + 4, 8);
  std::memcpy(&lo, a.data() + 12, 8);
  return {__builtin_bswap64(lo), __builtin_bswap64(mid), __builtin_bswap32(hi), 0};
}
inline uint256 fromHash(const Hash& h) { return uint256::load32(h.data()); }

// Expands memory to cover [0, end) and charges for it; returns the gas left (negative: out of gas, and
// memory unchanged).
ETH_VM_INLINE int64_t expand(Memory& mem, int64_t gas, uint64_t end) {
  const int64_t words = wordsOf(end);
  gas -= memoryCost(uint64_t(words)) - memoryCost(mem.size() / 32);
  if (gas >= 0) mem.grow(uint64_t(words) * 32);
  return gas;
}
// The same out of line, for the instructions that grow memory less often than MLOAD and MSTORE do.
[[gnu::noinline]] inline int64_t expandMemory(Memory& mem, int64_t gas, uint64_t end) { return expand(mem, gas, end); }

// Makes [offset, offset + n) addressable, n > 0 and offset + n <= 2^32 + 2^32.
template <bool kInline = false>
ETH_VM_INLINE bool touch(Memory& mem, int64_t& gas, uint64_t offset, uint64_t n) {
  const uint64_t end = offset + n;
  if (__builtin_expect(end <= mem.size(), 1)) return true;
  gas = kInline ? expand(mem, gas, end) : expandMemory(mem, gas, end);
  return gas >= 0;
}

// A memory region given on the stack as offset and length: false when out of gas (any part of a
// non-empty region beyond 2^32 is). An empty region touches nothing, wherever it points.
ETH_VM_INLINE bool region(Memory& mem, int64_t& gas, const uint256& off, const uint256& len, uint64_t& o,
                          uint64_t& n) {
  if (len.isZero()) {
    o = n = 0;
    return true;
  }
  if (!off.fitsU64() || !len.fitsU64() || off.w[0] > kMaxMemory || len.w[0] > kMaxMemory) return false;
  o = off.w[0];
  n = len.w[0];
  return touch(mem, gas, o, n);
}

// A 32-byte (or 1-byte) access at a stack word: false when out of gas. Memory often grows a word at a time
// under these (arrays being filled), so their growth is inline.
ETH_VM_INLINE bool word(Memory& mem, int64_t& gas, const uint256& off, uint64_t n) {
  if (!off.fitsU64() || off.w[0] > kMaxMemory) return false;
  return touch<true>(mem, gas, off.w[0], n);
}

// ---- arithmetic, comparison and bits (2 inputs: sp[-1] is a, sp[-2] is b; the result replaces b) ----
ETH_VM_INLINE void add(uint256* sp) { put(sp - 2, sp[-1] + sp[-2]); }
ETH_VM_INLINE void mul(uint256* sp) { put(sp - 2, sp[-1] * sp[-2]); }
ETH_VM_INLINE void sub(uint256* sp) { put(sp - 2, sp[-1] - sp[-2]); }
ETH_VM_INLINE void div(uint256* sp) { put(sp - 2, sp[-1] / sp[-2]); }
ETH_VM_INLINE void sdiv(uint256* sp) { put(sp - 2, eth::sdiv(sp[-1], sp[-2])); }
ETH_VM_INLINE void mod(uint256* sp) { put(sp - 2, sp[-1] % sp[-2]); }
ETH_VM_INLINE void smod(uint256* sp) { put(sp - 2, eth::smod(sp[-1], sp[-2])); }
ETH_VM_INLINE void addmod(uint256* sp) { put(sp - 3, eth::addmod(sp[-1], sp[-2], sp[-3])); }
ETH_VM_INLINE void mulmod(uint256* sp) { put(sp - 3, eth::mulmod(sp[-1], sp[-2], sp[-3])); }
ETH_VM_INLINE bool exp(uint256* sp, int64_t& gas, const GasCosts& c) {
  gas -= int64_t(sp[-2].byteLength()) * c.expByte;
  if (gas < 0) return false;
  put(sp - 2, eth::exp(sp[-1], sp[-2]));
  return true;
}
ETH_VM_INLINE void signextend(uint256* sp) { put(sp - 2, eth::signextend(sp[-1], sp[-2])); }
ETH_VM_INLINE void lt(uint256* sp) { put(sp - 2, uint256(sp[-1] < sp[-2])); }
ETH_VM_INLINE void gt(uint256* sp) { put(sp - 2, uint256(sp[-2] < sp[-1])); }
ETH_VM_INLINE void slt(uint256* sp) { put(sp - 2, uint256(eth::slt(sp[-1], sp[-2]))); }
ETH_VM_INLINE void sgt(uint256* sp) { put(sp - 2, uint256(eth::slt(sp[-2], sp[-1]))); }
ETH_VM_INLINE void eq(uint256* sp) { put(sp - 2, uint256(sp[-1] == sp[-2])); }
ETH_VM_INLINE void iszero(uint256* sp) { put(sp - 1, uint256(sp[-1].isZero())); }
ETH_VM_INLINE void and_(uint256* sp) {
  for (int i = 0; i < 4; ++i) sp[-2].w[i] &= sp[-1].w[i];
}
ETH_VM_INLINE void or_(uint256* sp) {
  for (int i = 0; i < 4; ++i) sp[-2].w[i] |= sp[-1].w[i];
}
ETH_VM_INLINE void xor_(uint256* sp) {
  for (int i = 0; i < 4; ++i) sp[-2].w[i] ^= sp[-1].w[i];
}
ETH_VM_INLINE void not_(uint256* sp) {
  for (int i = 0; i < 4; ++i) sp[-1].w[i] = ~sp[-1].w[i];
}
ETH_VM_INLINE void byte(uint256* sp) {
  const uint256& i = sp[-1];
  uint256& x = sp[-2];
  if (__builtin_expect(i.fitsU64() && i.w[0] < 32, 1)) {
    const unsigned pos = 31 - unsigned(i.w[0]);  // from the least significant end
    x = uint256((x.w[pos / 8] >> (8 * (pos % 8))) & 0xff);
  } else {
    x = uint256();
  }
}
// Shift counts below 256 come first; larger ones leave zero (or the sign for SAR).
ETH_VM_INLINE void shl(uint256* sp) {
  const uint256& n = sp[-1];
  uint256& x = sp[-2];
  if (__builtin_expect(n.fitsU64() && n.w[0] < 256, 1))
    x = x << unsigned(n.w[0]);
  else
    x = uint256();
}
ETH_VM_INLINE void shr(uint256* sp) {
  const uint256& n = sp[-1];
  uint256& x = sp[-2];
  if (__builtin_expect(n.fitsU64() && n.w[0] < 256, 1))
    x = uint256::shiftRight(x, unsigned(n.w[0]), 0);
  else
    x = uint256();
}
ETH_VM_INLINE void sar(uint256* sp) {
  const uint256& n = sp[-1];
  uint256& x = sp[-2];
  x = eth::sar(x, n.fitsU64() && n.w[0] < 256 ? unsigned(n.w[0]) : 256u);
}

// ---- stack ----
template <unsigned N>
ETH_VM_INLINE void push(uint256* sp, const uint8_t* data) {
  // The code is padded with 33 zero bytes, so reading a whole word past a PUSH near the end is safe.
  if constexpr (N == 1) {
    put(sp, uint256(data[0]));
  } else if constexpr (N <= 8) {
    uint64_t x;
    std::memcpy(&x, data, 8);
    put(sp, uint256(__builtin_bswap64(x) >> (64 - 8 * N)));
  } else if constexpr (N < 32) {
    put(sp, uint256::shiftRight(uint256::load32(data), 8 * (32 - N), 0));
  } else {
    put(sp, uint256::load32(data));
  }
}
template <unsigned N>
ETH_VM_INLINE void dup(uint256* sp) {
  put(sp, sp[-int(N)]);
}
template <unsigned N>
ETH_VM_INLINE void swap(uint256* sp) {
  for (int i = 0; i < 4; ++i) std::swap(sp[-1].w[i], sp[-1 - int(N)].w[i]);
}

// ---- memory ----
ETH_VM_INLINE bool mload(uint256* sp, Memory& mem, int64_t& gas) {
  if (!word(mem, gas, sp[-1], 32)) return false;
  put(sp - 1, uint256::load32(mem.data() + sp[-1].w[0]));
  return true;
}
ETH_VM_INLINE bool mstore(uint256* sp, Memory& mem, int64_t& gas) {
  if (!word(mem, gas, sp[-1], 32)) return false;
  sp[-2].store32(mem.data() + sp[-1].w[0]);
  return true;
}
ETH_VM_INLINE bool mstore8(uint256* sp, Memory& mem, int64_t& gas) {
  if (!word(mem, gas, sp[-1], 1)) return false;
  mem.data()[sp[-1].w[0]] = uint8_t(sp[-2].w[0]);
  return true;
}

ETH_VM_INLINE bool sha3(uint256* sp, Memory& mem, int64_t& gas, const GasCosts& c) {
  uint64_t o, n;
  if (!region(mem, gas, sp[-1], sp[-2], o, n)) return false;
  gas -= c.sha3Word * wordsOf(n);
  if (gas < 0) return false;
  put(sp - 2, uint256::load32(keccak256(BytesView(mem.data() + o, n)).data()));
  return true;
}

// Copies src[srcOff .. srcOff + n) into memory at dst, zero-filling what lies beyond src.
inline void copyToMemory(Memory& mem, uint64_t dst, BytesView src, const uint256& srcOff, uint64_t n) {
  if (n == 0) return;
  const size_t start = srcOff.fitsU64() && srcOff.w[0] < src.size() ? size_t(srcOff.w[0]) : src.size();
  const size_t avail = std::min<size_t>(src.size() - start, n);
  if (avail) std::memcpy(mem.data() + dst, src.data() + start, avail);
  if (avail < n) std::memset(mem.data() + dst + avail, 0, n - avail);
}

// CALLDATACOPY, CODECOPY and RETURNDATACOPY: memory offset, source offset, length.
ETH_VM_INLINE Status copy(uint256* sp, Memory& mem, int64_t& gas, const GasCosts& c, BytesView src,
                          bool strict) {
  const uint256& srcOff = sp[-2];
  const uint256& len = sp[-3];
  if (strict) {
    // Reading past the end of the return data is an error, not zero-filled.
    const uint256 end = srcOff + len;
    if (end < srcOff || end > uint256(src.size())) return Status::ReturnDataOutOfBounds;
  }
  uint64_t o, n;
  if (!region(mem, gas, sp[-1], len, o, n)) return Status::OutOfGas;
  gas -= c.copyWord * wordsOf(n);
  if (gas < 0) return Status::OutOfGas;
  copyToMemory(mem, o, src, srcOff, n);
  return Status::Success;
}

ETH_VM_INLINE void calldataload(uint256* sp, BytesView input) {
  const uint256& off = sp[-1];
  if (off.fitsU64() && off.w[0] < input.size() && input.size() - off.w[0] >= 32) {
    put(sp - 1, uint256::load32(input.data() + off.w[0]));
    return;
  }
  uint8_t word[32] = {};
  if (off.fitsU64() && off.w[0] < input.size()) {
    const size_t start = size_t(off.w[0]);
    std::memcpy(word, input.data() + start, std::min<size_t>(32, input.size() - start));
  }
  put(sp - 1, uint256::load32(word));
}

// ---- the world (out of line: each talks to the host) ----
[[gnu::noinline]] inline int64_t extcodecopy(uint256* sp, Frame& f, int64_t gas) {
  const Address a = toAddress(sp[-1]);
  const uint256& srcOff = sp[-3];
  uint64_t o, n;
  if (!region(f.mem, gas, sp[-2], sp[-4], o, n)) return -1;
  gas -= f.costs.copyWord * wordsOf(n);
  if (gas < 0) return gas;
  if (n) {
    size_t got = 0;
    if (srcOff.fitsU64() && srcOff.w[0] <= SIZE_MAX)
      got = f.host.copyCode(a, size_t(srcOff.w[0]), std::span<uint8_t>(f.mem.data() + o, n));
    if (got < n) std::memset(f.mem.data() + o + got, 0, n - got);
  }
  return gas;
}

[[gnu::noinline]] inline void blockhash(uint256* sp, Frame& f) {
  const uint256& n = sp[-1];
  const uint64_t current = f.host.txContext().number;
  uint256 r;
  if (n.fitsU64() && n.w[0] < current && current - n.w[0] <= 256) r = fromHash(f.host.getBlockHash(n.w[0]));
  put(sp - 1, r);
}

// SSTORE: the gas left after it, or a failure.
struct GasLeft {
  Status status;
  int64_t gas;
};
[[gnu::noinline]] inline GasLeft sstore(uint256* sp, Frame& f, int64_t gas) {
  const GasCosts& c = f.costs;
  if (f.msg.isStatic) return {Status::WriteProtection, gas};
  // Under EIP-2200 a frame left with no more than the call stipend may not store.
  if (gas <= c.sstoreSentry) return {Status::OutOfGas, gas};
  const uint256& key = sp[-1];
  const uint256& value = sp[-2];
  int64_t cost;
  int64_t refund = 0;
  if (!c.netMetering) {
    const uint256 current = f.host.getStorage(f.msg.recipient, key);
    if (current.isZero() && !value.isZero()) {
      cost = c.sstoreSet;
    } else {
      cost = c.sstoreReset;
      if (!current.isZero() && value.isZero()) refund = c.sstoreClearRefund;
    }
  } else {
    const StorageSlot s = f.host.getStorageSlot(f.msg.recipient, key);
    if (s.current == value) {
      cost = c.sstoreNoop;
    } else if (s.original == s.current) {
      if (s.original.isZero()) {
        cost = c.sstoreSet;
      } else {
        cost = c.sstoreReset;
        if (value.isZero()) refund = c.sstoreClearRefund;
      }
    } else {
      cost = c.sstoreNoop;
      if (!s.original.isZero()) {
        if (s.current.isZero()) refund -= c.sstoreClearRefund;
        if (value.isZero()) refund += c.sstoreClearRefund;
      }
      if (s.original == value) refund += (s.original.isZero() ? c.sstoreSet : c.sstoreReset) - c.sstoreNoop;
    }
  }
  gas -= cost;
  if (gas < 0) return {Status::OutOfGas, gas};
  if (refund) f.host.addRefund(refund);
  f.host.setStorage(f.msg.recipient, key, value);
  return {Status::Success, gas};
}

// LOG0 .. LOG4: offset, length, then the topics.
[[gnu::noinline]] inline GasLeft log(uint256* sp, Frame& f, int64_t gas, unsigned numTopics) {
  if (f.msg.isStatic) return {Status::WriteProtection, gas};
  uint64_t o, n;
  if (!region(f.mem, gas, sp[-1], sp[-2], o, n)) return {Status::OutOfGas, gas};
  gas -= int64_t(n) * f.costs.logByte;
  if (gas < 0) return {Status::OutOfGas, gas};
  uint256 topics[4];
  for (unsigned i = 0; i < numTopics; ++i) topics[i] = sp[-3 - int(i)];
  f.host.emitLog(f.msg.recipient, topics, numTopics, BytesView(f.mem.data() + o, n));
  return {Status::Success, gas};
}

// CREATE (value, offset, length) and CREATE2 (the same and a salt); the new address or zero replaces the
// last input.
[[gnu::noinline]] inline GasLeft create(uint256* sp, Frame& f, int64_t gas, bool two) {
  if (f.msg.isStatic) return {Status::WriteProtection, gas};
  uint64_t o, n;
  if (!region(f.mem, gas, sp[-2], sp[-3], o, n)) return {Status::OutOfGas, gas};
  if (two) {
    gas -= f.costs.sha3Word * wordsOf(n);  // hashing the init code for the address
    if (gas < 0) return {Status::OutOfGas, gas};
  }
  int64_t callGas = gas;
  if (f.costs.allButOne64th) callGas -= callGas / 64;
  gas -= callGas;
  Message m;
  m.kind = two ? CallKind::Create2 : CallKind::Create;
  m.depth = f.msg.depth + 1;
  m.gas = callGas;
  m.sender = f.msg.recipient;
  m.value = sp[-1];
  m.input = BytesView(f.mem.data() + o, n);
  if (two) m.salt = sp[-4];
  ExecResult r = f.host.call(m);
  gas += r.gasLeft;
  put(sp - (two ? 4 : 3), r.status == Status::Success ? fromAddress(r.createAddress) : uint256());
  if (r.status == Status::Revert)
    f.returnData = std::move(r.output);
  else
    f.returnData.clear();
  return {Status::Success, gas};
}

// CALL and CALLCODE (gas, address, value, in offset, in length, out offset, out length), DELEGATECALL
// and STATICCALL (the same without value); 1 or 0 replaces the last input.
[[gnu::noinline]] inline GasLeft call(uint256* sp, Frame& f, int64_t gas, Opcode op) {
  const GasCosts& c = f.costs;
  const bool hasValue = op == OP_CALL || op == OP_CALLCODE;
  const uint256 reqGas = sp[-1];
  const Address to = toAddress(sp[-2]);
  const uint256 value = hasValue ? sp[-3] : uint256();
  const int a = hasValue ? 4 : 3;
  uint256* const result = sp - (hasValue ? 7 : 6);
  if (op == OP_CALL && f.msg.isStatic && !value.isZero()) return {Status::WriteProtection, gas};
  uint64_t io, in, oo, on;
  if (!region(f.mem, gas, sp[-a], sp[-a - 1], io, in) || !region(f.mem, gas, sp[-a - 2], sp[-a - 3], oo, on))
    return {Status::OutOfGas, gas};
  int64_t extra = 0;
  if (!value.isZero()) extra += c.callValue;
  if (op == OP_CALL) {
    if (c.emptyAccounts) {
      if (!value.isZero() && f.host.accountEmpty(to)) extra += c.newAccount;
    } else if (!f.host.accountExists(to)) {
      extra += c.newAccount;
    }
  }
  gas -= extra;
  if (gas < 0) return {Status::OutOfGas, gas};
  int64_t callGas;
  if (c.allButOne64th) {
    const int64_t cap = gas - gas / 64;
    callGas = (!reqGas.fitsU64() || reqGas.w[0] > uint64_t(cap)) ? cap : int64_t(reqGas.w[0]);
  } else {
    if (!reqGas.fitsU64() || reqGas.w[0] > uint64_t(gas)) return {Status::OutOfGas, gas};
    callGas = int64_t(reqGas.w[0]);
  }
  gas -= callGas;
  if (gas < 0) return {Status::OutOfGas, gas};
  if (!value.isZero()) callGas += c.callStipend;
  Message m;
  m.depth = f.msg.depth + 1;
  m.gas = callGas;
  m.input = BytesView(f.mem.data() + io, in);
  m.codeAddress = to;
  switch (op) {
    case OP_CALL:
      m.kind = CallKind::Call;
      m.isStatic = f.msg.isStatic;
      m.recipient = to;
      m.sender = f.msg.recipient;
      m.value = value;
      break;
    case OP_CALLCODE:
      m.kind = CallKind::CallCode;
      m.isStatic = f.msg.isStatic;
      m.recipient = f.msg.recipient;
      m.sender = f.msg.recipient;
      m.value = value;
      break;
    case OP_DELEGATECALL:
      m.kind = CallKind::DelegateCall;
      m.isStatic = f.msg.isStatic;
      m.recipient = f.msg.recipient;
      m.sender = f.msg.sender;
      m.value = f.msg.value;
      break;
    default:
      m.kind = CallKind::StaticCall;
      m.isStatic = true;
      m.recipient = to;
      m.sender = f.msg.recipient;
      break;
  }
  ExecResult r = f.host.call(m);
  gas += r.gasLeft;
  if (on) {
    const size_t k = std::min<size_t>(on, r.output.size());
    if (k) std::memcpy(f.mem.data() + oo, r.output.data(), k);
  }
  put(result, uint256(r.status == Status::Success ? 1 : 0));
  f.returnData = std::move(r.output);
  return {Status::Success, gas};
}

// RETURN and REVERT: the data goes to the frame's output.
ETH_VM_INLINE bool ret(uint256* sp, Frame& f, int64_t& gas) {
  uint64_t o, n;
  if (!region(f.mem, gas, sp[-1], sp[-2], o, n)) return false;
  f.output.assign(f.mem.data() + o, f.mem.data() + o + n);
  return true;
}

[[gnu::noinline]] inline GasLeft selfdestruct(uint256* sp, Frame& f, int64_t gas) {
  if (f.msg.isStatic) return {Status::WriteProtection, gas};
  const Address beneficiary = toAddress(sp[-1]);
  if (f.costs.emptyAccounts) {
    if (f.host.accountEmpty(beneficiary) && !f.host.getBalance(f.msg.recipient).isZero())
      gas -= f.costs.selfdestructNewAccount;
  } else if (f.costs.selfdestructNewAccount && !f.host.accountExists(beneficiary)) {
    gas -= f.costs.selfdestructNewAccount;
  }
  if (gas < 0) return {Status::OutOfGas, gas};
  if (f.host.selfdestruct(f.msg.recipient, beneficiary)) f.host.addRefund(f.costs.selfdestructRefund);
  return {Status::Success, gas};
}

#undef ETH_VM_INLINE

}  // namespace eth::vm::instr
