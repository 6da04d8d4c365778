#pragma once
// The status exchange that opens every connection: network id, total difficulty, head, genesis and fork id.
// A peer on another network or genesis, or with an incompatible fork id, is disconnected.
#include <functional>

#include "eth/p2p/ethproto/config.hpp"
#include "eth/p2p/ethproto/peers.hpp"
#include "eth/p2p/ethwire/messages.hpp"

namespace eth::p2p::ethproto {

class StatusExchange {
 public:
  // wantSync is asked for when a peer's chain is heavier than ours, or as heavy with another head.
  StatusExchange(const HandlerConfig& cfg, std::function<void()> wantSync) : cfg_(cfg), wantSync_(std::move(wantSync)) {}

  ethwire::Status local() const;
  // Sends our status to a new peer.
  Result<void> send(const std::shared_ptr<Peer>& p) const;
  // The peer's status: accepted (the peer becomes ready, and learns our pending transactions) or refused.
  Result<void> receive(PeerState& ps, BytesView payload);

 private:
  std::vector<uint64_t> forkBlocks() const;

  const HandlerConfig& cfg_;
  std::function<void()> wantSync_;
};

}  // namespace eth::p2p::ethproto
