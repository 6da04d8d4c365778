// The interpreter on arbitrary code. The first byte picks the rule set and the gas, the rest is the code;
// every account holds that same code, so calls and creates run it again one frame deeper. Each input runs
// twice: untraced (Istanbul frames charged block by block) and with a tracer (instruction by instruction).
// The two runs must agree on everything the world sees: status, gas left, output, and of the frames that
// succeed the storage writes, logs, refunds, self-destructs and the messages of nested calls.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/vm/host.hpp"
#include "eth/vm/interpreter.hpp"

namespace {

using namespace eth;
using namespace eth::vm;

std::string word(const uint256& v) { return v.toHex(); }

// A world where every account holds the code under test; what the code does to it is written down in order.
class RecordingHost final : public Host {
 public:
  RecordingHost(const CodeAnalysis& code, BytesView raw, Rules rules, Tracer* tracer)
      : code_(code), raw_(raw), rules_(rules), tracer_(tracer) {
    ctx_.number = 1000;
    ctx_.timestamp = 1'700'000'000;
    ctx_.gasLimit = 30'000'000;
    ctx_.chainId = uint256(955101);
    ctx_.gasPrice = uint256(7);
    ctx_.origin[19] = 0x01;
    ctx_.coinbase[19] = 0xcb;
  }

  std::vector<std::string> events;

  bool accountExists(const Address& a) override { return a[0] != 0xee; }
  bool accountEmpty(const Address& a) override { return a[0] == 0xee; }
  uint256 getBalance(const Address& a) override { return uint256(a[19]) * uint256(1'000'000'007); }
  size_t getCodeSize(const Address&) override { return raw_.size(); }
  Hash getCodeHash(const Address&) override { return keccak256(raw_); }
  size_t copyCode(const Address&, size_t offset, std::span<uint8_t> out) override {
    if (offset >= raw_.size()) return 0;
    const size_t n = std::min(out.size(), raw_.size() - offset);
    std::copy_n(raw_.begin() + ptrdiff_t(offset), n, out.begin());
    return n;
  }
  uint256 getStorage(const Address& a, const uint256& k) override { return slot(a, k).current; }
  StorageSlot getStorageSlot(const Address& a, const uint256& k) override { return slot(a, k); }
  void setStorage(const Address& a, const uint256& k, const uint256& v) override {
    slot(a, k).current = v;
    events.push_back("sstore " + a.hex() + " " + word(k) + " " + word(v));
  }
  void addRefund(int64_t d) override { events.push_back("refund " + std::to_string(d)); }
  bool selfdestruct(const Address& a, const Address& b) override {
    events.push_back("selfdestruct " + a.hex() + " " + b.hex());
    return destructed_.insert(a).second;
  }
  ExecResult call(const Message& m) override {
    events.push_back("call " + std::to_string(int(m.kind)) + " static " + std::to_string(m.isStatic) + " depth " +
                     std::to_string(m.depth) + " gas " + std::to_string(m.gas) + " to " + m.recipient.hex() +
                     " code " + m.codeAddress.hex() + " value " + word(m.value) + " input " +
                     std::to_string(m.input.size()) + " salt " + word(m.salt));
    if (m.depth > 1024) return ExecResult{Status::CallDepthExceeded, m.gas, {}, {}};
    if (m.kind == CallKind::Create || m.kind == CallKind::Create2) {
      ExecResult r{Status::Success, m.gas / 2, {}, {}};
      r.createAddress[19] = uint8_t(m.depth);
      return r;
    }
    // Calls run the same code. A frame that does not succeed leaves nothing behind, as under a journaled
    // state: what it did before it failed is not compared (where exactly a failing frame stops is not
    // part of what the world sees).
    const size_t mark = events.size();
    auto savedStorage = storage_;
    auto savedDestructed = destructed_;
    ExecResult r = execute(*this, rules_, m, code_, tracer_);
    if (r.status != Status::Success) {
      events.resize(mark);
      storage_ = std::move(savedStorage);
      destructed_ = std::move(savedDestructed);
    }
    events.push_back("return " + std::to_string(int(r.status)) + " gas " + std::to_string(r.gasLeft) + " out " +
                     std::to_string(r.output.size()));
    return r;
  }
  Hash getBlockHash(uint64_t n) override { return keccak256(std::to_string(n)); }
  void emitLog(const Address& a, const uint256* topics, size_t n, BytesView data) override {
    std::string e = "log " + a.hex();
    for (size_t i = 0; i < n; ++i) e += " " + word(topics[i]);
    e += " data " + std::to_string(data.size()) + " " + toHex(BytesView(keccak256(data)));
    events.push_back(std::move(e));
  }
  const TxContext& txContext() override { return ctx_; }

 private:
  StorageSlot& slot(const Address& a, const uint256& k) {
    auto [it, fresh] = storage_.try_emplace({a, k});
    if (fresh) it->second.original = it->second.current = k & uint256(3);  // some slots start non-zero
    return it->second;
  }

  const CodeAnalysis& code_;
  BytesView raw_;
  Rules rules_;
  Tracer* tracer_;
  TxContext ctx_;
  std::map<std::pair<Address, uint256>, StorageSlot> storage_;
  std::set<Address> destructed_;
};

class CountingTracer final : public Tracer {
 public:
  void onStep(const Step&) override { ++steps; }
  uint64_t steps = 0;
};

struct Outcome {
  ExecResult result;
  std::vector<std::string> events;
};

Outcome runOnce(const CodeAnalysis& code, BytesView raw, Rules rules, int64_t gas, Tracer* tracer) {
  RecordingHost host(code, raw, rules, tracer);
  Message m;
  m.gas = gas;
  m.recipient[19] = 0xaa;
  m.sender[19] = 0x01;
  m.codeAddress = m.recipient;
  m.value = uint256(5);
  static const uint8_t kInput[] = {0xa9, 0x05, 0x9c, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2a};
  m.input = BytesView(kInput, sizeof kInput);
  Outcome out;
  out.result = execute(host, rules, m, code, tracer);
  if (out.result.status == Status::Success) out.events = std::move(host.events);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Rules rules = Rules(data[0] % kNumRules);
  const int64_t gas = 1000 + int64_t(data[0] / kNumRules) * 4000;  // up to ~150,000
  const BytesView raw(data + 1, size - 1);
  auto code = analyze(raw);
  Outcome plain = runOnce(*code, raw, rules, gas, nullptr);
  CountingTracer tracer;
  Outcome traced = runOnce(*code, raw, rules, gas, &tracer);
  if (plain.result.status != traced.result.status || plain.result.gasLeft != traced.result.gasLeft ||
      plain.result.output != traced.result.output || plain.events != traced.events)
    std::abort();
  if (plain.result.gasLeft < 0 || plain.result.gasLeft > gas) std::abort();
  const bool keepsGas = plain.result.status == Status::Success || plain.result.status == Status::Revert;
  if (!keepsGas && plain.result.gasLeft != 0) std::abort();
  return 0;
}
