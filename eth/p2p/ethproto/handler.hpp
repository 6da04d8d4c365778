#pragma once
// The chain protocol service: status exchange (network id, total difficulty, head, genesis, fork id), serving
// headers, bodies, receipts and pooled transactions, full synchronisation from the peer with the most total
// difficulty, and propagation of new blocks and transactions. Peers on another network or genesis, with an
// incompatible fork id, or that send bad blocks or malformed messages are disconnected.
//
// Owner's order: create the handler, put protocol() into the peer server's configuration, start both; stop
// the peer server before the handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "eth/core/blockchain.hpp"
#include "eth/core/events.hpp"
#include "eth/event/chan.hpp"
#include "eth/event/subscription.hpp"
#include "eth/p2p/ethwire/messages.hpp"
#include "eth/p2p/server.hpp"

namespace eth::p2p::ethproto {

// What the handler needs of the transaction pool.
class TxPool {
 public:
  virtual ~TxPool() = default;
  // Transactions from peers; the pool decides which to keep.
  virtual void addRemotes(const std::vector<Transaction>& txs) = 0;
  virtual std::optional<Transaction> get(const Hash& hash) const = 0;
  // Executable transactions, announced to peers that connect.
  virtual std::vector<Transaction> pending() const = 0;
  virtual std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) = 0;
};

struct HandlerConfig {
  uint64_t networkId = 1;
  core::BlockChain* chain = nullptr;      // required
  std::shared_ptr<TxPool> txPool;         // optional
  std::chrono::milliseconds requestTimeout{10000};
  std::chrono::milliseconds syncInterval{2000};  // how often to look for a better peer without being told
  core::LogFn log;
};

// Limits of what one reply carries.
inline constexpr uint64_t kMaxHeadersServe = 1024;
inline constexpr uint64_t kMaxBodiesServe = 1024;
inline constexpr size_t kSoftResponseLimit = 2 * 1024 * 1024;
inline constexpr uint64_t kMaxHeaderFetch = 192;
inline constexpr uint64_t kMaxBodyFetch = 128;

class Handler {
 public:
  explicit Handler(HandlerConfig cfg);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Protocol protocol();
  void start();
  void stop();

  // Peers that completed the status exchange.
  size_t peerCount() const;
  bool syncing() const { return syncing_.load(); }
  // Asks the synchroniser to look for a better peer now.
  void triggerSync();

 private:
  struct PeerState;
  struct PendingRequest;

  Result<void> onAdd(const std::shared_ptr<Peer>& p);
  Result<void> onMessage(const std::shared_ptr<Peer>& p, uint64_t code, BytesView payload);
  void onRemove(const std::shared_ptr<Peer>& p);
  std::shared_ptr<PeerState> state(const std::shared_ptr<Peer>& p) const;

  ethwire::Status localStatus() const;
  std::vector<uint64_t> forkBlocks() const;
  Result<void> handleStatus(PeerState& ps, BytesView payload);
  Result<void> handleNewBlock(const std::shared_ptr<PeerState>& ps, BytesView payload);
  Result<void> deliver(PeerState& ps, uint64_t code, BytesView payload);
  Result<void> serveHeaders(PeerState& ps, BytesView payload);
  Result<void> serveBodies(PeerState& ps, BytesView payload);
  Result<void> serveReceipts(PeerState& ps, BytesView payload);
  Result<void> servePooled(PeerState& ps, BytesView payload);

  // Sends a request and waits for the reply with the same request id.
  Result<Bytes> request(PeerState& ps, uint64_t code, uint64_t replyCode, const std::function<Bytes(uint64_t)>& build);
  Result<std::vector<Header>> fetchHeaders(PeerState& ps, ethwire::HashOrNumber origin, uint64_t amount);
  Result<std::vector<Body>> fetchBodies(PeerState& ps, const std::vector<Hash>& hashes);

  void syncLoop(std::stop_token st);
  // Brings the local chain up to the peer's head; an error names what the peer did wrong.
  Result<void> syncWith(const std::shared_ptr<PeerState>& ps, std::stop_token st);
  Result<uint64_t> findAncestor(PeerState& ps, uint64_t remoteHeight);
  void broadcastLoop(std::stop_token st);
  void txBroadcastLoop(std::stop_token st);
  void broadcastBlock(const Block& b);
  void broadcastTxs(const std::vector<Transaction>& txs);
  void log(std::string_view level, std::string_view msg, std::vector<std::pair<std::string, std::string>> f = {}) const;

  HandlerConfig cfg_;
  mutable std::mutex mu_;
  std::map<PublicKey, std::shared_ptr<PeerState>> peers_;
  std::atomic<uint64_t> nextRequestId_{1};
  std::atomic<bool> syncing_{false};
  std::atomic<bool> running_{false};
  std::mutex syncMu_;
  std::condition_variable_any syncCv_;
  bool syncWanted_ = false;
  std::jthread syncThread_, broadcastThread_, txThread_;
};

}  // namespace eth::p2p::ethproto
