#pragma once
// The standard namespaces: eth (with subscriptions and polling filters), net, web3, txpool and personal.
#include <memory>
#include <vector>

#include "eth/api/backend.hpp"
#include "eth/api/filters.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/rpc/server.hpp"

namespace eth::api {

// Block selector of a parameter: "latest", "pending", "earliest" or a number, or the object form
// {"blockHash": h, "requireCanonical": bool} (a stored block by its hash, side branches included; with
// requireCanonical only a canonical one) or {"blockNumber": n} (n any of the text forms).
struct BlockRef {
  enum class Kind { Latest, Pending, Earliest, Number, Hash } kind = Kind::Latest;
  uint64_t number = 0;
  eth::Hash hash;
  bool requireCanonical = false;
};
// Refuses an object with a key of neither form, with both blockHash and blockNumber or neither, with
// requireCanonical beside a number, and values of another type or length.
Result<BlockRef> parseBlockRef(std::string_view raw);

// The block a selector names (the head stands for "pending" when nothing is being assembled); none when the
// number is beyond the head, and for a hash the node does not hold (or that is not canonical when it must be).
// The head and the pending block are shared, not copied.
std::shared_ptr<const Block> blockAt(Backend& b, const BlockRef& r);
// The header of the block a selector names: as blockAt, without reading or copying the transactions.
std::optional<Header> headerAt(Backend& b, const BlockRef& r);
// The state after the block a selector names, with that block's header ("header not found" past the head;
// for a hash "header for hash not found", and "hash is not currently canonical" when it must be and is not).
Result<std::pair<state::StateDB, Header>> stateAt(Backend& b, const BlockRef& r);
// The environment of read-only calls on top of the block with header h; an estimate there holds in the
// other second that block may be sealed in too (core::sealingSeconds).
core::CallEnv callEnv(Backend& b, const Header& h);

// Holds the filters and subscriptions of the node (within limits) and the APIs over backend.
class StandardAPIs {
 public:
  explicit StandardAPIs(std::shared_ptr<Backend> backend, FilterLimits limits = {});
  ~StandardAPIs();
  // eth, net, web3, txpool, personal.
  std::vector<rpc::API> apis();

 private:
  std::shared_ptr<Backend> b_;
  std::shared_ptr<FilterSystem> filters_;
};

}  // namespace eth::api

namespace eth::rpc {
template <>
struct Param<eth::api::BlockRef> {
  static Result<eth::api::BlockRef> decode(std::string_view raw) { return eth::api::parseBlockRef(raw); }
};
}  // namespace eth::rpc
