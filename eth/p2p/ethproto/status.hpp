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
  // Sends our status to a new peer, noting the head it names.
  Result<void> send(PeerState& ps) const;
  // The peer's status: accepted (the peer becomes ready; the caller tells it of our pending transactions) or
  // refused.
  // A head of ours newer than the one our status named is sent along: blocks go out only to ready peers,
  // so the peer would otherwise not hear of those that came between the two statuses.
  Result<void> receive(PeerState& ps, BytesView payload);

 private:
  std::vector<uint64_t> forkBlocks() const;

  const HandlerConfig& cfg_;
  std::function<void()> wantSync_;
};

}  // namespace eth::p2p::ethproto
