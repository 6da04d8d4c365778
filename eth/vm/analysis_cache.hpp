#pragma once
// Code analyses shared between calls, keyed by the code's hash and bounded by the bytes they hold: when a new
// analysis does not fit, the least recently used ones leave first. Safe for concurrent use; the cache is split
// into shards by hash, each with its share of the bound, so callers on different codes rarely wait for each
// other.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "eth/common/bytes.hpp"
#include "eth/vm/interpreter.hpp"

namespace eth::vm {

class AnalysisCache {
 public:
  static constexpr size_t kDefaultMaxBytes = 32 << 20;

  explicit AnalysisCache(size_t maxBytes = kDefaultMaxBytes, size_t shards = 16);

  // The analysis of code, made on a miss. An analysis larger than a shard's share is made but not kept.
  std::shared_ptr<const CodeAnalysis> get(const Hash& codeHash, BytesView code);

  // What an entry counts against the bound: the analysis's buffers and the entry's bookkeeping.
  static size_t cost(const CodeAnalysis& a);
  size_t bytes() const;
  size_t size() const;

 private:
  struct Shard {
    using Entry = std::pair<Hash, std::shared_ptr<const CodeAnalysis>>;
    std::mutex mu;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<Hash, std::list<Entry>::iterator> index;
    size_t bytes = 0;
  };
  Shard& shardOf(const Hash& h) { return *shards_[h[0] % shards_.size()]; }

  size_t shardMax_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// The process-wide cache behind analyzeCached.
AnalysisCache& sharedAnalysisCache();

}  // namespace eth::vm
