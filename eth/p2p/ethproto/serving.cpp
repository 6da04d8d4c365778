/*
 * Turns a request payload into one encoded reply: answer hands the code to reply, which picks the
 * builder, then sends the result under the next code, or disconnects the peer if reply returns an
 * error. The builders echo the request id, and those that look things up stop at limits on count,
 * bytes or lookups. Items not found are left out rather than reported as errors. The configuration
 * is held by reference and must outlive the responder.
 */
#include "eth/p2p/ethproto/serving.hpp"

#include <algorithm>

#include "eth/p2p/ethwire/messages.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

std::optional<uint64_t> nextInWalk(uint64_t n, uint64_t skip, bool reverse, uint64_t head) {
  // The step is skip + 1, which itself wraps for skip 2^64 - 1: compare with skip and add the 1 apart.
  if (reverse) {
    // From n = 5, skip 4 gives 0 and skip 5 gives none. The test for 0 comes first because n - 1
    // would wrap.
    if (n == 0 || skip > n - 1) return std::nullopt;
    return n - 1 - skip;
  }
  // From n = 5 with skip 1 the next number is 7: head 7 allows it (1 > 1 is false), head 6 does
  // not (1 > 0). Testing n >= head first keeps the subtraction from wrapping.
  if (n >= head || skip > head - n - 1) return std::nullopt;
  return n + 1 + skip;
}

bool Responder::answers(uint64_t code) {
  return code == kGetBlockHeadersMsg || code == kGetBlockBodiesMsg || code == kGetReceiptsMsg ||
         code == kGetPooledTransactionsMsg || code == kGetNodeDataMsg;
}

Result<Bytes> Responder::reply(uint64_t code, BytesView payload) const {
  switch (code) {
    case kGetBlockHeadersMsg:
      return headers(payload);
    case kGetBlockBodiesMsg:
      return bodies(payload);
    case kGetReceiptsMsg:
      return receipts(payload);
    case kGetPooledTransactionsMsg:
      return pooled(payload);
    case kGetNodeDataMsg:
      return nodeData(payload);
    default:
      return fail("not a request: " + std::to_string(code));
  }
}

Result<void> Responder::answer(PeerState& ps, uint64_t code, BytesView payload) {
  auto r = reply(code, payload);
  if (!r) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return std::unexpected(r.error());
  }
  return ps.peer->send(kProtocolName, code + 1, *r);
}

Result<Bytes> Responder::headers(BytesView payload) const {
  auto req = decodeGetBlockHeaders(payload);
  if (!req) return fail("invalid header request: " + req.error().message);
  auto& chain = *cfg_.chain;
  BlockHeaders reply{req->requestId, {}};
  const uint64_t amount = std::min(req->amount, kMaxHeadersServe);
  if (amount == 0) return encode(reply);
  // The head is read once: a walk against a head that moves on meanwhile only ends a little early.
  const uint64_t head = chain.currentHeader().number;
  std::optional<Header> h =
      req->origin.hash ? chain.getHeaderByHash(*req->origin.hash) : chain.getHeaderByNumber(req->origin.number);
  size_t bytes = 0;
  // The byte count is tested before a header is added, so the last one may carry the reply past
  // the soft limit.
  while (h && reply.headers.size() < amount && bytes < kSoftResponseLimit) {
    bytes += h->encode().size();
    const uint64_t n = h->number;
    reply.headers.push_back(std::move(*h));
    // A moved-from optional still holds a value; without the reset the loop would go round again
    // on the moved-from header once the walk has no next number.
    h.reset();
    if (reply.headers.size() == amount) break;
    if (auto next = nextInWalk(n, req->skip, req->reverse, head)) h = chain.getHeaderByNumber(*next);
  }
  return encode(reply);
}

Result<Bytes> Responder::bodies(BytesView payload) const {
  auto req = decodeHashRequest(payload);
  if (!req) return fail("invalid body request: " + req.error().message);
  BlockBodies reply{req->requestId, {}};
  size_t bytes = 0;
  size_t lookups = 0;
  for (const auto& h : req->hashes) {
    // lookups counts the hashes tried, found or not, so a long list of unknown hashes ends too.
    // Bodies keep the order of the request, with no placeholder for a missing one.
    if (reply.bodies.size() >= kMaxBodiesServe || bytes >= kSoftResponseLimit || lookups++ >= kMaxServeLookups) break;
    auto b = cfg_.chain->getBlockByHash(h);
    if (!b) continue;
    reply.bodies.push_back(b->body());
    bytes += reply.bodies.back().encode().size();
  }
  return encode(reply);
}

Result<Bytes> Responder::receipts(BytesView payload) const {
  auto req = decodeHashRequest(payload);
  if (!req) return fail("invalid receipt request: " + req.error().message);
  Receipts reply{req->requestId, {}};
  size_t bytes = 0;
  size_t lookups = 0;
  for (const auto& h : req->hashes) {
    if (reply.receipts.size() >= kMaxBodiesServe || bytes >= kSoftResponseLimit || lookups++ >= kMaxServeLookups) break;
    auto rs = cfg_.chain->getReceiptsByHash(h);
    if (!rs) continue;
    // Sizes are summed before the move below gives the receipts away.
    for (const auto& r : *rs) bytes += r.encode().size();
    reply.receipts.push_back(std::move(*rs));
  }
  return encode(reply);
}

Result<Bytes> Responder::pooled(BytesView payload) const {
  auto req = decodeHashRequest(payload);
  if (!req) return fail("invalid transaction request: " + req.error().message);
  PooledTransactions reply{req->requestId, {}};
  size_t bytes = 0;
  // Without a pool the reply is an empty list, not an error.
  if (cfg_.txPool) {
    size_t lookups = 0;
    for (const auto& h : req->hashes) {
      if (bytes >= kSoftResponseLimit || lookups++ >= kMaxServeLookups) break;
      if (auto tx = cfg_.txPool->get(h)) {
        bytes += tx->encode().size();
        reply.txs.push_back(std::move(*tx));
      }
    }
  }
  return encode(reply);
}

Result<Bytes> Responder::nodeData(BytesView payload) const {
  auto req = decodeHashRequest(payload);
  if (!req) return fail("invalid message " + std::to_string(kGetNodeDataMsg) + ": " + req.error().message);
  return rlp::encodeList({rlp::encodeUint(req->requestId), rlp::encodeList({})});
}

}  // namespace eth::p2p::ethproto
