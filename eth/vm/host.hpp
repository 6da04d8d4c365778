#pragma once
// What the interpreter sees of the world: a narrow host interface. The state, its journal, the chain and
// nested calls all live behind it, so the interpreter itself stays pure and can be driven by a fake host.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/uint256.hpp"
#include "eth/vm/rules.hpp"

namespace eth::vm {

enum class Status : uint8_t {
  Success,
  Revert,
  OutOfGas,
  InvalidInstruction,     // the designated INVALID byte 0xfe
  UndefinedInstruction,   // a byte that is no instruction under the active rules
  StackUnderflow,
  StackOverflow,
  BadJumpDestination,
  ReturnDataOutOfBounds,
  WriteProtection,        // a state change inside a static call
  CallDepthExceeded,
  InsufficientBalance,
  ContractAddressCollision,
  CodeSizeExceeded,
  PrecompileFailure,
  NonceOverflow,
  Aborted,                // stopped from outside (a time limit, a stop), or after a failure of the machine
};
std::string_view statusText(Status s);

enum class CallKind : uint8_t { Call, CallCode, DelegateCall, StaticCall, Create, Create2 };

struct Message {
  CallKind kind = CallKind::Call;
  bool isStatic = false;
  int depth = 0;
  int64_t gas = 0;
  Address recipient;    // the account whose storage and balance the code acts on (the new one for creates)
  Address sender;       // CALLER
  Address codeAddress;  // whose code runs (differs from recipient for CALLCODE and DELEGATECALL)
  uint256 value;        // CALLVALUE (the caller's value for DELEGATECALL, which transfers nothing)
  BytesView input;      // call data, or the init code of a create
  uint256 salt;         // CREATE2
};

struct ExecResult {
  Status status = Status::Success;
  int64_t gasLeft = 0;
  Bytes output;            // return data, or revert data
  Address createAddress;   // for creates that succeeded
};

struct TxContext {
  Address origin;
  uint256 gasPrice;
  Address coinbase;
  uint64_t number = 0;
  uint64_t timestamp = 0;
  uint64_t gasLimit = 0;
  uint256 difficulty;
  uint256 chainId;
};

// Original (value at the start of the transaction) and current value of a storage slot.
struct StorageSlot {
  uint256 original;
  uint256 current;
};

// The abort flag of the unit the calling thread runs (eth::unitAbortFlag), or one never raised outside a unit.
inline const std::atomic<bool>& executionAbort() noexcept {
  static const std::atomic<bool> kNever{false};
  const std::atomic<bool>* f = eth::unitAbortFlag();
  return f ? *f : kNever;
}

class Host {
 public:
  virtual ~Host() = default;
  virtual bool accountExists(const Address& a) = 0;
  // No code, zero nonce and zero balance (an account that does not exist is empty as well).
  virtual bool accountEmpty(const Address& a) = 0;
  virtual uint256 getBalance(const Address& a) = 0;
  virtual size_t getCodeSize(const Address& a) = 0;
  // Zero for an account that does not exist or is empty.
  virtual Hash getCodeHash(const Address& a) = 0;
  // Copies code bytes from offset into out (up to out's size); returns the number copied.
  virtual size_t copyCode(const Address& a, size_t offset, std::span<uint8_t> out) = 0;
  virtual uint256 getStorage(const Address& a, const uint256& key) = 0;
  virtual StorageSlot getStorageSlot(const Address& a, const uint256& key) = 0;
  virtual void setStorage(const Address& a, const uint256& key, const uint256& value) = 0;
  virtual void addRefund(int64_t delta) = 0;  // delta may be negative
  // Marks a for destruction and moves its balance to beneficiary; true when a was not marked before.
  virtual bool selfdestruct(const Address& a, const Address& beneficiary) = 0;
  virtual ExecResult call(const Message& msg) = 0;
  virtual Hash getBlockHash(uint64_t number) = 0;
  // The hash of the block at number on the chain the execution stands on, at any depth (BLOCKHASH sees 256):
  // the ancestor at that height of the block being built or imported (its parent at most), or of the block a
  // read-only call is made at (that block at most), found by the parent hashes of that chain, never by the
  // canonical chain's number alone. ErrorKind::MachineFault when the host knows no chain or the chain below it
  // is not all there, and when number is past the block it stands on; ErrorKind::Stopped when the unit's abort
  // ended the walk. Either is no verdict on the execution.
  virtual Result<Hash> ancestorHash(uint64_t number) {
    (void)number;
    return fail(ErrorKind::MachineFault, "no chain known to the execution");
  }
  virtual void emitLog(const Address& a, const uint256* topics, size_t numTopics, BytesView data) = 0;
  virtual const TxContext& txContext() = 0;

  // The abort of the execution (eth/common/unit.hpp): the flag of the unit the calling thread runs, raised from
  // outside to stop it (a read-only call's time limit, a transaction's guard while a block is built, the node's
  // stop while a block is imported, which then ends with no verdict on the block); one never raised outside a
  // unit. The interpreter takes it once per frame and checks it at jumps, the machine at each call, and
  // long-running precompiled contracts while they work; execution then ends with Status::Aborted. A host that
  // runs many frames may take it once, as the execution begins, and give the same flag to each.
  virtual const std::atomic<bool>& abortFlag() const { return executionAbort(); }
};

}  // namespace eth::vm
