/*
 * Finds or makes the analysis of a piece of code. On a miss, get analyses with no lock held, then
 * looks again before inserting, so racing callers end up sharing one entry. A shard's list, index
 * and byte count change together under its mutex.
 */
#include "eth/vm/analysis_cache.hpp"

namespace eth::vm {

// Zero shards counts as one, keeping this division and the modulo in shardOf defined. The defaults
// give 32 MiB / 16 = 2 MiB a shard.
AnalysisCache::AnalysisCache(size_t maxBytes, size_t shards) : shardMax_(maxBytes / (shards ? shards : 1)) {
  shards_.resize(shards ? shards : 1);
  for (auto& s : shards_) s = std::make_unique<Shard>();
}

size_t AnalysisCache::cost(const CodeAnalysis& a) {
  constexpr size_t kEntryOverhead = sizeof(CodeAnalysis) + 128;  // control block, list and map nodes
  return a.padded.capacity() + a.jumpdests.capacity() * sizeof(uint64_t) + a.blockOf.capacity() * sizeof(uint32_t) +
         a.blocks.capacity() * sizeof(BlockInfo) + kEntryOverhead;
}

std::shared_ptr<const CodeAnalysis> AnalysisCache::get(const Hash& codeHash, BytesView code) {
  Shard& s = shardOf(codeHash);
  {
    std::lock_guard lk(s.mu);
    if (auto it = s.index.find(codeHash); it != s.index.end()) {
      s.lru.splice(s.lru.begin(), s.lru, it->second);
      return it->second->second;
    }
  }
  auto a = analyze(code);  // outside the lock: other callers go on meanwhile
  const size_t c = cost(*a);
  // Evicting could never make room for this one and would only empty the shard.
  if (c > shardMax_) return a;
  std::lock_guard lk(s.mu);
  if (auto it = s.index.find(codeHash); it != s.index.end()) {  // another caller was quicker
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->second;
  }
  while (!s.lru.empty() && s.bytes + c > shardMax_) {
    s.bytes -= cost(*s.lru.back().second);
    // The key is read from the list node, so this must come before pop_back destroys it.
    s.index.erase(s.lru.back().first);
    s.lru.pop_back();
  }
  s.lru.emplace_front(codeHash, a);
  s.index.emplace(codeHash, s.lru.begin());
  s.bytes += c;
  return a;
}

size_t AnalysisCache::bytes() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    // Shards are locked one at a time, so under concurrent use the sum may match no single moment.
    std::lock_guard lk(s->mu);
    n += s->bytes;
  }
  return n;
}

size_t AnalysisCache::size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lk(s->mu);
    n += s->lru.size();
  }
  return n;
}

AnalysisCache& sharedAnalysisCache() {
  static AnalysisCache c;
  return c;
}

std::shared_ptr<const CodeAnalysis> analyzeCached(const Hash& codeHash, BytesView code) {
  return sharedAnalysisCache().get(codeHash, code);
}

}  // namespace eth::vm
