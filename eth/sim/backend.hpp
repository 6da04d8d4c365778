#pragma once
// A simulated backend: an in-process chain for tests. Transactions sent to it run at once on a pending
// state (the block being assembled); commit() seals that block onto the chain, rollback() drops it. Calls
// and code reads work against any canonical block or the pending state; logs can be queried and watched.
// It offers the contract layer's caller, pending caller, transactor and filterer faces, and the chain
// reads tests need (receipts, transactions, blocks, balances, new heads).
#include <map>
#include <memory>
#include <mutex>

#include "eth/abi/bind/backend.hpp"
#include "eth/engines/faker.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/core/genesis.hpp"

namespace eth::sim {

inline constexpr const char* kErrNotFound = "not found";
inline constexpr const char* kErrBlockNotFound = "block not found";

class SimulatedBackend final : public bind::ContractBackend, public bind::PendingContractCaller {
 public:
  // A chain whose genesis holds alloc, with every rule set through Istanbul from block 0.
  static std::shared_ptr<SimulatedBackend> create(std::map<Address, core::GenesisAccount> alloc,
                                                  uint64_t gasLimit = 8'000'000, uint64_t chainId = 1337);
  ~SimulatedBackend() override;

  // Seals the pending block onto the chain; returns its hash.
  Result<Hash> commit();
  // Drops the pending block's transactions.
  void rollback();
  // Moves the pending block's time forward; only while it holds no transactions.
  Result<void> adjustTime(uint64_t seconds);
  core::BlockChain& blockchain() { return *chain_; }
  uint64_t chainId() const { return chainId_; }

  // Caller faces. block: none = the latest block.
  Result<Bytes> codeAt(const Address& a, std::optional<uint64_t> block) override;
  Result<Bytes> callContract(const bind::CallMsg& msg, std::optional<uint64_t> block) override;
  Result<Bytes> pendingCodeAt(const Address& a) override;
  Result<Bytes> pendingCallContract(const bind::CallMsg& msg) override;
  // Transactor face.
  Result<uint64_t> pendingNonceAt(const Address& a) override;
  Result<uint256> suggestGasPrice() override { return uint256(1); }
  Result<uint64_t> estimateGas(const bind::CallMsg& msg) override;
  Result<void> sendTransaction(const Transaction& tx) override;
  // Filterer face.
  Result<std::vector<Log>> filterLogs(const bind::FilterQuery& q) override;
  Result<std::shared_ptr<event::Subscription>> subscribeFilterLogs(const bind::FilterQuery& q,
                                                                   std::shared_ptr<event::Chan<Log>> sink) override;

  // Chain reads.
  Result<uint256> balanceAt(const Address& a, std::optional<uint64_t> block);
  Result<uint64_t> nonceAt(const Address& a, std::optional<uint64_t> block);
  Result<Hash> storageAt(const Address& a, const Hash& key, std::optional<uint64_t> block);
  Result<Receipt> transactionReceipt(const Hash& txHash);
  // The transaction and whether it is still pending.
  Result<std::pair<Transaction, bool>> transactionByHash(const Hash& txHash);
  Result<Block> blockByNumber(std::optional<uint64_t> number);
  Result<Block> blockByHash(const Hash& hash);
  Result<Header> headerByNumber(std::optional<uint64_t> number);
  Block pendingBlock();
  Result<std::shared_ptr<event::Subscription>> subscribeNewHead(std::shared_ptr<event::Chan<Header>> sink);

 private:
  SimulatedBackend() = default;
  void resetPending();  // mu_ held
  Result<Header> headerAt(std::optional<uint64_t> number) const;
  Result<state::StateDB> stateAt(std::optional<uint64_t> number) const;
  Result<Bytes> call(const bind::CallMsg& msg, const Header& header, const state::StateDB& st);

  mutable std::mutex mu_;
  uint64_t chainId_ = 0;
  db::MemoryDB db_;
  std::shared_ptr<engines::Faker> engine_;
  std::unique_ptr<core::BlockChain> chain_;
  // The pending block.
  Header pendingHeader_;
  std::unique_ptr<state::StateDB> pendingState_;
  std::vector<Transaction> pendingTxs_;
  std::vector<Receipt> pendingReceipts_;
  uint64_t pendingGasLeft_ = 0;
};

}  // namespace eth::sim
