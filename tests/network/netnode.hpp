#pragma once
// A chain node for network tests: the chain in LevelDB under its data folder, the node key in the folder's
// "nodekey" file, a Clique chain whose validators are given, the transaction pool, the peer server on
// 127.0.0.1 with static nodes, the chain protocol service and, for a validator asked to seal, the miner
// signing with the node key (knowing from the peers when the node is behind them); when asked, the node's own
// JSON-RPC endpoint (the eth namespace) and the ExternalCall contract that calls it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth/api/apis.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/core/genesis.hpp"
#include "eth/core/tx_pool.hpp"
#include "eth/db/kv.hpp"
#include "eth/miner/miner.hpp"
#include "eth/p2p/ethproto/core_pool.hpp"
#include "eth/p2p/ethproto/handler.hpp"
#include "eth/p2p/server.hpp"
#include "eth/rpc/http.hpp"
#include "src/consensus/clique/clique.hpp"

namespace vyn::tests::network {

struct NetNodeConfig {
  std::filesystem::path dataDir;
  uint16_t port = 0;
  uint64_t networkId = 955101;
  std::vector<std::string> staticNodes;  // enode URLs
  std::vector<eth::Address> validators;  // the genesis signer list
  bool seal = false;
  // The eth namespace over HTTP on a free loopback port, and the ExternalCall contract at 0x..fd calling it.
  bool externalCall = false;
  // The endpoint's connection limit (0: its default); WebSocket connections are served too (with a limit), as
  // held connections the endpoint never closes for room.
  size_t maxConnections = 0;
  // The Clique period in seconds (0: a block as soon as there is a transaction to seal).
  uint64_t period = 1;
  // The URL the ExternalCall contract calls in place of the node's own endpoint (with externalCall).
  std::string callEndpoint;
};

// The chain every test node starts from: Clique with the period (one second unless given) over the
// validators, the first test key funded.
eth::core::Genesis networkGenesis(const std::vector<eth::Address>& validators, uint64_t period = 1);

class NetNode {
 public:
  static eth::Result<std::unique_ptr<NetNode>> start(NetNodeConfig cfg);
  ~NetNode();

  std::string enode() const { return server_->self().url(); }
  eth::core::BlockChain& chain() { return *chain_; }
  eth::core::TxPool& pool() { return *pool_; }
  vyn::consensus::clique::Clique& engine() { return *engine_; }
  size_t peerCount() const { return handler_->peerCount(); }
  // Starts sealing with the node key (once; a node started with seal set already does).
  void startSealing();
  // The URL of the node's JSON-RPC endpoint ("" without one).
  std::string rpcUrl() const;
  void stop();

 private:
  NetNode() = default;

  NetNodeConfig cfg_;
  std::unique_ptr<eth::db::KeyValueStore> db_;
  std::shared_ptr<vyn::consensus::clique::Clique> engine_;
  std::unique_ptr<eth::core::BlockChain> chain_;
  std::unique_ptr<eth::core::TxPool> pool_;
  std::shared_ptr<eth::p2p::ethproto::CoreTxPool> poolView_;
  std::unique_ptr<eth::miner::Miner> miner_;
  std::unique_ptr<eth::p2p::ethproto::Handler> handler_;
  std::unique_ptr<eth::p2p::Server> server_;
  std::shared_ptr<eth::api::Backend> backend_;
  std::unique_ptr<eth::api::StandardAPIs> apis_;
  std::unique_ptr<eth::rpc::HttpEndpoint> rpc_;
  std::optional<eth::PrivateKey> key_;
  bool stopped_ = false;
};

}  // namespace vyn::tests::network
