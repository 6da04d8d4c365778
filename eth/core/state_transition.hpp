#pragma once
// Applying one message (a transaction, or a read-only call) to the state: the checks that make a
// transaction invalid, buying gas, the intrinsic gas, running the machine, refunds and paying the coinbase.
#include <cstdint>
#include <optional>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"
#include "eth/state/statedb.hpp"
#include "eth/vm/evm.hpp"

namespace eth::core {

// Texts of the errors that make a transaction invalid (it changes nothing and cannot enter a block).
inline constexpr const char* kErrNonceTooLow = "nonce too low";
inline constexpr const char* kErrNonceTooHigh = "nonce too high";
inline constexpr const char* kErrInsufficientFunds = "insufficient funds for gas * price + value";
inline constexpr const char* kErrIntrinsicGas = "intrinsic gas too low";
inline constexpr const char* kErrGasLimitReached = "gas limit reached";
inline constexpr const char* kErrGasUintOverflow = "gas uint64 overflow";
inline constexpr const char* kErrSenderNoEOA = "sender not an eoa";
inline constexpr const char* kErrNonceMax = "nonce has max value";

// Gas left in the block for further transactions.
class GasPool {
 public:
  explicit GasPool(uint64_t gas) : gas_(gas) {}
  Result<void> sub(uint64_t g) {
    if (g > gas_) return fail(ErrorKind::GasLimitReached, kErrGasLimitReached);
    gas_ -= g;
    return {};
  }
  void add(uint64_t g) { gas_ = g > UINT64_MAX - gas_ ? UINT64_MAX : gas_ + g; }
  uint64_t gas() const { return gas_; }

 private:
  uint64_t gas_;
};

struct Message {
  Address from;
  std::optional<Address> to;  // none: contract creation
  uint64_t nonce = 0;
  uint256 value;
  uint64_t gasLimit = 0;
  uint256 gasPrice;
  Bytes data;
  bool checkNonce = true;  // false for read-only calls
};

struct ExecutionResult {
  uint64_t usedGas = 0;
  vm::Status status = vm::Status::Success;
  Bytes returnData;                       // the output, or the revert data
  std::optional<Address> contractAddress;  // for a creation that succeeded
  bool failed() const { return status != vm::Status::Success; }
};

// Gas charged before any code runs: 21000 (53000 to create from Homestead on) plus the data bytes
// (4 per zero byte, 68 per other byte; 16 from Istanbul on).
Result<uint64_t> intrinsicGas(BytesView data, bool contractCreation, vm::Rules rules);

// Applies msg. An error means the message is invalid: the state and the pool are left as they were.
// Otherwise the state holds the message's effects (not yet finalised) and the result tells how it ended.
Result<ExecutionResult> applyMessage(vm::Evm& evm, const Message& msg, GasPool& pool);

// Keccak-256 of the RLP list of logs [address, [topics...], data].
Hash logsHash(const std::vector<state::LogEntry>& logs);

}  // namespace eth::core
