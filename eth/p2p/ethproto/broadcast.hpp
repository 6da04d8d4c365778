#pragma once
// Propagation: new chain heads go to the peers that do not know them, on one thread; new pool transactions
// likewise, on another. Transactions and transaction announcements from peers go to the pool (announced ones
// are fetched first, without waiting for the answer).
#include <stop_token>
#include <thread>

#include "eth/p2p/ethproto/config.hpp"
#include "eth/p2p/ethproto/peers.hpp"

namespace eth::p2p::ethproto {

class Broadcaster {
 public:
  Broadcaster(const HandlerConfig& cfg, PeerSet& peers) : cfg_(cfg), peers_(peers) {}

  void start();
  void requestStop();
  void join();

  Result<void> onTransactions(PeerState& ps, BytesView payload);
  Result<void> onPooledHashes(PeerState& ps, BytesView payload);
  // Pooled transactions that were not awaited: the answers to onPooledHashes' requests.
  Result<void> onPooledTransactions(PeerState& ps, BytesView payload);

 private:
  void blockLoop(std::stop_token st);
  void txLoop(std::stop_token st);
  void sendBlock(const Block& b);
  void sendTxs(const std::vector<Transaction>& txs);

  const HandlerConfig& cfg_;
  PeerSet& peers_;
  std::jthread blockThread_, txThread_;
};

}  // namespace eth::p2p::ethproto
