#pragma once
// The import queue of propagated blocks. A peer's messages are read on one thread, its pings and pongs among
// them; a block import may take many seconds (it has no time limit and must not have one), so the reading
// thread only decodes a NewBlock and queues it here, and one thread of this part imports the queued blocks in
// the order they came. The queue is bounded in blocks and bytes: a block that finds it full is left to the
// synchroniser, which fetches it from the peer as a block the peer wants us to have. A block that fails its
// import costs the peer that sent it its connection; one whose parent is unknown, or that finds the chain's
// future queue full (no verdict on it or its sender), asks for a synchronisation. One the chain queues for its
// time is noted with its sender, whom its refusal when it is due costs the same as a bad block.
//
// Life cycle: start() before peers come; requestStop() and join() on stop: the stop cuts the import in
// progress short (no verdict on its block: it is fetched again after the next start), join waits for it to
// end, then the queue is dropped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include "eth/p2p/ethproto/config.hpp"
#include "eth/p2p/ethproto/peers.hpp"

namespace eth::p2p::ethproto {

inline constexpr size_t kMaxImportQueue = 64;                  // blocks waiting for import
inline constexpr size_t kMaxImportQueueBytes = 64 * 1024 * 1024;  // their encoded sizes together

class Importer {
 public:
  // wantSync is asked for when a block's parent turns out to be unknown; badPeer is told of a peer whose block
  // failed its import (before it is disconnected); queued of a block the chain queued for its time.
  Importer(const HandlerConfig& cfg, std::function<void()> wantSync, std::function<void(const PeerState&)> badPeer = {},
           std::function<void(const PeerState&, const Hash&)> queued = {})
      : cfg_(cfg), wantSync_(std::move(wantSync)), badPeer_(std::move(badPeer)), queued_(std::move(queued)) {}

  void start();
  void requestStop();
  void join();

  // A block that ps propagates (NewBlock): noted as the peer's head when it weighs at least as much as the one
  // known, then queued for import, or left to the synchroniser when its parent is neither known nor queued or
  // the queue is full. Only decodes and looks up: it runs on the peer's reading thread.
  Result<void> onNewBlock(const std::shared_ptr<PeerState>& ps, BytesView payload);

  enum class Queued { Added, AlreadyQueued, Full };
  // Queues a block that ps propagated; size is what it took on the wire.
  Queued enqueue(const std::shared_ptr<PeerState>& ps, Block block, size_t size);
  // Whether a block with this hash waits for import or is being imported.
  bool holds(const Hash& hash) const;

 private:
  struct Item {
    std::shared_ptr<PeerState> from;
    Block block;
    Hash hash;
    size_t size;
  };
  void loop(std::stop_token st);
  void importOne(const Item& item);

  const HandlerConfig& cfg_;
  std::function<void()> wantSync_;
  std::function<void(const PeerState&)> badPeer_;
  std::function<void(const PeerState&, const Hash&)> queued_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;
  std::unordered_set<Hash> held_;  // hashes of the queued blocks and of the one being imported
  size_t bytes_ = 0;
  std::jthread thread_;
};

}  // namespace eth::p2p::ethproto
