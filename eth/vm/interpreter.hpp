#pragma once
// The bytecode interpreter: runs one call frame's code against a Host.
#include <memory>
#include <span>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/vm/host.hpp"
#include "eth/vm/rules.hpp"

namespace eth::vm {

// A basic block as the interpreter charges it under the newest rules: the static gas of all its
// instructions at once, and the stack heights on entry for which none of them under- or overflows.
// A block begins at the start of the code, at every JUMPDEST, LOGn and RETURNDATACOPY and after every
// instruction that may end the frame or branch (JUMP, JUMPI, STOP, RETURN, REVERT, INVALID, SELFDESTRUCT,
// undefined bytes) or that needs the exact gas left (GAS, SSTORE, the CALL and CREATE families).
struct BlockInfo {
  uint32_t gas = 0;
  int16_t stackMin = 0;   // above kStackLimit when no entry height works (the block runs checked)
  int16_t stackSpan = 0;  // entry heights stackMin .. stackMin + stackSpan are safe
};

// Code prepared for running: the bytes with 33 zero bytes after them (a PUSH at the end reads zeros and
// running off the end meets STOP), the set of valid jump destinations and the basic blocks.
struct CodeAnalysis {
  static constexpr uint32_t kSelfCharged = uint32_t(1) << 31;
  static constexpr uint32_t kJumpdest = uint32_t(1) << 30;  // the position is a valid jump destination
  static constexpr uint32_t kBlockMask = kJumpdest - 1;

  Bytes padded;
  size_t codeSize = 0;
  std::vector<uint64_t> jumpdests;  // bit i set: byte i is a JUMPDEST instruction (not PUSH data)
  // Per position up to codeSize: the block starting there (if one does), with kSelfCharged set where the
  // instruction charges its block itself (JUMPDEST, LOGn, RETURNDATACOPY) and kJumpdest on JUMPDESTs.
  std::vector<uint32_t> blockOf;
  std::vector<BlockInfo> blocks;

  bool isJumpdest(uint64_t pos) const {
    return pos < codeSize && ((jumpdests[pos / 64] >> (pos % 64)) & 1);
  }
};

// The rule set whose static gas the blocks carry. Frames under it are charged block by block; frames under
// other rule sets, traced frames and a block whose charge or stack check fails run instruction by
// instruction (so failures keep their exact kind and place).
inline constexpr Rules kBlockRules = Rules::Istanbul;

std::shared_ptr<const CodeAnalysis> analyze(BytesView code);
// Analysis shared through the process-wide cache keyed by the code's hash, bounded by bytes (analysis_cache.hpp).
std::shared_ptr<const CodeAnalysis> analyzeCached(const Hash& codeHash, BytesView code);

// One instruction about to run, as a tracer sees it (views valid during the call only).
struct Step {
  uint64_t pc = 0;
  uint8_t op = 0;
  int64_t gas = 0;  // before the instruction
  int depth = 0;
  std::span<const uint256> stack;  // bottom first
  BytesView memory;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void onStep(const Step& step) = 0;
  virtual void onEnd(const ExecResult& result, int depth) {}
};

// Runs code for msg under the rules. Exceptional halts consume all gas (gasLeft 0); Revert keeps the rest.
// With a tracer every instruction is reported before it runs (a separate instantiation: untraced runs pay
// nothing for it).
ExecResult execute(Host& host, Rules rules, const Message& msg, const CodeAnalysis& code, Tracer* tracer = nullptr);

// Memory expansion cost of a memory of `words` 32-byte words: 3w + w^2/512.
constexpr int64_t memoryCost(uint64_t words) { return int64_t(3 * words + words * words / 512); }

}  // namespace eth::vm
