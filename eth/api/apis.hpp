#pragma once
// The standard namespaces: eth (with subscriptions and polling filters), net, web3, txpool and personal.
#include <memory>
#include <vector>

#include "eth/api/backend.hpp"
#include "eth/api/filters.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/rpc/block_param.hpp"
#include "eth/rpc/server.hpp"

namespace eth::api {

// The block parameter of every method that takes a block (eth/rpc/block_param.hpp).
using rpc::BlockRef;
using rpc::parseBlockRef;

// The block a selector names (the head stands for "pending" when nothing is being assembled); none when the
// number is beyond the head. A hash the node does not hold is the error "header for hash not found", one that
// is not canonical when it must be "hash is not currently canonical". The head and the pending block are
// shared, not copied.
Result<std::shared_ptr<const Block>> blockAt(Backend& b, const BlockRef& r);
// The header of the block a selector names: as blockAt, without reading or copying the transactions.
Result<std::optional<Header>> headerAt(Backend& b, const BlockRef& r);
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
