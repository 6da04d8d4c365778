#pragma once
// The chain protocol service: the chain database "chaindata" of a node, genesis set-up, the consensus engine,
// the chain, the transaction pool and the miner, offered to the node's RPC server through the standard
// namespaces (and the engine's and the miner's own) and started and stopped with the node.
#include <functional>
#include <memory>
#include <optional>

#include "eth/api/apis.hpp"
#include "eth/api/backend.hpp"
#include "eth/consensus/engine.hpp"
#include "eth/core/genesis.hpp"
#include "eth/core/tx_pool.hpp"
#include "eth/miner/miner.hpp"
#include "eth/node/node.hpp"

namespace eth::service {

// Makes the engine for the chain's stored configuration (the system's Clique engine when the configuration
// has a "clique" section). Without one, the consensus-free engine is used.
using EngineFactory =
    std::function<Result<std::shared_ptr<consensus::Engine>>(const params::ChainConfig&, db::KeyValueStore& chainDb)>;
// What became of a signature the engine asked the keystore for: null when it signed, else why the account could
// not sign (locked, or an unlock that ran out).
using SignOutcome = std::function<void(const Address& account, const Error* failure)>;
// Called by startMining with the beneficiary: lets the engine sign with the keystore (Clique's Authorize),
// reporting each signature's outcome (the miner is not sealing while the account cannot sign).
using Authorizer = std::function<Result<void>(consensus::Engine&, const Address& etherbase,
                                              std::shared_ptr<accounts::KeyStore> keystore, SignOutcome outcome)>;

struct Config {
  uint64_t networkId = 955101;
  std::optional<core::Genesis> genesis;  // written when the database holds none; else must match
  core::TxPoolConfig txPool;
  // The journal of the transactions the node's own clients sent, in the instance folder (txPool.journal, when
  // set, wins); empty, or a node without a data directory: none.
  std::string txJournal = "transactions.rlp";
  // Filters and subscriptions of the RPC namespaces, and the bounds of log queries.
  api::FilterLimits rpcFilters;
  uint64_t minerGasFloor = 0;  // 0: 20,000,000
  uint64_t minerGasCeil = 0;   // 0: 20,000,000
  Bytes minerExtra;
  // Wall time one transaction may take in a block this node builds (0: none); see eth/miner/miner.hpp.
  std::chrono::milliseconds minerTxTimeLimit{2000};
  int minerPeriodShare = 50;  // percent of the Clique period one block build may take
  core::LogFn log;  // the chain's and the miner's messages; default: their warnings on standard error
  bool noPruning = false;
  std::vector<std::string> discoveryUrls;
  uint64_t rpcGasCap = 25'000'000;
  uint256 gasPrice = uint256(1'000'000'000);  // suggested to clients
  EngineFactory engine;
  Authorizer authorize;
};

// The refusal of an etherbase other than the signing account of a Clique chain (miner_setEtherbase's error), and
// of any etherbase on a node of a Clique chain that has no signing account.
std::string etherbaseRefused(const Address& given, const Address& signer);
std::string etherbaseRefused(const Address& given);

class Ethereum final : public node::Lifecycle, public api::Backend, public std::enable_shared_from_this<Ethereum> {
 public:
  // Opens the chain, pool and miner on the node and registers the service with its APIs.
  static Result<std::shared_ptr<Ethereum>> create(node::Node& node, Config cfg);
  ~Ethereum() override;

  Result<void> start() override;
  Result<void> stop() override;

  consensus::Engine& engine() { return *engine_; }
  core::TxPool& txPool() { return *pool_; }
  miner::Miner& miner() { return *miner_; }
  const core::Genesis* genesis() const { return cfg_.genesis ? &*cfg_.genesis : nullptr; }
  Block genesisBlock() { return chain_->genesis(); }

  // The beneficiary of the blocks this node seals. On a Clique chain only the node's signing account is accepted
  // (the fees of a block go to its signer), on a node that seals and on one that does not alike: the account the
  // engine signs with once authorised, else the first etherbase set (the node's account, set at start), which
  // startMining then authorises.
  Result<void> setEtherbase(const Address& a);
  // The same for an administrator (miner_setEtherbase): on a Clique chain a node without a signing account yet
  // refuses every address, so that no call names the node's account before its start does.
  Result<void> adminSetEtherbase(const Address& a);
  std::optional<Address> etherbase() const;
  // Authorises the engine with the beneficiary (when an authoriser is set) and starts sealing.
  Result<void> startMining(int threads);
  void stopMining();

  // api::Backend
  core::BlockChain& chain() override { return *chain_; }
  uint64_t networkId() const override { return cfg_.networkId; }
  std::optional<api::Pending> pending() override;
  Result<void> sendTx(const Transaction& tx) override;
  std::optional<core::PooledTx> poolTransaction(const Hash& h) override { return pool_->find(h); }
  uint64_t poolNonce(const Address& a) override;
  api::PoolContent poolContent() override { return {pool_->pending(), pool_->queued()}; }
  uint256 suggestGasPrice() override { return cfg_.gasPrice; }
  std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) override {
    return pool_->subscribeNewTxsEvent(std::move(ch));
  }
  std::optional<Address> coinbase() override { return etherbase(); }
  bool mining() override { return miner_->mining(); }
  std::shared_ptr<accounts::KeyStore> keyStore() override { return node_.keyStore(); }
  uint64_t gasCap() const override { return cfg_.rpcGasCap; }
  bool insecureUnlockAllowed() const override { return node_.config().insecureUnlockAllowed; }
  std::string clientVersion() const override { return node_.config().nodeName(); }
  uint64_t peerCount() const override;
  // Where net_peerCount comes from: the node's peer server, when it has one (none: 0 peers).
  void setPeerCounter(std::function<uint64_t()> count);

 private:
  Ethereum(node::Node& node, Config cfg) : node_(node), cfg_(std::move(cfg)) {}
  std::vector<rpc::API> ownAPIs();

  node::Node& node_;
  Config cfg_;
  std::shared_ptr<db::KeyValueStore> db_;
  std::shared_ptr<consensus::Engine> engine_;
  std::unique_ptr<core::BlockChain> chain_;
  std::unique_ptr<core::TxPool> pool_;
  std::unique_ptr<miner::Miner> miner_;
  mutable std::mutex mu_;
  std::optional<Address> etherbase_;
  std::optional<Address> nodeAccount_;  // on a Clique chain: the first etherbase set, the account it signs with
  std::optional<Address> signingAccountLocked() const;  // mu_ held
  std::function<uint64_t()> peerCounter_;
};

}  // namespace eth::service
