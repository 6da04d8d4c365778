#pragma once
// ExpiringCache: a Cache whose entries also expire at a maximum age (an entry whose age equals the maximum
// is expired). Expired entries leave only when an access or a sweep (Len, Entries, EvictExpired) meets
// them; nothing runs in the background. With a size or maximum age of 0 or less caching is off.
#include "src/utc/utc.hpp"
#include "src/util/lru/cache.hpp"

namespace vyn::util::lru {

// A stored value and the time it was stored. The value never changes once stored (an update stores a new
// entry); the time changes only under the cache's lock (reset of the age on access).
template <class V>
class ExpiringEntry {
 public:
  ExpiringEntry(V v, utc::UTC ts) : val_(std::move(v)), ts_(ts) {}
  const utc::UTC& LastUpdated() const { return ts_; }
  const V& Value() const { return val_; }

 private:
  template <class, class, class, class>
  friend class ExpiringCache;
  V val_;
  utc::UTC ts_;
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ExpiringCache {
 public:
  using EntryPtr = std::shared_ptr<ExpiringEntry<V>>;
  using Inner = Cache<K, EntryPtr, Hash, Eq>;
  using Constructor = std::function<errors::Result<V>()>;
  using Predicate = std::function<bool(const ExpiringEntry<V>&)>;
  // Receives the stored entry.
  using EvictHandler = std::function<void(const K&, const EntryPtr&)>;

  ExpiringCache() = default;
  static ExpiringCache NewExpiringCache(int maxSize, std::chrono::nanoseconds maxAge) {
    ExpiringCache c;
    c.s_ = std::make_shared<State>();
    c.s_->maxAge = maxAge;
    if (maxSize > 0 && maxAge.count() > 0) {
      c.s_->cache = Inner::New(maxSize);
      c.s_->cache.WithMaxAge(format::duration::Spec(maxAge));
    }
    return c;
  }

  bool IsDisabled() const { return !s_ || s_->cache.IsNil(); }

  ExpiringCache& WithMode(ConstructionMode mode) {
    if (s_) s_->cache.WithMode(std::move(mode));
    return *this;
  }
  ExpiringCache& WithEvictHandler(EvictHandler h) {
    if (s_) s_->cache.WithEvictHandler(std::move(h));
    return *this;
  }
  ExpiringCache& WithName(std::string name) {
    if (s_) s_->cache.WithName(std::move(name));
    return *this;
  }
  ExpiringCache& WithResetAgeOnAccess(bool on) {
    if (s_) s_->resetAgeOnAccess = on;
    return *this;
  }

  errors::Result<Got<V>> GetOrCreate(const K& key, const Constructor& constructor, const Predicate& predicate = nullptr) {
    if (!s_) return std::unexpected(errors::Err(errors::E("cache.GetOrCreate", errors::K::Invalid, "reason", "nil cache")));
    utc::UTC now = utc::Now();
    auto r = s_->cache.GetOrCreate(
        key,
        [&]() -> errors::Result<EntryPtr> {
          auto v = constructor();
          if (!v) return std::unexpected(v.error());
          return std::make_shared<ExpiringEntry<V>>(std::move(*v), now);
        },
        ageCheck(now, predicate));
    if (!r) return std::unexpected(r.error());
    return Got<V>{r->value->Value(), r->evicted};
  }

  std::optional<V> Get(const K& key) {
    if (IsDisabled()) return std::nullopt;
    auto e = s_->cache.GetIf(key, ageCheck(utc::Now(), nullptr));
    if (!e) return std::nullopt;
    return (*e)->Value();
  }

  bool Add(const K& key, V value) {
    if (IsDisabled()) return false;
    return s_->cache.Update(key, std::make_shared<ExpiringEntry<V>>(std::move(value), utc::Now())).second;
  }

  std::pair<bool, bool> Update(const K& key, V value) {
    if (IsDisabled()) return {true, false};
    utc::UTC now = utc::Now();
    // A new entry, never the stored one changed in place: readers copy a value they found after the cache's
    // lock is released, so a stored value must stay as it is for as long as anyone holds its entry.
    return s_->cache.UpdateFn(key, [&](const EntryPtr*) -> EntryPtr {
      return std::make_shared<ExpiringEntry<V>>(std::move(value), now);
    });
  }

  void Remove(const K& key) {
    if (!IsDisabled()) s_->cache.Remove(key);
  }
  void Purge() {
    if (!IsDisabled()) s_->cache.Purge();
  }

  int Len() {
    if (IsDisabled()) return 0;
    auto& st = *s_->cache.s_;
    std::unique_lock lk(st.lock);
    sweep(utc::Now());
    return static_cast<int>(st.lru.len());
  }

  // Copies of the entries, least to most recently used, after the expiry sweep.
  std::vector<ExpiringEntry<V>> Entries() {
    if (IsDisabled()) return {};
    auto& st = *s_->cache.s_;
    std::unique_lock lk(st.lock);
    sweep(utc::Now());
    std::vector<ExpiringEntry<V>> out;
    for (auto it : st.lru.walk()) {
      auto* found = st.lru.get(it->first);  // oldest first: leaves the order as it was
      out.push_back(*(*found)->second);
    }
    return out;
  }

  void EvictExpired() {
    if (IsDisabled()) return;
    auto& st = *s_->cache.s_;
    std::unique_lock lk(st.lock);
    sweep(utc::Now());
  }

  lru::Metrics Metrics() const { return IsDisabled() ? lru::Metrics{} : s_->cache.Metrics(); }
  lru::Metrics CollectMetrics() const { return Metrics(); }

 private:
  struct State {
    Inner cache;
    std::chrono::nanoseconds maxAge{0};
    bool resetAgeOnAccess = false;
  };

  bool expired(const ExpiringEntry<V>& e, const utc::UTC& now) const { return now.Sub(e.ts_) >= s_->maxAge; }

  typename Inner::Predicate ageCheck(utc::UTC now, Predicate pred) const {
    State* s = s_.get();
    return [s, now, pred = std::move(pred)](const EntryPtr& e) -> bool {
      auto age = now.Sub(e->ts_);
      if (age >= s->maxAge) {
        traceutil::Span()->SetAttribute("expired_entry_age", format::duration::Spec(age));
        return true;
      }
      if (s->resetAgeOnAccess) e->ts_ = now;
      return pred ? pred(*e) : false;
    };
  }

  // Under the write lock: drops expired entries from the least recently used end, up to the first that is
  // not expired.
  void sweep(const utc::UTC& now) {
    auto& lru = s_->cache.s_->lru;
    while (auto it = lru.oldest()) {
      if (!expired(*(*it)->second, now)) break;
      lru.remove(*it);
    }
  }

  std::shared_ptr<State> s_;
};

}  // namespace vyn::util::lru
