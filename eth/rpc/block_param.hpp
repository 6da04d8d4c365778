#pragma once
// The block parameter of the chain's methods (eth_getBalance, eth_call, the methods by block number, the
// clique namespace's): one reader for every method that takes a block.
#include <cstdint>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/error.hpp"
#include "eth/rpc/params.hpp"

namespace eth::rpc {

// Block selector of a parameter: "latest", "pending", "earliest" or a number; a bare 32-byte hash
// ("0x" and 64 hex digits), read as {"blockHash": h, "requireCanonical": false}; or the object form
// {"blockHash": h, "requireCanonical": bool} (a stored block by its hash, side branches included; with
// requireCanonical only a canonical one) or {"blockNumber": n} (n any of the text forms but a hash).
struct BlockRef {
  enum class Kind { Latest, Pending, Earliest, Number, Hash } kind = Kind::Latest;
  uint64_t number = 0;
  eth::Hash hash;
  bool requireCanonical = false;
};

// Refuses an object with a key of neither form, with both blockHash and blockNumber or neither, with
// requireCanonical beside a number, values of another type or length, and the tags "safe" and "finalized"
// (named in the error: the chain keeps no such block apart from its head).
Result<BlockRef> parseBlockRef(std::string_view raw);

template <>
struct Param<BlockRef> {
  static Result<BlockRef> decode(std::string_view raw) { return parseBlockRef(raw); }
};

}  // namespace eth::rpc
