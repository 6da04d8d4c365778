#include "eth/p2p/ethproto/serving.hpp"

#include <algorithm>

#include "eth/p2p/ethwire/messages.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

bool Responder::answers(uint64_t code) {
  return code == kGetBlockHeadersMsg || code == kGetBlockBodiesMsg || code == kGetReceiptsMsg ||
         code == kGetPooledTransactionsMsg || code == kGetNodeDataMsg;
}

Result<void> Responder::answer(PeerState& ps, uint64_t code, BytesView payload) {
  switch (code) {
    case kGetBlockHeadersMsg:
      return headers(ps, payload);
    case kGetBlockBodiesMsg:
      return bodies(ps, payload);
    case kGetReceiptsMsg:
      return receipts(ps, payload);
    case kGetPooledTransactionsMsg:
      return pooled(ps, payload);
    case kGetNodeDataMsg:
      return nodeData(ps, payload);
    default:
      return {};
  }
}

Result<void> Responder::headers(PeerState& ps, BytesView payload) {
  auto req = decodeGetBlockHeaders(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid header request: " + req.error().message);
  }
  auto& chain = *cfg_.chain;
  BlockHeaders reply{req->requestId, {}};
  uint64_t amount = std::min(req->amount, kMaxHeadersServe);
  std::optional<Header> h =
      req->origin.hash ? chain.getHeaderByHash(*req->origin.hash) : chain.getHeaderByNumber(req->origin.number);
  size_t bytes = 0;
  const uint64_t step = req->skip + 1;
  while (h && reply.headers.size() < amount && bytes < kSoftResponseLimit) {
    bytes += h->encode().size();
    uint64_t n = h->number;
    reply.headers.push_back(std::move(*h));
    h.reset();
    if (req->reverse) {
      if (req->skip >= n) break;
      h = chain.getHeaderByNumber(n - step);
    } else {
      if (n > UINT64_MAX - step) break;
      h = chain.getHeaderByNumber(n + step);
    }
  }
  return ps.peer->send(kProtocolName, kBlockHeadersMsg, encode(reply));
}

Result<void> Responder::bodies(PeerState& ps, BytesView payload) {
  auto req = decodeHashRequest(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid body request: " + req.error().message);
  }
  BlockBodies reply{req->requestId, {}};
  size_t bytes = 0;
  for (const auto& h : req->hashes) {
    if (reply.bodies.size() >= kMaxBodiesServe || bytes >= kSoftResponseLimit) break;
    auto b = cfg_.chain->getBlockByHash(h);
    if (!b) continue;
    reply.bodies.push_back(b->body());
    bytes += reply.bodies.back().encode().size();
  }
  return ps.peer->send(kProtocolName, kBlockBodiesMsg, encode(reply));
}

Result<void> Responder::receipts(PeerState& ps, BytesView payload) {
  auto req = decodeHashRequest(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid receipt request: " + req.error().message);
  }
  Receipts reply{req->requestId, {}};
  size_t bytes = 0;
  for (const auto& h : req->hashes) {
    if (reply.receipts.size() >= kMaxBodiesServe || bytes >= kSoftResponseLimit) break;
    auto rs = cfg_.chain->getReceiptsByHash(h);
    if (!rs) continue;
    for (const auto& r : *rs) bytes += r.encode().size();
    reply.receipts.push_back(std::move(*rs));
  }
  return ps.peer->send(kProtocolName, kReceiptsMsg, encode(reply));
}

Result<void> Responder::pooled(PeerState& ps, BytesView payload) {
  auto req = decodeHashRequest(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid transaction request: " + req.error().message);
  }
  PooledTransactions reply{req->requestId, {}};
  size_t bytes = 0;
  if (cfg_.txPool) {
    for (const auto& h : req->hashes) {
      if (bytes >= kSoftResponseLimit) break;
      if (auto tx = cfg_.txPool->get(h)) {
        bytes += tx->encode().size();
        reply.txs.push_back(std::move(*tx));
      }
    }
  }
  return ps.peer->send(kProtocolName, kPooledTransactionsMsg, encode(reply));
}

Result<void> Responder::nodeData(PeerState& ps, BytesView payload) {
  auto req = decodeHashRequest(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid message " + std::to_string(kGetNodeDataMsg) + ": " + req.error().message);
  }
  Bytes reply = rlp::encodeList({rlp::encodeUint(req->requestId), rlp::encodeList({})});
  return ps.peer->send(kProtocolName, kNodeDataMsg, reply);
}

}  // namespace eth::p2p::ethproto
