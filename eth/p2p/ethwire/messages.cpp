/*
 * Converts the chain protocol's messages to and from RLP. Requests and their replies share one
 * envelope, a request id followed by a payload list, which one helper writes and another opens;
 * status, new blocks and plain announcements are bare lists. Encoders splice in the encodings of
 * blocks, headers, transactions and receipts, and decoders hand each raw item back to the matching
 * type. The first error ends a decode and is returned, so a caller never gets a partly filled
 * message.
 */
#include "eth/p2p/ethwire/messages.hpp"

#include "eth/rlp/rlp.hpp"

namespace eth::p2p::ethwire {

namespace {

using rlp::Encoder;
using rlp::ListReader;

// The variable holds the whole result, so its value is read with *var. The macro expands to two
// statements and returns from the enclosing function or lambda, so it needs a braced scope and a
// name not yet used there.
#define TRY(var, expr)                                   \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(var.error())

// Decodes the items left in a list, in order; an empty list gives an empty vector. One bad item
// fails the whole list. The loop ends only when the reader is done, so callers need no finish()
// for this list.
template <class T, class F>
Result<std::vector<T>> readEach(ListReader r, F decodeItem) {
  std::vector<T> out;
  while (!r.done()) {
    TRY(item, r.next());
    TRY(v, decodeItem(*item));
    out.push_back(std::move(*v));
  }
  return out;
}

// [request-id, payload-list]
Result<std::pair<uint64_t, ListReader>> openRequest(BytesView in) {
  TRY(r, ListReader::open(in));
  TRY(id, r->uint64());
  TRY(inner, r->list());
  // Refuses anything after the payload list, before its items are decoded: [1, [], 3] fails here.
  TRY(done, r->finish());
  return std::make_pair(*id, *inner);
}

// The body writes only the items of the inner list; both lists are closed here, inner first. With
// id 1 and no items the result is [1, []], the bytes c2 01 c0.
template <class F>
Bytes request(uint64_t id, F body) {
  Encoder e;
  size_t m = e.beginList();
  e.uint(id);
  size_t inner = e.beginList();
  body(e);
  e.endList(inner);
  e.endList(m);
  return e.take();
}

Result<Hash> hashItem(const rlp::Item& it) {
  // The size must be checked before the copy, which writes the whole payload into a 32-byte hash.
  if (it.isList() || it.payload.size() != 32) return fail("invalid hash");
  Hash h;
  std::copy(it.payload.begin(), it.payload.end(), h.data());
  return h;
}

}  // namespace

// The names are string literals, so callers may keep the pointer and must not free it. Codes 0x0b
// and 0x0c lie within the protocol's 17 codes but have no message, and give null too.
const char* messageName(uint64_t code) {
  switch (code) {
    case kStatusMsg: return "Status";
    case kNewBlockHashesMsg: return "NewBlockHashes";
    case kTransactionsMsg: return "Transactions";
    case kGetBlockHeadersMsg: return "GetBlockHeaders";
    case kBlockHeadersMsg: return "BlockHeaders";
    case kGetBlockBodiesMsg: return "GetBlockBodies";
    case kBlockBodiesMsg: return "BlockBodies";
    case kNewBlockMsg: return "NewBlock";
    case kNewPooledTransactionHashesMsg: return "NewPooledTransactionHashes";
    case kGetPooledTransactionsMsg: return "GetPooledTransactions";
    case kPooledTransactionsMsg: return "PooledTransactions";
    case kGetNodeDataMsg: return "GetNodeData";
    case kNodeDataMsg: return "NodeData";
    case kGetReceiptsMsg: return "GetReceipts";
    case kReceiptsMsg: return "Receipts";
    default: return nullptr;
  }
}

Bytes encode(const Status& m) {
  Encoder e;
  size_t l = e.beginList();
  e.uint(m.version).uint(m.networkId).uint(m.td).hash(m.head).hash(m.genesis);
  // The fork id is a list of its own inside the status list: [checksum, next].
  size_t f = e.beginList();
  e.bytes(m.forkId.hash).uint(m.forkId.next);
  e.endList(f);
  e.endList(l);
  return e.take();
}

// Reads the fields in the order encode writes them. Neither the outer list nor the fork id is
// checked for its end, so extra elements in both are skipped and are lost if the status is encoded
// again.
Result<Status> decodeStatus(BytesView in) {
  TRY(r, ListReader::open(in));
  Status s;
  TRY(v, r->uint64());
  TRY(net, r->uint64());
  TRY(td, r->uint256v());
  TRY(head, r->hash());
  TRY(gen, r->hash());
  TRY(fork, r->list());
  TRY(fh, fork->bytes());
  // Guards the copy below into a 4-byte array.
  if (fh->size() != 4) return fail("invalid fork id");
  TRY(fn, fork->uint64());
  s.version = *v;
  s.networkId = *net;
  s.td = *td;
  s.head = *head;
  s.genesis = *gen;
  std::copy(fh->begin(), fh->end(), s.forkId.hash.begin());
  s.forkId.next = *fn;
  return s;
}

Bytes encode(const GetBlockHeaders& m) {
  return request(m.requestId, [&](Encoder& e) {
    // A hash wins when both are set, and the number is then not sent.
    if (m.origin.hash) {
      e.hash(*m.origin.hash);
    } else {
      e.uint(m.origin.number);
    }
    e.uint(m.amount).uint(m.skip).uint(m.reverse ? 1 : 0);
  });
}

Result<GetBlockHeaders> decodeGetBlockHeaders(BytesView in) {
  TRY(req, openRequest(in));
  GetBlockHeaders g;
  g.requestId = req->first;
  // Refers into req, so reading advances the reader held there.
  ListReader& r = req->second;
  TRY(origin, r.next());
  if (origin->isList()) return fail("invalid origin");
  // The length alone tells the two forms apart: a uint64 needs at most 8 bytes, so a number cannot
  // be taken for a hash.
  if (origin->payload.size() == 32) {
    TRY(h, hashItem(*origin));
    g.origin.hash = *h;
  } else {
    TRY(n, rlp::payloadToUint64(origin->payload));
    g.origin.number = *n;
  }
  TRY(amount, r.uint64());
  TRY(skip, r.uint64());
  TRY(rev, r.uint64());
  // Turning 2 into true would make the message encode back as 1, not as the bytes received.
  if (*rev > 1) return fail("invalid reverse flag");
  TRY(done, r.finish());
  // Amount and skip are passed on with whatever uint64 value was sent; limiting them is up to the
  // caller.
  g.amount = *amount;
  g.skip = *skip;
  g.reverse = *rev == 1;
  return g;
}

Bytes encode(const BlockHeaders& m) {
  return request(m.requestId, [&](Encoder& e) {
    // The header is already a complete RLP item; raw() keeps it from being wrapped again as a byte
    // string.
    for (const auto& h : m.headers) e.raw(h.encode());
  });
}

Result<BlockHeaders> decodeBlockHeaders(BytesView in) {
  TRY(req, openRequest(in));
  // Passes raw rather than payload because the type's decoder expects the item with its RLP
  // prefix.
  TRY(headers, readEach<Header>(req->second, [](const rlp::Item& it) { return Header::decodeItem(it.raw); }));
  return BlockHeaders{req->first, std::move(*headers)};
}

Bytes encode(const HashRequest& m) {
  return request(m.requestId, [&](Encoder& e) {
    for (const auto& h : m.hashes) e.hash(h);
  });
}

// The bytes do not tell which of the requests sharing this shape was sent; only the message code
// does.
Result<HashRequest> decodeHashRequest(BytesView in) {
  TRY(req, openRequest(in));
  TRY(hashes, readEach<Hash>(req->second, hashItem));
  return HashRequest{req->first, std::move(*hashes)};
}

Bytes encode(const BlockBodies& m) {
  return request(m.requestId, [&](Encoder& e) {
    for (const auto& b : m.bodies) e.raw(b.encode());
  });
}

Result<BlockBodies> decodeBlockBodies(BytesView in) {
  TRY(req, openRequest(in));
  TRY(bodies, readEach<Body>(req->second, [](const rlp::Item& it) { return Body::decode(it.raw); }));
  return BlockBodies{req->first, std::move(*bodies)};
}

Bytes encode(const Receipts& m) {
  return request(m.requestId, [&](Encoder& e) {
    // Each block gets a list even when it has no receipts, which keeps the position of the blocks
    // after it.
    for (const auto& block : m.receipts) {
      size_t l = e.beginList();
      for (const auto& r : block) e.raw(r.encode());
      e.endList(l);
    }
  });
}

Result<Receipts> decodeReceipts(BytesView in) {
  TRY(req, openRequest(in));
  // The return type is spelled out because TRY returns an unexpected while the last line returns a
  // result, and a lambda cannot deduce one type from both.
  TRY(all, readEach<std::vector<Receipt>>(req->second, [](const rlp::Item& it) -> Result<std::vector<Receipt>> {
        TRY(r, ListReader::of(it));
        return readEach<Receipt>(*r, [](const rlp::Item& x) { return Receipt::decode(x.raw); });
      }));
  return Receipts{req->first, std::move(*all)};
}

Bytes encode(const PooledTransactions& m) {
  return request(m.requestId, [&](Encoder& e) {
    for (const auto& t : m.txs) e.raw(t.encode());
  });
}

Result<PooledTransactions> decodePooledTransactions(BytesView in) {
  TRY(req, openRequest(in));
  TRY(txs, readEach<Transaction>(req->second, [](const rlp::Item& it) { return Transaction::decode(it.raw); }));
  return PooledTransactions{req->first, std::move(*txs)};
}

// Unrequested, so it has no request id: the list is just [block, total difficulty].
Bytes encode(const NewBlock& m) {
  Encoder e;
  size_t l = e.beginList();
  e.raw(m.block.encode()).uint(m.td);
  e.endList(l);
  return e.take();
}

Result<NewBlock> decodeNewBlock(BytesView in) {
  TRY(r, ListReader::open(in));
  TRY(item, r->next());
  TRY(block, Block::decode(item->raw));
  TRY(td, r->uint256v());
  TRY(done, r->finish());
  return NewBlock{std::move(*block), *td};
}

Bytes encodeAnnouncements(const std::vector<BlockAnnouncement>& m) {
  Encoder e;
  size_t l = e.beginList();
  for (const auto& a : m) {
    // Each announcement is its own [hash, number] pair, not two parallel lists.
    size_t one = e.beginList();
    e.hash(a.hash).uint(a.number);
    e.endList(one);
  }
  e.endList(l);
  return e.take();
}

Result<std::vector<BlockAnnouncement>> decodeAnnouncements(BytesView in) {
  TRY(r, ListReader::open(in));
  return readEach<BlockAnnouncement>(*r, [](const rlp::Item& it) -> Result<BlockAnnouncement> {
    TRY(one, ListReader::of(it));
    TRY(h, one->hash());
    TRY(n, one->uint64());
    // Each pair must end after the number; the outer list may have any length, including zero.
    TRY(done, one->finish());
    return BlockAnnouncement{*h, *n};
  });
}

// The bare list of a broadcast. The reply to a request holds the same items but goes through the
// PooledTransactions overload, which adds the request id.
Bytes encodeTransactions(const std::vector<Transaction>& txs) {
  Encoder e;
  size_t l = e.beginList();
  for (const auto& t : txs) e.raw(t.encode());
  e.endList(l);
  return e.take();
}

Result<std::vector<Transaction>> decodeTransactions(BytesView in) {
  TRY(r, ListReader::open(in));
  return readEach<Transaction>(*r, [](const rlp::Item& it) { return Transaction::decode(it.raw); });
}

Bytes encodeHashes(const std::vector<Hash>& hashes) {
  Encoder e;
  size_t l = e.beginList();
  for (const auto& h : hashes) e.hash(h);
  e.endList(l);
  return e.take();
}

// An empty list is accepted and gives no hashes; any item that is not a 32-byte string fails the
// whole message.
Result<std::vector<Hash>> decodeHashes(BytesView in) {
  TRY(r, ListReader::open(in));
  return readEach<Hash>(*r, hashItem);
}

}  // namespace eth::p2p::ethwire
