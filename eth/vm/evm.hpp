#pragma once
// The machine as a transaction sees it: the Host over a StateDB that carries out calls and creates
// (depth and balance checks, value transfer, precompiled contracts, snapshots and reverts, code deposit)
// and runs the interpreter for code.
#include <functional>
#include <memory>

#include "eth/state/statedb.hpp"
#include "eth/vm/host.hpp"
#include "eth/vm/interpreter.hpp"
#include "eth/vm/precompiles.hpp"
#include "eth/vm/rules.hpp"

namespace eth::vm {

inline constexpr size_t kMaxCodeSize = 24576;  // deployed code limit from Spurious Dragon on
inline constexpr int kMaxCallDepth = 1024;

using BlockHashFn = std::function<Hash(uint64_t number)>;
// Host::ancestorHash of an execution: the block at a number on the chain the execution stands on.
using AncestorFn = std::function<Result<Hash>(uint64_t number)>;

class Evm final : public Host {
 public:
  // blockHash answers BLOCKHASH, ancestor Host::ancestorHash (none: the execution knows no chain).
  Evm(state::StateDB& state, Rules rules, const TxContext& ctx, BlockHashFn blockHash = {}, AncestorFn ancestor = {});

  Rules rules() const { return rules_; }
  // Reports every instruction of every frame to tracer (null: none).
  void setTracer(Tracer* tracer) { tracer_ = tracer; }
  state::StateDB& state() { return state_; }

  // Runs a message of any kind. Top-level messages have depth 0: such a call runs under the unit the calling
  // thread runs (eth::UnitScope), whose abort flag it takes as it begins, for all of its frames and the
  // precompiled contracts they call, on whatever thread they run. Outside a unit nothing aborts it.
  ExecResult call(const Message& msg) override;
  const std::atomic<bool>& abortFlag() const override { return *abort_; }

  // What ended a run other than its code, kept for the whole life of the machine (one per transaction or
  // call): whether any frame stopped on the abort flag (a frame's caller may go on and succeed, so the top
  // frame's status alone cannot tell), and the failure of this machine (out of memory in a precompiled
  // contract, "" when none). Either means the run's outcome is no verdict on its input; after a machine
  // failure every further call fails at once.
  bool aborted() const { return aborted_; }
  const std::string& machineFault() const { return fault_; }

  bool accountExists(const Address& a) override { return state_.exist(a); }
  bool accountEmpty(const Address& a) override { return state_.empty(a); }
  uint256 getBalance(const Address& a) override { return state_.getBalance(a); }
  size_t getCodeSize(const Address& a) override { return state_.getCodeSize(a); }
  Hash getCodeHash(const Address& a) override;
  size_t copyCode(const Address& a, size_t offset, std::span<uint8_t> out) override;
  uint256 getStorage(const Address& a, const uint256& key) override { return state_.getState(a, key); }
  StorageSlot getStorageSlot(const Address& a, const uint256& key) override {
    return {state_.getCommittedState(a, key), state_.getState(a, key)};
  }
  void setStorage(const Address& a, const uint256& key, const uint256& value) override {
    state_.setState(a, key, value);
  }
  void addRefund(int64_t delta) override;
  bool selfdestruct(const Address& a, const Address& beneficiary) override;
  Hash getBlockHash(uint64_t number) override { return blockHash_ ? blockHash_(number) : Hash(); }
  Result<Hash> ancestorHash(uint64_t number) override { return ancestor_ ? ancestor_(number) : Host::ancestorHash(number); }
  void emitLog(const Address& a, const uint256* topics, size_t numTopics, BytesView data) override;
  const TxContext& txContext() override { return ctx_; }

 private:
  ExecResult dispatch(const Message& msg);
  ExecResult callOrCode(const Message& msg);
  ExecResult create(const Message& msg);
  ExecResult runCode(const Message& msg, const Address& codeAddress);
  // Undoes a failed frame's state changes back to snapshot; true when it failed.
  bool undoIfFailed(ExecResult& r, int snapshot);

  state::StateDB& state_;
  Rules rules_;
  TxContext ctx_;
  BlockHashFn blockHash_;
  AncestorFn ancestor_;
  std::shared_ptr<const PrecompileTable> precompiles_;
  Tracer* tracer_ = nullptr;
  const std::atomic<bool>* abort_ = &executionAbort();  // the unit's, taken again at each top-level call
  bool aborted_ = false;
  std::string fault_;
};

}  // namespace eth::vm
