/*
 * Keeps early blocks in a hash map under one mutex, bounded by a block count and by a byte budget
 * that add takes from and remove gives back to. due hands out shared pointers and leaves the
 * blocks queued, so the caller works without the lock and calls remove itself.
 */
#include "eth/core/future_queue.hpp"

#include <algorithm>

namespace eth::core {

Result<void> FutureQueue::add(const Hash& hash, const Block& block) {
  if (contains(hash)) return {};
  const size_t size = block.size();  // encoded outside the lock: a block may be large
  auto entry = std::make_shared<const Block>(block);
  {
    std::lock_guard l(mu_);
    // Asked again under the lock: another thread may have queued the same block while this one was
    // encoding it.
    if (blocks_.contains(hash)) return {};
    if (blocks_.size() >= maxBlocks_)
      return fail(ErrorKind::FutureBlock, "future block queue is full (" + std::to_string(maxBlocks_) + " blocks)");
    // Bytes are taken after the other checks, so a refusal has nothing to give back.
    if (!bytes_.take(size))
      return fail(ErrorKind::FutureBlock, "future block queue is full (" + std::to_string(bytes_.limit()) + " bytes)");
    blocks_.emplace(hash, Entry{std::move(entry), size});
    ++added_;
  }
  cv_.notify_all();
  return {};
}

void FutureQueue::remove(const Hash& hash) {
  std::shared_ptr<const Block> gone;  // freed after the lock is let go
  size_t size = 0;
  {
    std::lock_guard l(mu_);
    auto it = blocks_.find(hash);
    if (it == blocks_.end()) return;
    gone = std::move(it->second.block);
    size = it->second.size;
    blocks_.erase(it);
  }
  // The queue's reference goes before the bytes are given back, so the budget opens no room for
  // memory still held here.
  gone.reset();
  bytes_.give(size);
}

bool FutureQueue::contains(const Hash& hash) const {
  std::lock_guard l(mu_);
  return blocks_.contains(hash);
}

std::optional<Header> FutureQueue::header(const Hash& hash, std::optional<uint64_t> number) const {
  std::lock_guard l(mu_);
  auto it = blocks_.find(hash);
  if (it == blocks_.end() || (number && it->second.block->number() != *number)) return std::nullopt;
  return it->second.block->header;
}

std::vector<std::pair<Hash, std::shared_ptr<const Block>>> FutureQueue::due(uint64_t now) const {
  std::vector<std::pair<Hash, std::shared_ptr<const Block>>> out;
  {
    std::lock_guard l(mu_);
    for (const auto& [hash, e] : blocks_)
      if (e.block->header.time <= now) out.emplace_back(hash, e.block);
  }
  // Lowest number first puts a parent ahead of its children; blocks of equal number come in no
  // fixed order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second->number() < b.second->number(); });
  return out;
}

std::optional<uint64_t> FutureQueue::earliest() const {
  std::lock_guard l(mu_);
  std::optional<uint64_t> t;
  for (const auto& [_, e] : blocks_) t = std::min(t.value_or(e.block->header.time), e.block->header.time);
  return t;
}

size_t FutureQueue::size() const {
  std::lock_guard l(mu_);
  return blocks_.size();
}

uint64_t FutureQueue::added() const {
  std::lock_guard l(mu_);
  return added_;
}

bool FutureQueue::waitForAdd(std::stop_token st, std::chrono::steady_clock::time_point until, uint64_t& seen) {
  std::unique_lock l(mu_);
  // Comparing with the caller's count catches an add made between two waits: the call then returns
  // at once.
  const bool more = cv_.wait_until(l, st, until, [&] { return added_ != seen; });
  seen = added_;
  return more;
}

}  // namespace eth::core
