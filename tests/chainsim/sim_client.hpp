#pragma once
// The simulated chain (eth/sim) as a chain client. With autoSeal every accepted transaction is sealed into a
// block of its own at once, so waits end quickly; without it a test seals with sim->commit(). Hooks let a test
// see or change what the client answers.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "eth/sim/backend.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::tests::chainsim {

struct SimHooks {
  // Replaces the pending-nonce read.
  std::function<eth::Result<uint64_t>(const eth::Address&)> pendingNonce;
  // Called before a transaction is passed to the chain; an error comes back as the node's own error answer (a
  // refusal when its text is one of the node's: server::trans::RefusalOf), or, carrying a delivery
  // (eth::Delivery), is the transport's failure as it is.
  std::function<eth::Result<void>(const eth::Transaction&)> beforeSend;
  // Answers true for a transaction the chain takes but whose answer is lost (a transport error comes back).
  std::function<bool(const eth::Transaction&)> loseAnswer;
  // Called once the chain has taken a transaction; an error is what its sender gets in place of the
  // acknowledgement, as the node's own error answer (a gateway's time-out, "already known").
  std::function<eth::Result<void>(const eth::Transaction&)> afterSend;
  // Answers true for a transaction the node should accept but lose (it never reaches the chain).
  std::function<bool(const eth::Transaction&)> swallow;
  // Replaces the receipt read.
  std::function<eth::Result<std::optional<eth::Receipt>>(const eth::Hash&)> receipt;
  // Replaces the transaction read by hash.
  std::function<eth::Result<std::optional<std::pair<eth::Transaction, bool>>>(const eth::Hash&)> byHash;
};

class SimClient final : public server::trans::ChainClient {
 public:
  SimClient(std::shared_ptr<eth::sim::SimulatedBackend> sim, bool autoSeal, std::shared_ptr<SimHooks> hooks,
            std::shared_ptr<std::atomic<int>> open);
  ~SimClient() override;

  eth::Result<eth::Bytes> codeAt(const eth::Address& a, std::optional<uint64_t> block) override;
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& msg, std::optional<uint64_t> block) override;
  eth::Result<eth::Bytes> pendingCodeAt(const eth::Address& a) override;
  eth::Result<uint64_t> pendingNonceAt(const eth::Address& a) override;
  eth::Result<eth::uint256> suggestGasPrice() override;
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg& msg) override;
  eth::Result<void> sendTransaction(const eth::Transaction& tx) override;
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override;
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override;

  eth::Result<uint64_t> networkID() override;
  eth::Result<uint64_t> chainID() override;
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t> number) override;
  eth::Result<eth::uint256> balanceAt(const eth::Address& a, std::optional<uint64_t> block) override;
  eth::Result<uint64_t> nonceAt(const eth::Address& a, std::optional<uint64_t> block) override;
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash& tx) override;
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash& tx) override;
  void close() override;

 private:
  eth::Result<void> usable() const;
  std::shared_ptr<eth::sim::SimulatedBackend> sim_;
  bool autoSeal_;
  std::shared_ptr<SimHooks> hooks_;
  std::shared_ptr<std::atomic<int>> open_;
  std::atomic<bool> closed_{false};
};

// A simulated chain and a maker of its clients, counting the clients left open.
class SimChain {
 public:
  // Accounts funded with 1000 ether each (test keys 1..n); a block gas limit that fits batches of 100.
  explicit SimChain(int accounts = 4, bool autoSeal = true);
  server::trans::ClientMaker Maker();
  // A transaction manager of account i, signing with the chain id.
  server::trans::TransManPtr Manager(int i, const log::Log* lg = nullptr);
  int OpenClients() const { return open_->load(); }

  std::shared_ptr<eth::sim::SimulatedBackend> sim;
  std::vector<eth::PrivateKey> keys;
  std::shared_ptr<SimHooks> hooks = std::make_shared<SimHooks>();
  bool autoSeal;

 private:
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vyn::tests::chainsim
