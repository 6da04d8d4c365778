#pragma once
// Propagation: new chain heads go to the peers that do not know them, on one thread; new pool transactions
// likewise, on another. Transactions and transaction announcements from peers go to the pool (announced ones
// are fetched first, without waiting for the answer).
//
// The pool's work for peers runs on a third thread, never on a peer's reading thread: adding a message's
// transactions (a message may hold a hundred thousand, each a signature to recover under the pool's lock),
// looking up announced hashes, telling a new peer of the pending transactions. The reading thread decodes and
// queues; the queue is bounded in items and bytes (transactions of consecutive messages share one item), and
// work that finds it full is dropped: the transactions stay with their sender.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "eth/p2p/ethproto/config.hpp"
#include "eth/p2p/ethproto/peers.hpp"

namespace eth::p2p::ethproto {

inline constexpr size_t kMaxPoolWork = 1024;                   // queued pieces of pool work
inline constexpr size_t kMaxPoolWorkBytes = 32 * 1024 * 1024;  // their messages' sizes together
inline constexpr size_t kMaxPoolBatch = 4096;  // transactions of consecutive messages added to the pool at once

class Broadcaster {
 public:
  Broadcaster(const HandlerConfig& cfg, PeerSet& peers) : cfg_(cfg), peers_(peers) {}

  void start();
  void requestStop();
  void join();

  Result<void> onTransactions(const std::shared_ptr<PeerState>& ps, BytesView payload);
  Result<void> onPooledHashes(const std::shared_ptr<PeerState>& ps, BytesView payload);
  // Pooled transactions that were not awaited: the answers to onPooledHashes' requests.
  Result<void> onPooledTransactions(const std::shared_ptr<PeerState>& ps, BytesView payload);
  // Tells a peer that became ready the hashes of the pending transactions.
  void announcePending(const std::shared_ptr<PeerState>& ps);

 private:
  void blockLoop(std::stop_token st);
  void txLoop(std::stop_token st);
  void sendBlock(const Block& b);
  void sendTxs(const std::vector<Transaction>& txs);

  struct PoolWork {
    enum Kind { Add, Fetch, Announce } kind = Add;
    std::shared_ptr<PeerState> ps;
    std::vector<Transaction> txs;  // Add
    std::vector<Hash> hashes;      // Fetch
    size_t size = 0;
  };
  // Queues work for the pool thread; false (and nothing queued) when the queue is full or there is no pool.
  bool queue(PoolWork w);
  void poolLoop(std::stop_token st);
  void doWork(PoolWork& w);

  const HandlerConfig& cfg_;
  PeerSet& peers_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PoolWork> work_;
  size_t workBytes_ = 0;
  bool dropping_ = false;  // work was dropped since the queue was last empty (logged once per episode)
  std::jthread blockThread_, txThread_, poolThread_;
};

}  // namespace eth::p2p::ethproto
