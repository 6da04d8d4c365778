#pragma once
// The stored header a block parameter names on a chain of headers: shared by the chain's methods and the
// consensus engines' own methods that take a block.
#include <optional>

#include "eth/consensus/engine.hpp"
#include "eth/rpc/block_param.hpp"

namespace eth::consensus {

// The header a hash selector names, side branches included: "header for hash not found" for a hash the chain
// does not hold, and "hash is not currently canonical" for one off the canonical chain when it must be on it.
inline Result<Header> headerByHash(const ChainHeaderReader& chain, const rpc::BlockRef& r) {
  auto h = chain.getHeaderByHash(r.hash);
  if (!h) return fail("header for hash not found");
  if (r.requireCanonical) {
    auto c = chain.getHeaderByNumber(h->number);
    if (!c || c->hash() != r.hash) return fail("hash is not currently canonical");
  }
  return *h;
}

// The stored header a selector names: none past the head and for "pending" (which no stored header is); a
// hash as headerByHash has it.
inline Result<std::optional<Header>> storedHeader(const ChainHeaderReader& chain, const rpc::BlockRef& r) {
  switch (r.kind) {
    case rpc::BlockRef::Kind::Latest: return std::optional<Header>(chain.currentHeader());
    case rpc::BlockRef::Kind::Earliest: return chain.getHeaderByNumber(0);
    case rpc::BlockRef::Kind::Number: return chain.getHeaderByNumber(r.number);
    case rpc::BlockRef::Kind::Hash: {
      auto h = headerByHash(chain, r);
      if (!h) return std::unexpected(h.error());
      return std::optional<Header>(std::move(*h));
    }
    case rpc::BlockRef::Kind::Pending: break;
  }
  return std::optional<Header>();
}

}  // namespace eth::consensus
