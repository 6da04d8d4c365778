#pragma once
// A chain node for network tests: the chain in LevelDB under its data folder, the node key in the folder's
// "nodekey" file, the peer server on 127.0.0.1 with static nodes, the chain protocol service, a memory
// transaction pool and, when asked, a sealer that makes a block every period with the consensus-free engine.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eth/consensus/faker.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/db/kv.hpp"
#include "eth/event/feed.hpp"
#include "eth/p2p/ethproto/handler.hpp"
#include "eth/p2p/server.hpp"

namespace vyn::tests::network {

struct NetNodeConfig {
  std::filesystem::path dataDir;
  uint16_t port = 0;
  uint64_t networkId = 955101;
  std::vector<std::string> staticNodes;  // enode URLs
  bool seal = false;
  std::chrono::milliseconds period{200};
};

// Pending transactions by hash; included ones are dropped after each new head.
class MemoryPool : public eth::p2p::ethproto::TxPool {
 public:
  void addRemotes(const std::vector<eth::Transaction>& txs) override;
  std::optional<eth::Transaction> get(const eth::Hash& h) const override;
  std::vector<eth::Transaction> pending() const override;
  std::shared_ptr<eth::event::Subscription> subscribeNewTxs(
      std::shared_ptr<eth::event::Chan<eth::core::NewTxsEvent>> ch) override;
  void dropIncluded(const eth::core::BlockChain& chain);

 private:
  mutable std::mutex mu_;
  std::map<eth::Hash, eth::Transaction> txs_;
  eth::event::Feed<eth::core::NewTxsEvent> feed_;
};

class NetNode {
 public:
  static eth::Result<std::unique_ptr<NetNode>> start(NetNodeConfig cfg);
  ~NetNode();

  std::string enode() const { return server_->self().url(); }
  eth::core::BlockChain& chain() { return *chain_; }
  MemoryPool& pool() { return *pool_; }
  size_t peerCount() const { return handler_->peerCount(); }
  void stop();

 private:
  NetNode() = default;
  void sealLoop(std::stop_token st);

  NetNodeConfig cfg_;
  std::unique_ptr<eth::db::KeyValueStore> db_;
  std::shared_ptr<eth::consensus::Faker> engine_;
  std::unique_ptr<eth::core::BlockChain> chain_;
  std::shared_ptr<MemoryPool> pool_;
  std::unique_ptr<eth::p2p::ethproto::Handler> handler_;
  std::unique_ptr<eth::p2p::Server> server_;
  std::jthread sealer_;
  bool stopped_ = false;
};

}  // namespace vyn::tests::network
