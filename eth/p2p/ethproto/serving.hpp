#pragma once
// Serving peers: headers, bodies, receipts and pooled transactions, each reply within the limits of
// config.hpp. State is not served: a request for it gets an empty reply at once.
#include "eth/p2p/ethproto/config.hpp"
#include "eth/p2p/ethproto/peers.hpp"

namespace eth::p2p::ethproto {

class Responder {
 public:
  explicit Responder(const HandlerConfig& cfg) : cfg_(cfg) {}

  // Whether code is a request this part answers.
  static bool answers(uint64_t code);
  // Answers one request; a malformed one disconnects the peer.
  Result<void> answer(PeerState& ps, uint64_t code, BytesView payload);

 private:
  Result<void> headers(PeerState& ps, BytesView payload);
  Result<void> bodies(PeerState& ps, BytesView payload);
  Result<void> receipts(PeerState& ps, BytesView payload);
  Result<void> pooled(PeerState& ps, BytesView payload);
  Result<void> nodeData(PeerState& ps, BytesView payload);

  const HandlerConfig& cfg_;
};

}  // namespace eth::p2p::ethproto
