#pragma once
// The peers of the chain protocol service and what is known of each: its status, the blocks and transactions
// it is known to have, and the requests waiting for its replies.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "eth/common/uint256.hpp"
#include "eth/p2p/server.hpp"

namespace eth::p2p::ethproto {

// Remembers the most recent hashes a peer is known to have, up to a bound.
class KnownSet {
 public:
  explicit KnownSet(size_t cap) : cap_(cap) {}
  void add(const Hash& h);
  bool has(const Hash& h) const { return set_.contains(h); }

 private:
  size_t cap_;
  std::unordered_set<Hash> set_;
  std::deque<Hash> order_;
};

struct PendingRequest {
  uint64_t replyCode = 0;
  std::optional<Bytes> reply;
};

// One peer; its fields are guarded by mu (cv wakes the requests waiting on it).
struct PeerState {
  std::shared_ptr<Peer> peer;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;  // the status exchange succeeded
  bool gone = false;   // removed, replaced or the service stopped: requests give up
  Hash head;
  uint256 td;
  Hash statusHead;  // the local head our status named
  KnownSet knownBlocks{1024};
  KnownSet knownTxs{32768};
  std::map<uint64_t, std::shared_ptr<PendingRequest>> pending;
  // Blocks the peer holds that the local chain did not know when it learnt of them (a head at equal total
  // difficulty, announced hashes, propagated blocks whose parent was missing): the synchroniser fetches them
  // with their ancestors. Oldest first, at most kMaxWanted.
  std::deque<Hash> wanted;
  static constexpr size_t kMaxWanted = 16;
  // Set when the last blocks this peer served could only be queued as future blocks (stamped ahead of the
  // local clock): the synchroniser does not ask it again while the local head is still `head` and the chain's
  // clock is before `until`, the time of the earliest of them. Then it would only serve them again.
  struct FutureHold {
    Hash head;
    uint64_t until = 0;
  };
  std::optional<FutureHold> futureHold;

  // Marks the peer gone and wakes its waiting requests.
  void release();
  // Adds a block to fetch (mu held); the oldest is forgotten past the bound.
  void want(const Hash& h);
};

class PeerSet {
 public:
  // Enters a new state for p, replacing (and releasing) that of a connection the server replaced.
  std::shared_ptr<PeerState> add(const std::shared_ptr<Peer>& p);
  // Removes p's state if it is still p's (not that of a newer connection) and releases it.
  void remove(const std::shared_ptr<Peer>& p);
  std::shared_ptr<PeerState> get(const std::shared_ptr<Peer>& p) const;
  std::vector<std::shared_ptr<PeerState>> all() const;
  // Runs f on each peer under the set's lock and the peer's own, in key order.
  void forEachLocked(const std::function<void(const std::shared_ptr<PeerState>&)>& f) const;
  size_t readyCount() const;
  // Releases every peer (on stop: requests in flight give up).
  void releaseAll();

  uint64_t nextRequestId() { return nextRequestId_++; }

 private:
  mutable std::mutex mu_;
  std::map<PublicKey, std::shared_ptr<PeerState>> peers_;
  std::atomic<uint64_t> nextRequestId_{1};
};

}  // namespace eth::p2p::ethproto
