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

// Code prepared for running: the bytes with 33 zero bytes after them (a PUSH at the end reads zeros and
// running off the end meets STOP), and the set of valid jump destinations.
struct CodeAnalysis {
  Bytes padded;
  size_t codeSize = 0;
  std::vector<uint64_t> jumpdests;  // bit i set: byte i is a JUMPDEST instruction (not PUSH data)

  bool isJumpdest(uint64_t pos) const {
    return pos < codeSize && ((jumpdests[pos / 64] >> (pos % 64)) & 1);
  }
};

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
