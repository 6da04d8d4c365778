#pragma once
// The chain protocol service: status exchange (network id, total difficulty, head, genesis, fork id), serving
// headers, bodies, receipts and pooled transactions, full synchronisation from the peer with the most total
// difficulty, and propagation of new blocks and transactions. Peers on another network or genesis, with an
// incompatible fork id, or that send bad blocks or malformed messages are disconnected.
//
// The handler routes each peer's messages to the part doing that job: StatusExchange (status.hpp), Responder
// (serving.hpp), Synchroniser (sync.hpp, its own thread), Importer (import.hpp, its own thread) and
// Broadcaster (broadcast.hpp, two threads). The routing runs on the peer's reading thread and does only
// bounded work there: decoding, lookups and bounded replies. Block imports, whose time grows with the block,
// run on the importer's and the synchroniser's threads, so pings and replies are read while a block imports.
//
// Owner's order: create the handler, put protocol() into the peer server's configuration, start both; stop
// the peer server before the handler.
#include <atomic>
#include <memory>

#include "eth/p2p/ethproto/broadcast.hpp"
#include "eth/p2p/ethproto/config.hpp"
#include "eth/p2p/ethproto/import.hpp"
#include "eth/p2p/ethproto/peers.hpp"
#include "eth/p2p/ethproto/serving.hpp"
#include "eth/p2p/ethproto/status.hpp"
#include "eth/p2p/ethproto/sync.hpp"
#include "eth/p2p/server.hpp"

namespace eth::p2p::ethproto {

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
  size_t peerCount() const { return peers_.readyCount(); }
  bool syncing() const { return sync_.syncing(); }
  // Whether the local head is behind the best its peers have: it synchronises, or a ready peer's total
  // difficulty is above the head's. A peer may overstate its own: this is for judging what the chain's growth
  // clears, never for what a valid block is.
  bool behindPeers() const;
  // Asks the synchroniser to look for a better peer now.
  void triggerSync() { sync_.trigger(); }

  // For the node's administrators (info.cpp), as JSON texts: this node's network, total difficulty,
  // genesis, chain configuration and head; a peer's protocol version, total difficulty and head as its
  // status said (empty before the status exchange is done).
  std::string nodeInfo() const;
  std::string peerInfo(const std::shared_ptr<Peer>& p) const;

 private:
  Result<void> onAdd(const std::shared_ptr<Peer>& p);
  Result<void> onMessage(const std::shared_ptr<Peer>& p, uint64_t code, BytesView payload);
  void onRemove(const std::shared_ptr<Peer>& p) { peers_.remove(p); }

  HandlerConfig cfg_;
  PeerSet peers_;
  Synchroniser sync_{cfg_, peers_};
  Importer importer_{cfg_, [this] { sync_.trigger(); }, [this](const PeerState& ps) { sync_.holdFailed(ps); },
                     [this](const PeerState& ps, const Hash& h) { sync_.noteQueued(ps, h); }};
  StatusExchange status_{cfg_, [this] { sync_.trigger(); }};
  Responder responder_{cfg_};
  Broadcaster broadcaster_{cfg_, peers_};
  std::unique_ptr<core::BlockChain::FutureRefusedHook> refusedHook_;  // while running
  std::atomic<bool> running_{false};
};

}  // namespace eth::p2p::ethproto
