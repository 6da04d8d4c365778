#pragma once
// What the chain and the transaction pool announce. Removed logs carry removed = true: they belonged to
// blocks that left the canonical chain in a reorganisation.
#include <vector>

#include "eth/types/block.hpp"
#include "eth/types/transaction.hpp"

namespace eth::core {

// A block became canonical (on top of the chain, or re-instated by a reorganisation).
struct ChainEvent {
  Block block;
  Hash hash;
  std::vector<Log> logs;
};
// A block was stored on a side branch, or left the canonical chain.
struct ChainSideEvent {
  Block block;
};
// The head changed.
struct ChainHeadEvent {
  Block block;
};
struct NewLogsEvent {
  std::vector<Log> logs;
};
struct RemovedLogsEvent {
  std::vector<Log> logs;
};
// Transactions entered the pool's pending (executable) set.
struct NewTxsEvent {
  std::vector<Transaction> txs;
};

}  // namespace eth::core
