/*
 * Buffers writes and deletions in held_, moves them to taken_ when a batch collects them, and
 * drops them on release(). The order is takeInto, writing that batch to the store behind, then
 * release; releasing earlier would let reads fall through to old values.
 */
#include "eth/core/staging_store.hpp"

namespace eth::core {

Result<std::optional<Bytes>> StagingStore::get(BytesView key) const {
  if (any_.load(std::memory_order_acquire)) {
    std::lock_guard l(mu_);
    // held_ goes first, as a key may be written again after it was taken. A nullopt entry is a
    // deletion and hides the base's value.
    for (const auto* m : {&held_, &taken_}) {
      if (auto it = m->find(key); it != m->end()) return it->second;
    }
  }
  return base_.get(key);
}

Result<bool> StagingStore::has(BytesView key) const {
  auto v = get(key);
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

Result<void> StagingStore::put(BytesView key, BytesView value) {
  std::lock_guard l(mu_);
  held_[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
  any_.store(true, std::memory_order_release);
  return {};
}

Result<void> StagingStore::del(BytesView key) {
  std::lock_guard l(mu_);
  held_[Bytes(key.begin(), key.end())] = std::nullopt;
  any_.store(true, std::memory_order_release);
  return {};
}

Result<void> StagingStore::write(const db::Batch& batch) {
  std::lock_guard l(mu_);
  for (const auto& [k, v] : batch.ops()) held_[k] = v;
  if (!held_.empty()) any_.store(true, std::memory_order_release);
  return {};
}

void StagingStore::takeInto(db::Batch& batch) {
  std::lock_guard l(mu_);
  for (auto& [k, v] : held_) {
    if (v)
      batch.put(k, *v);
    else
      batch.del(k);
    taken_[k] = std::move(v);
  }
  held_.clear();
}

void StagingStore::release() {
  std::lock_guard l(mu_);
  taken_.clear();
  // Writes made since takeInto are still in held_ and must stay visible.
  any_.store(!held_.empty(), std::memory_order_release);
}

}  // namespace eth::core
