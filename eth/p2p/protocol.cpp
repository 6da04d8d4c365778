/*
 * Encodes and decodes the hello and disconnect messages of the base protocol and gives disconnect
 * reasons a readable text. The two decoders treat bad input differently: a malformed hello is an
 * error, while an unreadable disconnect still yields a reason.
 */
#include "eth/p2p/protocol.hpp"

#include "eth/rlp/rlp.hpp"

namespace eth::p2p {

std::string discReasonText(DiscReason r) {
  switch (r) {
    case DiscReason::Requested: return "disconnect requested";
    case DiscReason::NetworkError: return "network error";
    case DiscReason::ProtocolError: return "breach of protocol";
    case DiscReason::UselessPeer: return "useless peer";
    case DiscReason::TooManyPeers: return "too many peers";
    case DiscReason::AlreadyConnected: return "already connected";
    case DiscReason::IncompatibleVersion: return "incompatible p2p protocol version";
    case DiscReason::InvalidIdentity: return "invalid node identity";
    case DiscReason::QuitRequested: return "client quitting";
    case DiscReason::UnexpectedIdentity: return "unexpected identity";
    case DiscReason::Self: return "connected to self";
    case DiscReason::ReadTimeout: return "read timeout";
    case DiscReason::SubprotocolError: return "subprotocol error";
  }
  // Reached for values without an enumerator, which decodeDisconnect can return: 0x0c gives
  // "unknown disconnect reason 12".
  return "unknown disconnect reason " + std::to_string(static_cast<int>(r));
}

Bytes encodeHello(const Hello& h) {
  rlp::Encoder e;
  size_t m = e.beginList();
  e.uint(h.version).string(h.name);
  size_t caps = e.beginList();
  for (const auto& c : h.caps) {
    size_t one = e.beginList();
    e.string(c.name).uint(c.version);
    e.endList(one);
  }
  e.endList(caps);
  // The id is written at whatever length it has, but decodeHello refuses all but 64 bytes, so the
  // caller must set it first.
  e.uint(h.listenPort).bytes(h.id);
  e.endList(m);
  return e.take();
}

// Checks shape only; judging the version and capabilities is left to the caller.
Result<Hello> decodeHello(BytesView payload) {
  auto r = rlp::ListReader::open(payload);
  if (!r) return std::unexpected(r.error());
  Hello h;
  auto v = r->uint64();
  if (!v) return std::unexpected(v.error());
  h.version = *v;
  auto name = r->bytes();
  if (!name) return std::unexpected(name.error());
  h.name = std::string(asString(*name));
  auto caps = r->list();
  if (!caps) return std::unexpected(caps.error());
  // Capabilities keep the order sent, repeats included, and the list may be empty. Extra elements
  // inside a single capability are ignored as well.
  while (!caps->done()) {
    auto c = caps->list();
    if (!c) return std::unexpected(c.error());
    auto cn = c->bytes();
    if (!cn) return std::unexpected(cn.error());
    auto cv = c->uint64();
    if (!cv) return std::unexpected(cv.error());
    h.caps.push_back({std::string(asString(*cn)), *cv});
  }
  auto port = r->uint64();
  if (!port) return std::unexpected(port.error());
  h.listenPort = *port;
  auto id = r->bytes();
  if (!id) return std::unexpected(id.error());
  if (id->size() != 64) return fail("invalid node identity in hello");
  h.id.assign(id->begin(), id->end());
  return h;
}

// Writes the list form, so TooManyPeers becomes the bytes c1 04.
Bytes encodeDisconnect(DiscReason r) {
  return rlp::encodeList({rlp::encodeUint(static_cast<uint64_t>(r))});
}

// Cannot fail: whatever does not parse counts as Requested, so a closing peer always leaves a
// reason.
DiscReason decodeDisconnect(BytesView payload) {
  auto item = rlp::decode(payload, true);
  if (!item) return DiscReason::Requested;
  BytesView p = item->payload;
  if (item->isList()) {
    auto inner = rlp::readItem(item->payload, nullptr);
    // An empty list has no first item to read and ends here, as does a nested list.
    if (!inner || inner->isList()) return DiscReason::Requested;
    p = inner->payload;
  }
  auto v = rlp::payloadToUint64(p);
  // The range check comes before the cast, which would otherwise cut 0x104 down to 0x04,
  // TooManyPeers. Values up to 0xff are kept even when they have no name.
  return v && *v <= 0xff ? static_cast<DiscReason>(*v) : DiscReason::Requested;
}

}  // namespace eth::p2p
