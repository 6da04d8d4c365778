#include "eth/vm/evm.hpp"

#include <algorithm>
#include <cstring>

#include "eth/common/boundary.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/keccak.hpp"
#include "eth/common/stack.hpp"
#include "eth/types/contract_address.hpp"

namespace eth::vm {

namespace {

// Nested calls recurse on the C++ stack, up to 1025 frames. A thread's stack may be too small for that (8 MiB
// or less, and frames grow under sanitizers), so when little of it is left the next call continues on a new
// thread with a large stack. Shallow calls never pay for it.
constexpr size_t kStackReserve = size_t(1) << 20;  // hop when less than this is left

}  // namespace

Evm::Evm(state::StateDB& state, Rules rules, const TxContext& ctx, BlockHashFn blockHash, AncestorFn ancestor)
    : state_(state), rules_(rules), ctx_(ctx), blockHash_(std::move(blockHash)), ancestor_(std::move(ancestor)),
      precompiles_(precompiles(rules)) {}

Hash Evm::getCodeHash(const Address& a) {
  if (state_.empty(a)) return Hash();
  return state_.getCodeHash(a);
}

size_t Evm::copyCode(const Address& a, size_t offset, std::span<uint8_t> out) {
  auto code = state_.getCodeShared(a);
  if (offset >= code->size()) return 0;
  size_t n = std::min(out.size(), code->size() - offset);
  std::memcpy(out.data(), code->data() + offset, n);
  return n;
}

void Evm::addRefund(int64_t delta) {
  if (delta >= 0)
    state_.addRefund(uint64_t(delta));
  else
    state_.subRefund(uint64_t(-delta));
}

bool Evm::selfdestruct(const Address& a, const Address& beneficiary) {
  bool first = !state_.hasSuicided(a);
  state_.addBalance(beneficiary, state_.getBalance(a));
  state_.suicide(a);
  return first;
}

void Evm::emitLog(const Address& a, const uint256* topics, size_t numTopics, BytesView data) {
  state::LogEntry log;
  log.address = a;
  for (size_t i = 0; i < numTopics; ++i) log.topics.push_back(Hash(topics[i].toBytes32()));
  log.data.assign(data.begin(), data.end());
  state_.addLog(std::move(log));
}

ExecResult Evm::call(const Message& msg) {
  if (msg.depth == 0) abort_ = &executionAbort();
  if (!fault_.empty() || abort_->load(std::memory_order_relaxed)) {
    aborted_ = true;
    return ExecResult{Status::Aborted, 0, {}, {}};
  }
  ExecResult r;
  if (!stackLow(kStackReserve)) {
    r = dispatch(msg);
  } else {
    // The nested call continues on another thread, as the same unit (eth::runOnStack carries it): what it reads
    // of the unit (a precompiled contract's abort, an outgoing request's deadline and chain-work mark) is what
    // it is here.
    r = onLargeStack([&] { return dispatch(msg); });
  }
  if (r.status == Status::Aborted) aborted_ = true;
  return r;
}

ExecResult Evm::dispatch(const Message& msg) {
  if (msg.kind == CallKind::Create || msg.kind == CallKind::Create2) return create(msg);
  return callOrCode(msg);
}

ExecResult Evm::runCode(const Message& msg, const Address& codeAddress) {
  auto code = state_.getCodeShared(codeAddress);
  if (code->empty()) return ExecResult{Status::Success, msg.gas, {}, {}};
  auto analysis = analyzeCached(state_.getCodeHash(codeAddress), *code);
  return execute(*this, rules_, msg, *analysis, tracer_);
}

ExecResult Evm::callOrCode(const Message& msg) {
  ExecResult fail{Status::Success, msg.gas, {}, {}};
  if (msg.depth > kMaxCallDepth) {
    fail.status = Status::CallDepthExceeded;
    return fail;
  }
  const bool transfers = msg.kind == CallKind::Call || msg.kind == CallKind::CallCode;
  if (transfers && !msg.value.isZero() && state_.getBalance(msg.sender) < msg.value) {
    fail.status = Status::InsufficientBalance;
    return fail;
  }
  const int snap = state_.snapshot();
  auto pit = precompiles_->find(msg.codeAddress);
  const PrecompiledContract* pre = pit == precompiles_->end() ? nullptr : pit->second.get();

  if (msg.kind == CallKind::Call) {
    if (!state_.exist(msg.recipient)) {
      // Calling an absent account with no value creates nothing under the empty-account rules.
      if (!pre && rules_ >= Rules::SpuriousDragon && msg.value.isZero()) return ExecResult{Status::Success, msg.gas, {}, {}};
      state_.createAccount(msg.recipient);
    }
    state_.subBalance(msg.sender, msg.value);
    state_.addBalance(msg.recipient, msg.value);
  } else if (msg.kind == CallKind::StaticCall) {
    state_.addBalance(msg.recipient, uint256());  // a touch, as a zero transfer would be
  }

  ExecResult r;
  if (pre) {
    PrecompileResult pr = runPrecompile(*pre, msg.input, msg.gas, &msg.codeAddress, this);
    using Outcome = PrecompileResult::Outcome;
    if (pr.outcome == Outcome::Machine)
      fault_ = "machine failure in precompiled contract " + msg.codeAddress.hex() + ": " +
               (pr.fault.empty() ? std::string("unknown") : pr.fault);
    r.status = pr.ok()                                                          ? Status::Success
               : pr.outcome == Outcome::Aborted || pr.outcome == Outcome::Machine ? Status::Aborted
                                                                                : Status::PrecompileFailure;
    r.gasLeft = pr.ok() ? pr.gasLeft : 0;
    r.output = std::move(pr.output);
  } else {
    r = runCode(msg, msg.codeAddress);
  }
  undoIfFailed(r, snap);
  return r;
}

bool Evm::undoIfFailed(ExecResult& r, int snapshot) {
  if (r.status == Status::Success) return false;
  state_.revertToSnapshot(snapshot);
  if (r.status != Status::Revert) {  // only a revert keeps its gas and data
    r.gasLeft = 0;
    r.output.clear();
  }
  return true;
}

ExecResult Evm::create(const Message& msg) {
  ExecResult res{Status::Success, msg.gas, {}, {}};
  if (msg.depth > kMaxCallDepth) {
    res.status = Status::CallDepthExceeded;
    return res;
  }
  if (state_.getBalance(msg.sender) < msg.value) {
    res.status = Status::InsufficientBalance;
    return res;
  }
  const uint64_t nonce = state_.getNonce(msg.sender);
  if (nonce == UINT64_MAX) {
    res.status = Status::NonceOverflow;
    return res;
  }
  Address addr;
  if (msg.kind == CallKind::Create2) {
    Hash initHash = msg.input.empty() ? state::kEmptyCodeHash : Hash(keccak256(msg.input));
    addr = CreateAddress2(msg.sender, Hash(msg.salt.toBytes32()), initHash);
  } else {
    addr = CreateAddress(msg.sender, nonce);
  }
  state_.setNonce(msg.sender, nonce + 1);

  const Hash existing = state_.getCodeHash(addr);
  // An address with a nonce, code or storage is taken.
  if (state_.getNonce(addr) != 0 || (!existing.isZero() && existing != state::kEmptyCodeHash) ||
      state_.getStorageRoot(addr) != trie::kEmptyRoot) {
    res.status = Status::ContractAddressCollision;
    res.gasLeft = 0;
    return res;
  }
  const int snap = state_.snapshot();
  state_.createAccount(addr);
  if (rules_ >= Rules::SpuriousDragon) state_.setNonce(addr, 1);
  state_.subBalance(msg.sender, msg.value);
  state_.addBalance(addr, msg.value);

  Message m = msg;
  m.recipient = addr;
  m.codeAddress = addr;
  m.input = {};  // init code runs without call data
  ExecResult r;
  if (msg.input.empty()) {
    r = ExecResult{Status::Success, msg.gas, {}, {}};
  } else {
    auto analysis = analyze(msg.input);
    r = execute(*this, rules_, m, *analysis, tracer_);
  }
  if (r.status == Status::Success) {
    const bool tooBig = rules_ >= Rules::SpuriousDragon && r.output.size() > kMaxCodeSize;
    const int64_t depositGas = int64_t(r.output.size()) * 200;
    if (tooBig) {
      r.status = Status::CodeSizeExceeded;
    } else if (r.gasLeft >= depositGas) {
      r.gasLeft -= depositGas;
      state_.setCode(addr, std::move(r.output));
      r.output.clear();
    } else {
      r.status = Status::OutOfGas;  // the code could not be paid for
    }
  }
  if (undoIfFailed(r, snap)) return r;
  r.output.clear();
  r.createAddress = addr;
  return r;
}

}  // namespace eth::vm
