#pragma once
// The senders of blocks whose store holds none (blocks written by older versions): recovered once and kept
// here, bounded by the addresses held; when a block's senders do not fit, the least recently used blocks'
// leave first. Safe for concurrent use.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "eth/common/address.hpp"

namespace eth::core {

class SenderCache {
 public:
  using Senders = std::shared_ptr<const std::vector<Address>>;
  static constexpr size_t kDefaultMaxAddresses = 1 << 16;

  explicit SenderCache(size_t maxAddresses = kDefaultMaxAddresses) : max_(maxAddresses) {}

  // The senders kept for a block (null: none).
  Senders get(const Hash& block);
  // Keeps a block's senders; those of more than the bound are not kept.
  void put(const Hash& block, Senders senders);

 private:
  using Entry = std::pair<Hash, Senders>;
  std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<Hash, std::list<Entry>::iterator> index_;
  size_t held_ = 0;  // addresses held
  size_t max_;
};

}  // namespace eth::core
