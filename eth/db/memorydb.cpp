/*
 * Implements an in-memory key-value store on one ordered map guarded by a shared mutex. Lookups
 * hold the lock shared and changes hold it exclusively. Iteration copies the matching entries
 * under the lock and walks the copy afterwards, so an iterator holds no lock and does not see
 * later writes.
 */
#include <mutex>

#include "eth/db/kv.hpp"

namespace eth::db {
namespace {

bool hasPrefix(const Bytes& key, BytesView prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

class SnapshotIterator final : public Iterator {
 public:
  explicit SnapshotIterator(std::vector<std::pair<Bytes, Bytes>> entries) : entries_(std::move(entries)) {}
  bool next() override {
    if (pos_ >= entries_.size()) return false;
    ++pos_;
    return true;
  }
  // Needs a prior next() that returned true: pos_ starts at 0 and the entry read is pos_ - 1.
  BytesView key() const override { return entries_[pos_ - 1].first; }
  BytesView value() const override { return entries_[pos_ - 1].second; }

 private:
  std::vector<std::pair<Bytes, Bytes>> entries_;
  size_t pos_ = 0;  // one past the current entry
};

}  // namespace

Result<std::optional<Bytes>> MemoryDB::get(BytesView key) const {
  std::shared_lock lk(mu_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

Result<bool> MemoryDB::has(BytesView key) const {
  std::shared_lock lk(mu_);
  return map_.contains(Bytes(key.begin(), key.end()));
}

Result<void> MemoryDB::put(BytesView key, BytesView value) {
  std::unique_lock lk(mu_);
  map_[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
  return {};
}

Result<void> MemoryDB::del(BytesView key) {
  std::unique_lock lk(mu_);
  map_.erase(Bytes(key.begin(), key.end()));
  return {};
}

Result<void> MemoryDB::write(const Batch& batch) {
  std::unique_lock lk(mu_);
  // One lock spans the batch, so readers see all of it or none. Operations run in order, so the
  // last one on a key wins.
  for (const auto& [k, v] : batch.ops()) {
    if (v)
      map_[k] = *v;
    else
      map_.erase(k);
  }
  return {};
}

std::unique_ptr<Iterator> MemoryDB::newIterator(BytesView prefix, BytesView start) const {
  Bytes from(prefix.begin(), prefix.end());
  from.insert(from.end(), start.begin(), start.end());
  std::vector<std::pair<Bytes, Bytes>> entries;
  std::shared_lock lk(mu_);
  // Keys sharing a prefix are adjacent in the map: prefix "a" with start "c" begins at "ac" and
  // stops before "b".
  for (auto it = map_.lower_bound(from); it != map_.end() && hasPrefix(it->first, prefix); ++it)
    entries.emplace_back(it->first, it->second);
  return std::make_unique<SnapshotIterator>(std::move(entries));
}

size_t MemoryDB::size() const {
  std::shared_lock lk(mu_);
  return map_.size();
}

}  // namespace eth::db
