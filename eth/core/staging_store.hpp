#pragma once
// A store in front of another that keeps writes back until they are taken out: the chain commits a block's
// state here and then writes those nodes in the same batch as the block itself. Reads see the held writes
// first. Iteration sees only the store behind.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "eth/db/kv.hpp"

namespace eth::core {

class StagingStore final : public db::KeyValueStore {
 public:
  explicit StagingStore(db::KeyValueStore& base) : base_(base) {}

  Result<std::optional<Bytes>> get(BytesView key) const override;
  Result<bool> has(BytesView key) const override;
  Result<void> put(BytesView key, BytesView value) override;
  Result<void> del(BytesView key) override;
  Result<void> write(const db::Batch& batch) override;
  std::unique_ptr<db::Iterator> newIterator(BytesView prefix = {}, BytesView start = {}) const override {
    return base_.newIterator(prefix, start);
  }

  // Moves the held writes into batch (they stay readable here until the batch is written and release()d).
  void takeInto(db::Batch& batch);
  // Forgets held writes that were taken (after their batch reached the store behind).
  void release();

  db::KeyValueStore& base() { return base_; }

 private:
  db::KeyValueStore& base_;
  mutable std::mutex mu_;
  std::atomic<bool> any_{false};
  // Keys are looked up as byte views, without copying them.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(BytesView k) const {
      return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(BytesView a, BytesView b) const { return std::ranges::equal(a, b); }
  };
  using Map = std::unordered_map<Bytes, std::optional<Bytes>, KeyHash, KeyEq>;
  Map held_;
  Map taken_;
};

}  // namespace eth::core
