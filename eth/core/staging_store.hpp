#pragma once
// A store in front of another that keeps writes back until they are taken out: the chain commits a block's
// state here and then writes those nodes in the same batch as the block itself. Reads see the held writes
// first. Iteration sees only the store behind.
#include <atomic>
#include <map>
#include <mutex>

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
  std::map<Bytes, std::optional<Bytes>> held_;
  std::map<Bytes, std::optional<Bytes>> taken_;
};

}  // namespace eth::core
