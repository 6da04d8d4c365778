#pragma once
// The chain's transaction pool as the chain protocol service sees it.
#include "eth/core/tx_pool.hpp"
#include "eth/p2p/ethproto/handler.hpp"

namespace eth::p2p::ethproto {

class CoreTxPool : public TxPool {
 public:
  explicit CoreTxPool(core::TxPool& pool) : pool_(pool) {}
  // Refusals (known, underpriced, bad nonce ...) are the pool's business: a peer is not blamed for them.
  void addRemotes(const std::vector<Transaction>& txs) override { (void)pool_.addRemotes(txs); }
  std::optional<Transaction> get(const Hash& hash) const override { return pool_.get(hash); }
  std::vector<Transaction> pending() const override {
    std::vector<Transaction> out;
    for (const auto& [addr, txs] : pool_.pending()) out.insert(out.end(), txs.begin(), txs.end());
    return out;
  }
  std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) override {
    return pool_.subscribeNewTxsEvent(std::move(ch));
  }

 private:
  core::TxPool& pool_;
};

}  // namespace eth::p2p::ethproto
