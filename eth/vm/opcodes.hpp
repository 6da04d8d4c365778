#pragma once
// The instruction list. One X-macro list drives the interpreter's dispatch table, its validity and stack
// checks, the static gas of every rule set and the names the tracer prints.
#include <array>
#include <cstdint>
#include <string_view>

#include "eth/vm/rules.hpp"

namespace eth::vm {

// X(name, byte, stack inputs, stack outputs, static gas, first rule set that has it)
#define ETH_VM_OPCODES(X)                                  \
  X(STOP, 0x00, 0, 0, 0, Homestead)                        \
  X(ADD, 0x01, 2, 1, 3, Homestead)                         \
  X(MUL, 0x02, 2, 1, 5, Homestead)                         \
  X(SUB, 0x03, 2, 1, 3, Homestead)                         \
  X(DIV, 0x04, 2, 1, 5, Homestead)                         \
  X(SDIV, 0x05, 2, 1, 5, Homestead)                        \
  X(MOD, 0x06, 2, 1, 5, Homestead)                         \
  X(SMOD, 0x07, 2, 1, 5, Homestead)                        \
  X(ADDMOD, 0x08, 3, 1, 8, Homestead)                      \
  X(MULMOD, 0x09, 3, 1, 8, Homestead)                      \
  X(EXP, 0x0a, 2, 1, 10, Homestead)                        \
  X(SIGNEXTEND, 0x0b, 2, 1, 5, Homestead)                  \
  X(LT, 0x10, 2, 1, 3, Homestead)                          \
  X(GT, 0x11, 2, 1, 3, Homestead)                          \
  X(SLT, 0x12, 2, 1, 3, Homestead)                         \
  X(SGT, 0x13, 2, 1, 3, Homestead)                         \
  X(EQ, 0x14, 2, 1, 3, Homestead)                          \
  X(ISZERO, 0x15, 1, 1, 3, Homestead)                      \
  X(AND, 0x16, 2, 1, 3, Homestead)                         \
  X(OR, 0x17, 2, 1, 3, Homestead)                          \
  X(XOR, 0x18, 2, 1, 3, Homestead)                         \
  X(NOT, 0x19, 1, 1, 3, Homestead)                         \
  X(BYTE, 0x1a, 2, 1, 3, Homestead)                        \
  X(SHL, 0x1b, 2, 1, 3, Constantinople)                    \
  X(SHR, 0x1c, 2, 1, 3, Constantinople)                    \
  X(SAR, 0x1d, 2, 1, 3, Constantinople)                    \
  X(SHA3, 0x20, 2, 1, 30, Homestead)                       \
  X(ADDRESS, 0x30, 0, 1, 2, Homestead)                     \
  X(BALANCE, 0x31, 1, 1, 20, Homestead)                    \
  X(ORIGIN, 0x32, 0, 1, 2, Homestead)                      \
  X(CALLER, 0x33, 0, 1, 2, Homestead)                      \
  X(CALLVALUE, 0x34, 0, 1, 2, Homestead)                   \
  X(CALLDATALOAD, 0x35, 1, 1, 3, Homestead)                \
  X(CALLDATASIZE, 0x36, 0, 1, 2, Homestead)                \
  X(CALLDATACOPY, 0x37, 3, 0, 3, Homestead)                \
  X(CODESIZE, 0x38, 0, 1, 2, Homestead)                    \
  X(CODECOPY, 0x39, 3, 0, 3, Homestead)                    \
  X(GASPRICE, 0x3a, 0, 1, 2, Homestead)                    \
  X(EXTCODESIZE, 0x3b, 1, 1, 20, Homestead)                \
  X(EXTCODECOPY, 0x3c, 4, 0, 20, Homestead)                \
  X(RETURNDATASIZE, 0x3d, 0, 1, 2, Byzantium)              \
  X(RETURNDATACOPY, 0x3e, 3, 0, 3, Byzantium)              \
  X(EXTCODEHASH, 0x3f, 1, 1, 400, Constantinople)          \
  X(BLOCKHASH, 0x40, 1, 1, 20, Homestead)                  \
  X(COINBASE, 0x41, 0, 1, 2, Homestead)                    \
  X(TIMESTAMP, 0x42, 0, 1, 2, Homestead)                   \
  X(NUMBER, 0x43, 0, 1, 2, Homestead)                      \
  X(DIFFICULTY, 0x44, 0, 1, 2, Homestead)                  \
  X(GASLIMIT, 0x45, 0, 1, 2, Homestead)                    \
  X(CHAINID, 0x46, 0, 1, 2, Istanbul)                      \
  X(SELFBALANCE, 0x47, 0, 1, 5, Istanbul)                  \
  X(POP, 0x50, 1, 0, 2, Homestead)                         \
  X(MLOAD, 0x51, 1, 1, 3, Homestead)                       \
  X(MSTORE, 0x52, 2, 0, 3, Homestead)                      \
  X(MSTORE8, 0x53, 2, 0, 3, Homestead)                     \
  X(SLOAD, 0x54, 1, 1, 50, Homestead)                      \
  X(SSTORE, 0x55, 2, 0, 0, Homestead)                      \
  X(JUMP, 0x56, 1, 0, 8, Homestead)                        \
  X(JUMPI, 0x57, 2, 0, 10, Homestead)                      \
  X(PC, 0x58, 0, 1, 2, Homestead)                          \
  X(MSIZE, 0x59, 0, 1, 2, Homestead)                       \
  X(GAS, 0x5a, 0, 1, 2, Homestead)                         \
  X(JUMPDEST, 0x5b, 0, 0, 1, Homestead)                    \
  X(PUSH1, 0x60, 0, 1, 3, Homestead)                       \
  X(PUSH2, 0x61, 0, 1, 3, Homestead)                       \
  X(PUSH3, 0x62, 0, 1, 3, Homestead)                       \
  X(PUSH4, 0x63, 0, 1, 3, Homestead)                       \
  X(PUSH5, 0x64, 0, 1, 3, Homestead)                       \
  X(PUSH6, 0x65, 0, 1, 3, Homestead)                       \
  X(PUSH7, 0x66, 0, 1, 3, Homestead)                       \
  X(PUSH8, 0x67, 0, 1, 3, Homestead)                       \
  X(PUSH9, 0x68, 0, 1, 3, Homestead)                       \
  X(PUSH10, 0x69, 0, 1, 3, Homestead)                      \
  X(PUSH11, 0x6a, 0, 1, 3, Homestead)                      \
  X(PUSH12, 0x6b, 0, 1, 3, Homestead)                      \
  X(PUSH13, 0x6c, 0, 1, 3, Homestead)                      \
  X(PUSH14, 0x6d, 0, 1, 3, Homestead)                      \
  X(PUSH15, 0x6e, 0, 1, 3, Homestead)                      \
  X(PUSH16, 0x6f, 0, 1, 3, Homestead)                      \
  X(PUSH17, 0x70, 0, 1, 3, Homestead)                      \
  X(PUSH18, 0x71, 0, 1, 3, Homestead)                      \
  X(PUSH19, 0x72, 0, 1, 3, Homestead)                      \
  X(PUSH20, 0x73, 0, 1, 3, Homestead)                      \
  X(PUSH21, 0x74, 0, 1, 3, Homestead)                      \
  X(PUSH22, 0x75, 0, 1, 3, Homestead)                      \
  X(PUSH23, 0x76, 0, 1, 3, Homestead)                      \
  X(PUSH24, 0x77, 0, 1, 3, Homestead)                      \
  X(PUSH25, 0x78, 0, 1, 3, Homestead)                      \
  X(PUSH26, 0x79, 0, 1, 3, Homestead)                      \
  X(PUSH27, 0x7a, 0, 1, 3, Homestead)                      \
  X(PUSH28, 0x7b, 0, 1, 3, Homestead)                      \
  X(PUSH29, 0x7c, 0, 1, 3, Homestead)                      \
  X(PUSH30, 0x7d, 0, 1, 3, Homestead)                      \
  X(PUSH31, 0x7e, 0, 1, 3, Homestead)                      \
  X(PUSH32, 0x7f, 0, 1, 3, Homestead)                      \
  X(DUP1, 0x80, 1, 2, 3, Homestead)                        \
  X(DUP2, 0x81, 2, 3, 3, Homestead)                        \
  X(DUP3, 0x82, 3, 4, 3, Homestead)                        \
  X(DUP4, 0x83, 4, 5, 3, Homestead)                        \
  X(DUP5, 0x84, 5, 6, 3, Homestead)                        \
  X(DUP6, 0x85, 6, 7, 3, Homestead)                        \
  X(DUP7, 0x86, 7, 8, 3, Homestead)                        \
  X(DUP8, 0x87, 8, 9, 3, Homestead)                        \
  X(DUP9, 0x88, 9, 10, 3, Homestead)                       \
  X(DUP10, 0x89, 10, 11, 3, Homestead)                     \
  X(DUP11, 0x8a, 11, 12, 3, Homestead)                     \
  X(DUP12, 0x8b, 12, 13, 3, Homestead)                     \
  X(DUP13, 0x8c, 13, 14, 3, Homestead)                     \
  X(DUP14, 0x8d, 14, 15, 3, Homestead)                     \
  X(DUP15, 0x8e, 15, 16, 3, Homestead)                     \
  X(DUP16, 0x8f, 16, 17, 3, Homestead)                     \
  X(SWAP1, 0x90, 2, 2, 3, Homestead)                       \
  X(SWAP2, 0x91, 3, 3, 3, Homestead)                       \
  X(SWAP3, 0x92, 4, 4, 3, Homestead)                       \
  X(SWAP4, 0x93, 5, 5, 3, Homestead)                       \
  X(SWAP5, 0x94, 6, 6, 3, Homestead)                       \
  X(SWAP6, 0x95, 7, 7, 3, Homestead)                       \
  X(SWAP7, 0x96, 8, 8, 3, Homestead)                       \
  X(SWAP8, 0x97, 9, 9, 3, Homestead)                       \
  X(SWAP9, 0x98, 10, 10, 3, Homestead)                     \
  X(SWAP10, 0x99, 11, 11, 3, Homestead)                    \
  X(SWAP11, 0x9a, 12, 12, 3, Homestead)                    \
  X(SWAP12, 0x9b, 13, 13, 3, Homestead)                    \
  X(SWAP13, 0x9c, 14, 14, 3, Homestead)                    \
  X(SWAP14, 0x9d, 15, 15, 3, Homestead)                    \
  X(SWAP15, 0x9e, 16, 16, 3, Homestead)                    \
  X(SWAP16, 0x9f, 17, 17, 3, Homestead)                    \
  X(LOG0, 0xa0, 2, 0, 375, Homestead)                      \
  X(LOG1, 0xa1, 3, 0, 750, Homestead)                      \
  X(LOG2, 0xa2, 4, 0, 1125, Homestead)                     \
  X(LOG3, 0xa3, 5, 0, 1500, Homestead)                     \
  X(LOG4, 0xa4, 6, 0, 1875, Homestead)                     \
  X(CREATE, 0xf0, 3, 1, 32000, Homestead)                  \
  X(CALL, 0xf1, 7, 1, 40, Homestead)                       \
  X(CALLCODE, 0xf2, 7, 1, 40, Homestead)                   \
  X(RETURN, 0xf3, 2, 0, 0, Homestead)                      \
  X(DELEGATECALL, 0xf4, 6, 1, 40, Homestead)               \
  X(CREATE2, 0xf5, 4, 1, 32000, Constantinople)            \
  X(STATICCALL, 0xfa, 6, 1, 700, Byzantium)                \
  X(REVERT, 0xfd, 2, 0, 0, Byzantium)                      \
  X(INVALID, 0xfe, 0, 0, 0, Homestead)                     \
  X(SELFDESTRUCT, 0xff, 1, 0, 0, Homestead)

// Static gas changes: X(name, rule set from which it applies, new static gas)
#define ETH_VM_REPRICES(X)                 \
  X(BALANCE, TangerineWhistle, 400)        \
  X(EXTCODESIZE, TangerineWhistle, 700)    \
  X(EXTCODECOPY, TangerineWhistle, 700)    \
  X(SLOAD, TangerineWhistle, 200)          \
  X(CALL, TangerineWhistle, 700)           \
  X(CALLCODE, TangerineWhistle, 700)       \
  X(DELEGATECALL, TangerineWhistle, 700)   \
  X(SELFDESTRUCT, TangerineWhistle, 5000)  \
  X(BALANCE, Istanbul, 700)                \
  X(EXTCODEHASH, Istanbul, 700)            \
  X(SLOAD, Istanbul, 800)

enum Opcode : uint8_t {
#define ETH_VM_X(name, code, in, out, gas, since) OP_##name = code,
  ETH_VM_OPCODES(ETH_VM_X)
#undef ETH_VM_X
};

// What the interpreter checks before every instruction, per rule set. An instruction the rule set does not
// have gets minStack above any stack height, so the one stack check also catches it.
struct OpInfo {
  int16_t gas = 0;        // static gas
  int16_t minStack = 0;   // stack height needed (inputs)
  int16_t maxStack = 0;   // largest stack height before the instruction that leaves room for its outputs
  bool defined = false;
  uint8_t label = 0;      // the interpreter's handler: 1 + position in the list, 0 for no instruction
};
inline constexpr int kStackLimit = 1024;

using OpTable = std::array<OpInfo, 256>;

constexpr OpTable makeOpTable(Rules rules) {
  OpTable t{};
  for (auto& e : t) {
    e.minStack = kStackLimit + 1;
    e.maxStack = -1;
  }
  int label = 0;
#define ETH_VM_X(name, code, in, out, g, since)                                                       \
  ++label;                                                                                            \
  if (rules >= Rules::since) {                                                                        \
    t[code] = OpInfo{int16_t(g), int16_t(in), int16_t(kStackLimit - ((out) > (in) ? (out) - (in) : 0)), true, \
                     uint8_t(label)};                                                                 \
  }
  ETH_VM_OPCODES(ETH_VM_X)
#undef ETH_VM_X
#define ETH_VM_X(name, since, g) \
  if (rules >= Rules::since && t[OP_##name].defined) t[OP_##name].gas = int16_t(g);
  ETH_VM_REPRICES(ETH_VM_X)
#undef ETH_VM_X
  // INVALID is a defined instruction that always fails; its table entry keeps that apart from bytes
  // that are no instruction at all only for the tracer: both end the frame the same way.
  return t;
}

inline constexpr std::array<OpTable, kNumRules> kOpTables = [] {
  std::array<OpTable, kNumRules> all{};
  for (int i = 0; i < kNumRules; ++i) all[i] = makeOpTable(static_cast<Rules>(i));
  return all;
}();

inline const OpTable& opTable(Rules r) { return kOpTables[static_cast<int>(r)]; }

// Stack items each byte's instruction takes and leaves (zero for bytes that are no instruction).
struct StackEffect {
  int8_t in = 0;
  int8_t out = 0;
};
inline constexpr std::array<StackEffect, 256> kStackEffects = [] {
  std::array<StackEffect, 256> t{};
#define ETH_VM_X(name, code, in, out, g, since) t[code] = StackEffect{int8_t(in), int8_t(out)};
  ETH_VM_OPCODES(ETH_VM_X)
#undef ETH_VM_X
  return t;
}();

// The amounts behind the dynamic gas of a rule set (what instructions charge beyond their static gas).
struct GasCosts {
  int32_t expByte = 10;             // EXP, per byte of the exponent
  int32_t copyWord = 3;             // *COPY, per word copied
  int32_t sha3Word = 6;             // SHA3 and CREATE2's hash of the init code, per word
  int32_t logByte = 8;              // LOGn, per byte of data
  int32_t callValue = 9000;         // a call that transfers value
  int32_t callStipend = 2300;       // given to the callee of a value transfer, free to the caller
  int32_t newAccount = 25000;       // a CALL that brings an account into being
  int32_t selfdestructNewAccount = 0;  // a SELFDESTRUCT that brings its beneficiary into being
  int32_t selfdestructRefund = 24000;
  int32_t sstoreSet = 20000;        // zero to non-zero
  int32_t sstoreReset = 5000;       // any other change (and every store without net metering)
  int32_t sstoreClearRefund = 15000;
  int32_t sstoreNoop = 0;           // net metering: a store that changes nothing or a dirty slot
  bool allButOne64th = false;       // calls and creates get at most all but a 64th of the gas (EIP-150)
  bool emptyAccounts = false;       // "new account" means empty, charged only with value (EIP-161)
  bool netMetering = false;         // SSTORE priced by original and current value (EIP-1283, EIP-2200)
  int32_t sstoreSentry = -1;        // no SSTORE with this much gas left or less (EIP-2200; -1: none)
};

constexpr GasCosts makeGasCosts(Rules rules) {
  GasCosts c;
  if (rules >= Rules::TangerineWhistle) {
    c.allButOne64th = true;
    c.selfdestructNewAccount = 25000;
  }
  if (rules >= Rules::SpuriousDragon) {
    c.expByte = 50;
    c.emptyAccounts = true;
  }
  if (rules == Rules::Constantinople) {
    c.netMetering = true;
    c.sstoreNoop = 200;
  }
  if (rules >= Rules::Istanbul) {
    c.netMetering = true;
    c.sstoreNoop = 800;
    c.sstoreSentry = 2300;
  }
  return c;
}

inline constexpr std::array<GasCosts, kNumRules> kGasCosts = [] {
  std::array<GasCosts, kNumRules> all{};
  for (int i = 0; i < kNumRules; ++i) all[i] = makeGasCosts(static_cast<Rules>(i));
  return all;
}();

inline const GasCosts& gasCosts(Rules r) { return kGasCosts[static_cast<int>(r)]; }

// The instruction's name, or an empty view for a byte that is no instruction in any rule set.
constexpr std::string_view opName(uint8_t op) {
  switch (op) {
#define ETH_VM_X(name, code, in, out, gas, since) \
  case code:                                      \
    return #name;
    ETH_VM_OPCODES(ETH_VM_X)
#undef ETH_VM_X
  }
  return {};
}

}  // namespace eth::vm
