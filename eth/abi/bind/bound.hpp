#pragma once
// A contract bound to an address: typed-free calls, transactions, deployment and event filtering on top of a
// backend. Error texts are the ones callers match ("no contract code at given address", "abi: ...").
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "eth/abi/abi.hpp"
#include "eth/abi/bind/backend.hpp"

namespace eth::bind {

inline constexpr const char* kErrNoCode = "no contract code at given address";
inline constexpr const char* kErrNoSigner = "no signer to authorize the transaction with";
inline constexpr const char* kErrNoPendingState = "backend does not support pending state";

struct CallOpts {
  bool pending = false;
  Address from;
  std::optional<uint64_t> blockNumber;  // none: the latest block
  std::stop_token cancel;
};

using SignerFn = std::function<Result<Transaction>(const Address&, const Transaction&)>;

struct TransactOpts {
  Address from;
  SignerFn signer;
  std::optional<uint64_t> nonce;    // none: the sender's pending nonce
  std::optional<uint256> value;     // none: zero
  std::optional<uint256> gasPrice;  // none: the backend's suggestion
  uint64_t gasLimit = 0;            // 0: estimated
  std::stop_token cancel;
  bool noSend = false;  // the transaction is built and signed but not submitted
  // Hears of every transaction signed on these options (signTx), whichever signer signed it, before it is
  // submitted: a caller that replaces the signer keeps what its owner records.
  std::function<void(const Transaction&)> onSigned;
};

// Signs tx with the options' signer and tells onSigned of the signed transaction: the one way a transaction is
// signed on options, for the bindings and for send functions that build their transaction themselves.
Result<Transaction> signTx(const TransactOpts& opts, const Transaction& tx);

struct FilterOpts {
  uint64_t start = 0;
  std::optional<uint64_t> end;  // none: up to the latest block
  std::stop_token cancel;
};

struct WatchOpts {
  std::optional<uint64_t> start;  // none: from now on
  std::stop_token cancel;
};

// A stream of logs of one event: the logs channel and the subscription that feeds it.
struct LogStream {
  std::shared_ptr<event::Chan<Log>> logs;
  std::shared_ptr<event::Subscription> sub;
};

// The parsed ABI of a JSON text of static storage duration (such as the texts of generated bindings), parsed
// once per text and shared, so that binding a contract costs no parse: request paths bind several contracts
// per request. The text is known by where it lies, so it must never be freed or changed. Safe for use by any
// number of tasks; a task finds the texts it used before without taking a lock.
Result<std::shared_ptr<const abi::ABI>> staticABI(std::string_view json);

class BoundContract {
 public:
  BoundContract(const Address& address, abi::ABI abi, std::shared_ptr<ContractCaller> caller,
                std::shared_ptr<ContractTransactor> transactor, std::shared_ptr<ContractFilterer> filterer);
  // The same over a parsed ABI shared with other bound contracts (it is only read).
  BoundContract(const Address& address, std::shared_ptr<const abi::ABI> abi, std::shared_ptr<ContractCaller> caller,
                std::shared_ptr<ContractTransactor> transactor, std::shared_ptr<ContractFilterer> filterer);

  const Address& address() const { return address_; }
  const abi::ABI& abi() const { return *abi_; }

  // Runs a view method and decodes its outputs. opts may be null (the latest block, zero sender).
  Result<std::vector<abi::Value>> call(const CallOpts* opts, std::string_view method, const std::vector<abi::Value>& args) const;
  Result<Transaction> transact(const TransactOpts& opts, std::string_view method, const std::vector<abi::Value>& args) const;
  // Sends the call data as it is (no selector added).
  Result<Transaction> rawTransact(const TransactOpts& opts, const Bytes& calldata) const;
  Result<Transaction> transfer(const TransactOpts& opts) const { return rawTransact(opts, {}); }

  // query: per indexed input of the event, in order, the values to match (empty = any).
  Result<LogStream> filterLogs(const FilterOpts& opts, std::string_view event, const std::vector<std::vector<abi::Value>>& query) const;
  Result<LogStream> watchLogs(const WatchOpts& opts, std::string_view event, const std::vector<std::vector<abi::Value>>& query) const;
  // Values of every input of the event in ABI order.
  Result<std::vector<abi::Value>> unpackLog(std::string_view event, const Log& log) const;
  // The same keyed by input name.
  Result<std::map<std::string, abi::Value>> unpackLogIntoMap(std::string_view event, const Log& log) const;

  // Shared with deployContract.
  Result<Transaction> transactData(const TransactOpts& opts, const std::optional<Address>& to, const Bytes& data) const;

 private:
  Result<FilterQuery> makeQuery(std::string_view event, const std::vector<std::vector<abi::Value>>& query) const;

  Address address_;
  std::shared_ptr<const abi::ABI> abi_;
  std::shared_ptr<ContractCaller> caller_;
  std::shared_ptr<ContractTransactor> transactor_;
  std::shared_ptr<ContractFilterer> filterer_;
};

struct Deployed {
  Address address;
  Transaction tx;
  std::shared_ptr<BoundContract> contract;
};

// Sends the creation code with the encoded constructor arguments; the address is the creation address of the
// sender and the transaction's nonce, returned before the transaction is mined.
Result<Deployed> deployContract(const TransactOpts& opts, const abi::ABI& abi, BytesView bytecode,
                                std::shared_ptr<ContractBackend> backend, const std::vector<abi::Value>& args);

// A signer callback for a key held in the process (the chain id selects EIP-155, none: Homestead).
SignerFn keySigner(const PrivateKey& key, std::optional<uint64_t> chainId);

}  // namespace eth::bind
