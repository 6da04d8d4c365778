/*
 * Keeps senders per block under one mutex; the list orders blocks by use and the map points into
 * it, so both must change together.
 */
#include "eth/core/sender_cache.hpp"

namespace eth::core {

SenderCache::Senders SenderCache::get(const Hash& block) {
  std::lock_guard l(mu_);
  auto it = index_.find(block);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void SenderCache::put(const Hash& block, Senders senders) {
  if (!senders || senders->size() > max_) return;
  std::lock_guard l(mu_);
  if (index_.contains(block)) return;
  held_ += senders->size();
  lru_.emplace_front(block, std::move(senders));
  index_.emplace(block, lru_.begin());
  // Ends at the latest with the new entry alone, whose size is within max_.
  while (held_ > max_) {
    held_ -= lru_.back().second->size();
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

}  // namespace eth::core
