#pragma once
// The blocks that came ahead of the local clock and wait for their time. Peers fill it, so it is bounded over all
// of them together, in blocks and in the bytes of their encodings; a block that finds no room is refused with
// ErrorKind::FutureBlock (no verdict on it: it may come again when it is due). The bytes count in a ByteBudget,
// which hands the memory of a flood back to the system once it has gone.
//
// The chain checks a block with every check that needs no clock before it adds it here; what it adds leaves
// only under the chain's insertion lock (see blockchain.hpp). The queue itself is safe to use from any thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eth/common/byte_budget.hpp"
#include "eth/common/error.hpp"
#include "eth/types/block.hpp"

namespace eth::core {

class FutureQueue {
 public:
  FutureQueue(size_t maxBlocks, size_t maxBytes) : maxBlocks_(maxBlocks), bytes_(maxBytes) {}

  // Queues the block (a block already queued stays as it is); ErrorKind::FutureBlock when it does not fit.
  Result<void> add(const Hash& hash, const Block& block);
  void remove(const Hash& hash);
  bool contains(const Hash& hash) const;
  // The header of a queued block (number: what it must carry).
  std::optional<Header> header(const Hash& hash, std::optional<uint64_t> number = std::nullopt) const;
  // The queued blocks whose time is at or before now, lowest number first. Shares them: nothing is copied.
  std::vector<std::pair<Hash, std::shared_ptr<const Block>>> due(uint64_t now) const;
  // The earliest time of a queued block.
  std::optional<uint64_t> earliest() const;
  size_t size() const;
  size_t bytes() const { return bytes_.used(); }

  // How many blocks were added so far; waitForAdd waits until that passes seen (true, seen updated), the
  // deadline or the stop (false).
  uint64_t added() const;
  bool waitForAdd(std::stop_token st, std::chrono::steady_clock::time_point until, uint64_t& seen);

 private:
  struct Entry {
    std::shared_ptr<const Block> block;
    size_t size;
  };
  const size_t maxBlocks_;
  ByteBudget bytes_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<Hash, Entry> blocks_;  // guarded by mu_
  uint64_t added_ = 0;                      // guarded by mu_
};

}  // namespace eth::core
