#pragma once
// Full synchronisation from the peer with the most total difficulty, on a thread of its own: find the common
// ancestor, fetch headers and bodies in batches and import them (the requests wait on this thread; the peer's
// reading thread only hands each reply over). Blocks peers propagate are imported by the import queue
// (import.hpp), which leaves to this part those that do not link to the chain. A peer that serves a chain
// that does not hold together is disconnected.
//
// Competing heads: a peer whose head has as much total difficulty as ours but another hash (seen in its
// status), a hash it announces that we do not know, or a propagated block whose parent we lack, is fetched
// as a branch: headers from that block back to one the local chain has, then their bodies, imported as
// any block is. The engine's fork choice decides whether the branch becomes the head; so two halves of a
// network whose forks weigh the same learn of each other's fork and agree on one.
//
// What peers said of their heads can be stale (an announcement lost with a connection that went dead, a
// block sealed between a status and the peer's readiness): while the local head has not moved for a sync
// interval and peers exist, each is asked for the tip of its chain, and a tip not known here is fetched as a
// branch. Replies are outside input: a handler that throws on one costs that peer its connection, not the
// node its synchronisation.
//
// Only blocks stored count as progress, which makes the next round start at once. Blocks stamped ahead of
// the local clock are queued by the chain, not stored: the peer that served them (a validator whose clock
// runs ahead, say) is then not asked again until the local head moves or the earliest of them is due
// (PeerState::futureHold), so it costs at most one round per block the chain gains. When they are due, the
// chain's future queue imports them, or the peer serves them again.
//
// A peer whose exchange failed (a bad block, a reply that breaks the protocol) loses its connection, and is not
// asked again for a block period (at least kMinFailedHold) however soon it comes back: the static node it
// usually is would otherwise be redialled, asked and dropped again at once, round after round. A bad block
// served again is refused again: from the chain's record of bad blocks when a header check refused it, by its
// execution (at most once a hold) when that did. A block that was queued for its time and refused when it was
// due costs the peer that sent it the same (noteQueued, queuedRefused).
//
// A failure of this machine (an import that could not run a call for want of an endpoint, say) costs the peer
// nothing and is tried again every round: it is logged once for the period it lasts, as the sealer logs a
// signing account that cannot sign, and its end once, when the synchroniser imports again or the local head has
// moved past where it stood when the period began.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "eth/common/failure_period.hpp"
#include "eth/p2p/ethproto/config.hpp"
#include "eth/p2p/ethproto/peers.hpp"
#include "eth/p2p/ethwire/messages.hpp"

namespace eth::p2p::ethproto {

class Synchroniser {
 public:
  Synchroniser(const HandlerConfig& cfg, PeerSet& peers) : cfg_(cfg), peers_(peers) {}

  void start();
  void requestStop();
  void join();

  // Asks for a look for a better peer now.
  void trigger();
  bool syncing() const { return syncing_.load(); }

  // A reply: handed to the request waiting for it (true), or not awaited (false: a late reply, or an answer to
  // an announcement). A reply without a request id disconnects the peer.
  Result<bool> deliver(PeerState& ps, uint64_t code, BytesView payload);
  // Block announcements by hash: the unknown ones are fetched as branches.
  Result<void> onNewBlockHashes(PeerState& ps, BytesView payload);
  // A peer that failed (sent a bad block): not asked again before failedHold() has passed, connected or not.
  void holdFailed(const PeerState& ps) { holdFailed(ps.peer->pub()); }
  void holdFailed(const PublicKey& pub);
  // A block ps served or propagated was queued by the chain for its time. Should the chain refuse it when it is
  // due (queuedRefused), the peer is held back and disconnected as for any bad block. The most recent
  // kMaxQueuedSenders blocks are remembered.
  void noteQueued(const PeerState& ps, const Hash& hash);
  void queuedRefused(const Hash& hash, const Error& err);
  static constexpr size_t kMaxQueuedSenders = 1024;
  // How long a failed peer is left alone: the chain's block period, at least kMinFailedHold.
  std::chrono::milliseconds failedHold() const;
  static constexpr std::chrono::milliseconds kMinFailedHold{1000};

 private:
  void loop(std::stop_token st);
  // One look: synchronise with the best peer that is not held back, fetch wanted branches and, when asked,
  // the peers' tips. Whether any block was stored.
  bool round(std::stop_token st, bool askTips);
  // Asks the peer for the headers around the local head's number; the last is its tip, wanted if unknown.
  Result<void> askTip(const std::shared_ptr<PeerState>& ps, uint64_t localNumber);
  // Runs one exchange with a peer (`what` names it in reports). An error drops the peer (dropPeer; not when
  // stopping); an exception that escapes is reported once and costs the peer its connection. Whether it held.
  bool exchange(std::string_view what, PeerState& ps, std::stop_token st, const std::function<Result<void>()>& f);
  // Brings the local chain up to the peer's block remoteHead; an error names what the peer did wrong.
  Result<void> syncWith(const std::shared_ptr<PeerState>& ps, const Hash& remoteHead, std::stop_token st);
  Result<uint64_t> findAncestor(PeerState& ps, uint64_t remoteHeight);
  // Fetches the blocks the peers that are not held back want us to have (PeerState::wanted).
  void fetchWanted(std::stop_token st);
  // Fetches the branch that ends in the peer's block head, back to a block the local chain has, and imports
  // it. A branch deeper than kMaxBranchFetch is taken as a chain to synchronise with instead.
  Result<void> fetchBranch(const std::shared_ptr<PeerState>& ps, const Hash& head, std::stop_token st);
  // Fetches the bodies of linked headers (oldest first) and imports the blocks. Whether the chain holds them
  // all; false when some were queued as future blocks (ps is then held back).
  Result<bool> importHeaders(PeerState& ps, std::vector<Header> headers);
  void dropPeer(PeerState& ps, const Error& err);
  // The machine did its part again (an import held, or the head moved past the failure): ends a failure period.
  void machineWorks();
  // Sends a request and waits for the reply with the same request id.
  Result<Bytes> request(PeerState& ps, uint64_t code, uint64_t replyCode, const std::function<Bytes(uint64_t)>& build);
  Result<std::vector<Header>> fetchHeaders(PeerState& ps, ethwire::HashOrNumber origin, uint64_t amount,
                                           bool reverse = false);
  Result<std::vector<Body>> fetchBodies(PeerState& ps, const std::vector<Hash>& hashes);

  // Whether the peer failed less than failedHold() ago (an ended hold is dropped).
  bool failedRecently(const PeerState& ps);

  const HandlerConfig& cfg_;
  PeerSet& peers_;
  static constexpr size_t kMaxFailedHolds = 1024;
  std::mutex failedMu_;
  std::map<PublicKey, std::chrono::steady_clock::time_point> failed_;  // guarded by failedMu_: until when
  std::mutex queuedMu_;
  std::unordered_map<Hash, PublicKey> queuedFrom_;  // guarded by queuedMu_: who sent a queued block
  std::deque<Hash> queuedOrder_;                    // guarded by queuedMu_: oldest first
  std::atomic<bool> syncing_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool wanted_ = false;
  bool stored_ = false;  // a block was stored in this round (the synchroniser's thread alone)
  FailurePeriod machineFailing_;  // this machine failed since it last imported
  Hash failedAtHead_;             // the local head when the period began (the synchroniser's thread alone)
  std::jthread thread_;
};

}  // namespace eth::p2p::ethproto
