#pragma once
// The base protocol every connection speaks (hello, disconnect, ping, pong) and the shape of the
// sub-protocols that run above it, each owning a block of message codes after the base protocol's 16.
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"

namespace eth::p2p {

inline constexpr uint64_t kBaseProtocolVersion = 5;  // version 5 compresses messages after hello
inline constexpr uint64_t kBaseProtocolLength = 16;

enum BaseMsg : uint64_t { kHelloMsg = 0x00, kDiscMsg = 0x01, kPingMsg = 0x02, kPongMsg = 0x03 };

enum class DiscReason : uint8_t {
  Requested = 0x00,
  NetworkError = 0x01,
  ProtocolError = 0x02,
  UselessPeer = 0x03,
  TooManyPeers = 0x04,
  AlreadyConnected = 0x05,
  IncompatibleVersion = 0x06,
  InvalidIdentity = 0x07,
  QuitRequested = 0x08,
  UnexpectedIdentity = 0x09,
  Self = 0x0a,
  ReadTimeout = 0x0b,
  SubprotocolError = 0x10,
};
std::string discReasonText(DiscReason r);

struct Cap {
  std::string name;
  uint64_t version = 0;
  std::string str() const { return name + "/" + std::to_string(version); }
  auto operator<=>(const Cap&) const = default;
};

struct Hello {
  uint64_t version = kBaseProtocolVersion;
  std::string name;
  std::vector<Cap> caps;
  uint64_t listenPort = 0;
  Bytes id;  // 64 bytes: the public key without its prefix byte
};
Bytes encodeHello(const Hello& h);
// Ignores list elements after the known ones.
Result<Hello> decodeHello(BytesView payload);
Bytes encodeDisconnect(DiscReason r);
// Accepts [reason], a bare reason and an empty list.
DiscReason decodeDisconnect(BytesView payload);

class Peer;

// A sub-protocol. The callbacks run on the peer's reading thread, one at a time per peer: a callback that
// waits for another message of the same peer must hand the wait to another thread, and so must one whose
// work may take long (a block import): the peer's pings and pongs are read on that thread.
struct Protocol {
  std::string name;
  uint64_t version = 0;
  uint64_t length = 0;  // number of message codes
  // After hello; an error disconnects with the error's reason (subprotocol error unless the peer was already
  // disconnected with another one). onRemove follows every onAdd, failed or not.
  std::function<Result<void>(const std::shared_ptr<Peer>&)> onAdd;
  // code is relative to the protocol's first code.
  std::function<Result<void>(const std::shared_ptr<Peer>&, uint64_t code, BytesView payload)> onMessage;
  std::function<void(const std::shared_ptr<Peer>&)> onRemove;
  // Optional: the name of a message kind (code relative, as for onMessage), for reports; null for a code it
  // does not know.
  const char* (*messageName)(uint64_t code) = nullptr;
  // Optional, for the node's administrators: what the protocol tells of this node and of one peer, each as a
  // JSON text. An empty peer text means the protocol's handshake with that peer is not done yet.
  std::function<std::string()> nodeInfo;
  std::function<std::string(const std::shared_ptr<Peer>&)> peerInfo;
};

}  // namespace eth::p2p
