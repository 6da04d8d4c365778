#pragma once
// What a bound contract needs of the chain: a caller face (calls and code at a block, or in the pending
// state), a transactor face (pending code and nonce, gas price, gas estimate, sending) and a filterer face
// (past logs and a subscription to new ones).
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/uint256.hpp"
#include "eth/event/chan.hpp"
#include "eth/event/subscription.hpp"
#include "eth/types/block.hpp"
#include "eth/types/transaction.hpp"

namespace eth::bind {

struct CallMsg {
  Address from;
  std::optional<Address> to;
  uint64_t gas = 0;
  uint256 gasPrice;
  uint256 value;
  Bytes data;
};

struct FilterQuery {
  std::optional<Hash> blockHash;     // a single block; excludes from/to
  std::optional<uint64_t> fromBlock;  // none: the latest block
  std::optional<uint64_t> toBlock;    // none: the latest block
  std::vector<Address> addresses;
  // Per position: any of the listed topics; an empty list matches anything.
  std::vector<std::vector<Hash>> topics;
};

class ContractCaller {
 public:
  virtual ~ContractCaller() = default;
  // block: none = the latest block.
  virtual Result<Bytes> codeAt(const Address& a, std::optional<uint64_t> block) = 0;
  virtual Result<Bytes> callContract(const CallMsg& msg, std::optional<uint64_t> block) = 0;
};

// Offered by backends that have a pending state.
class PendingContractCaller {
 public:
  virtual ~PendingContractCaller() = default;
  virtual Result<Bytes> pendingCodeAt(const Address& a) = 0;
  virtual Result<Bytes> pendingCallContract(const CallMsg& msg) = 0;
};

class ContractTransactor {
 public:
  virtual ~ContractTransactor() = default;
  virtual Result<Bytes> pendingCodeAt(const Address& a) = 0;
  virtual Result<uint64_t> pendingNonceAt(const Address& a) = 0;
  virtual Result<uint256> suggestGasPrice() = 0;
  virtual Result<uint64_t> estimateGas(const CallMsg& msg) = 0;
  virtual Result<void> sendTransaction(const Transaction& tx) = 0;
};

class ContractFilterer {
 public:
  virtual ~ContractFilterer() = default;
  virtual Result<std::vector<Log>> filterLogs(const FilterQuery& q) = 0;
  // New logs matching q go to sink until the subscription ends; sending to a full sink blocks (nothing is
  // dropped).
  virtual Result<std::shared_ptr<event::Subscription>> subscribeFilterLogs(const FilterQuery& q,
                                                                           std::shared_ptr<event::Chan<Log>> sink) = 0;
};

class ContractBackend : public ContractCaller, public ContractTransactor, public ContractFilterer {};

}  // namespace eth::bind
