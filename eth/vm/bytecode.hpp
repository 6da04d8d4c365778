#pragma once
// A small bytecode builder for tests and benchmarks: Code().push(1).push(2).op(OP_ADD).ret(0, 32).
#include <initializer_list>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/uint256.hpp"
#include "eth/vm/opcodes.hpp"

namespace eth::vm {

class Code {
 public:
  Code() = default;
  Code& op(Opcode o) {
    b_.push_back(o);
    return *this;
  }
  Code& ops(std::initializer_list<Opcode> os) {
    for (auto o : os) b_.push_back(o);
    return *this;
  }
  // The shortest PUSH for v (PUSH1 for zero).
  Code& push(const uint256& v) {
    unsigned n = std::max(1u, v.byteLength());
    b_.push_back(uint8_t(OP_PUSH1 + n - 1));
    auto bytes = v.toBytes32();
    b_.insert(b_.end(), bytes.end() - n, bytes.end());
    return *this;
  }
  Code& push(const Address& a) {
    b_.push_back(OP_PUSH20);
    b_.insert(b_.end(), a.begin(), a.end());
    return *this;
  }
  Code& raw(BytesView b) {
    b_.insert(b_.end(), b.begin(), b.end());
    return *this;
  }
  Code& mstore(const uint256& off, const uint256& v) { return push(v).push(off).op(OP_MSTORE); }
  Code& sstore(const uint256& key, const uint256& v) { return push(v).push(key).op(OP_SSTORE); }
  // Returns memory [off, off+len).
  Code& ret(const uint256& off, const uint256& len) { return push(len).push(off).op(OP_RETURN); }
  Code& revert(const uint256& off, const uint256& len) { return push(len).push(off).op(OP_REVERT); }
  // Returns the top of the stack as one word.
  Code& retTop() { return push(0).op(OP_MSTORE).ret(0, 32); }
  // Init code that deploys `runtime`.
  static Code deployer(BytesView runtime) {
    Code c;
    // CODECOPY the runtime that follows this 12-byte prefix... written with fixed PUSH2 widths so the
    // prefix length is known.
    const uint16_t n = uint16_t(runtime.size());
    const uint8_t prefix = 14;
    c.b_ = {OP_PUSH2, uint8_t(n >> 8), uint8_t(n), OP_DUP1, OP_PUSH1, prefix, OP_PUSH1, 0, OP_CODECOPY,
            OP_PUSH1, 0, OP_RETURN};
    c.b_.resize(prefix, OP_INVALID);  // padding up to the runtime
    c.b_.insert(c.b_.end(), runtime.begin(), runtime.end());
    return c;
  }
  size_t size() const { return b_.size(); }
  const Bytes& bytes() const { return b_; }
  operator BytesView() const { return b_; }  // NOLINT: convenient at call sites

 private:
  Bytes b_;
};

}  // namespace eth::vm
