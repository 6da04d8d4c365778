#pragma once
// Serving peers: headers, bodies, receipts and pooled transactions, each reply within the limits of
// config.hpp. State is not served: a request for it gets an empty reply at once.
//
// Every field of a request is the peer's choice: a header walk ends where its next number would pass the
// local head, go below zero or past 2^64, never where an addition wrapped.
#include <optional>

#include "eth/p2p/ethproto/config.hpp"
#include "eth/p2p/ethproto/peers.hpp"

namespace eth::p2p::ethproto {

// The number after n in a header walk that skips `skip` blocks between two it names, or none when that number
// would lie past head, below zero or past 2^64 - 1.
std::optional<uint64_t> nextInWalk(uint64_t n, uint64_t skip, bool reverse, uint64_t head);

class Responder {
 public:
  explicit Responder(const HandlerConfig& cfg) : cfg_(cfg) {}

  // Whether code is a request this part answers; its reply has the next code.
  static bool answers(uint64_t code);
  // The encoded reply to one request, or the error of a malformed request.
  Result<Bytes> reply(uint64_t code, BytesView payload) const;
  // Answers one request; a malformed one disconnects the peer.
  Result<void> answer(PeerState& ps, uint64_t code, BytesView payload);

 private:
  Result<Bytes> headers(BytesView payload) const;
  Result<Bytes> bodies(BytesView payload) const;
  Result<Bytes> receipts(BytesView payload) const;
  Result<Bytes> pooled(BytesView payload) const;
  Result<Bytes> nodeData(BytesView payload) const;

  const HandlerConfig& cfg_;
};

}  // namespace eth::p2p::ethproto
