#pragma once
// A size-bounded least-recently-used cache that builds missing values on demand. GetOrCreate runs the
// caller's constructor on a miss in one of three modes (see Modes); every cache locks itself. A cache made
// with a size below 1 is absent: its operations work but cache nothing (constructors run on every call).
//
//   auto c = lru::Cache<std::string, Record>::New(1000).WithMode(lru::Modes.Decoupled);
//   auto got = c.GetOrCreate(key, [&]() -> errors::Result<Record> { return load(key); });
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/util/lru/metrics.hpp"
#include "src/util/syncutil/named_locks.hpp"
#include "src/util/traceutil/traceutil.hpp"

namespace vyn::util::lru {

template <class K, class V, class Hash, class Eq>
class Cache;
template <class K, class V, class Hash, class Eq>
class ExpiringCache;

// What GetOrCreate hands back: the value, and whether storing it dropped the least recently used entry.
template <class V>
struct Got {
  V value;
  bool evicted = false;
};

namespace detail {

// The key as the span attribute shows it.
template <class K>
std::string keyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else if constexpr (std::is_constructible_v<errors::Value, const K&>) {
    return errors::Value(k).text();
  } else {
    return {};
  }
}

// The LRU list: most recently used at the front; the callback sees every entry that leaves it, except a
// value replaced by add.
template <class K, class V, class Hash, class Eq>
class List {
 public:
  using Item = std::pair<K, V>;
  using Iter = typename std::list<Item>::iterator;

  List(std::size_t size, std::function<void(const K&, const V&)> onEvict) : size_(size), onEvict_(std::move(onEvict)) {}

  // Adds or replaces; reports whether the least recently used entry was dropped.
  bool add(const K& k, V v) {
    if (auto it = map_.find(k); it != map_.end()) {
      it->second->second = std::move(v);
      items_.splice(items_.begin(), items_, it->second);
      return false;
    }
    items_.emplace_front(k, std::move(v));
    map_.emplace(k, items_.begin());
    if (items_.size() > size_) {
      removeOldest();
      return true;
    }
    return false;
  }
  // Finds and makes most recently used.
  Iter* get(const K& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return nullptr;
    items_.splice(items_.begin(), items_, it->second);
    return &it->second;
  }
  // Finds without changing the order.
  Iter* peek(const K& k) {
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : &it->second;
  }
  void remove(Iter it) {
    Item item = std::move(*it);
    map_.erase(item.first);
    items_.erase(it);
    onEvict_(item.first, item.second);
  }
  bool removeOldest() {
    if (items_.empty()) return false;
    remove(std::prev(items_.end()));
    return true;
  }
  void purge() {
    while (removeOldest()) {
    }
  }
  std::optional<Iter> oldest() { return items_.empty() ? std::nullopt : std::optional<Iter>(std::prev(items_.end())); }
  // Least to most recently used.
  std::vector<Iter> walk() {
    std::vector<Iter> out;
    out.reserve(items_.size());
    for (auto it = items_.end(); it != items_.begin();) out.push_back(--it);
    return out;
  }
  std::size_t len() const { return items_.size(); }

 private:
  std::size_t size_;
  std::function<void(const K&, const V&)> onEvict_;
  std::list<Item> items_;
  std::unordered_map<K, Iter, Hash, Eq> map_;
};

}  // namespace detail

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Cache {
 public:
  using Constructor = std::function<errors::Result<V>()>;
  using Predicate = std::function<bool(const V&)>;  // true: drop the cached value
  using EvictHandler = std::function<void(const K&, const V&)>;

  Cache() = default;  // the absent cache

  static Cache New(int size) { return NewWithEvict(size, nullptr); }
  static Cache NewWithEvict(int size, EvictHandler handler) {
    Cache c;
    if (size < 1) return c;
    c.s_ = std::make_shared<State>(size);
    c.s_->metrics.Config.MaxItems = size;
    c.s_->Mode = Modes.Blocking;
    c.s_->metrics.Config.Mode = Modes.Blocking;
    c.s_->evictHandler = std::move(handler);
    return c;
  }

  bool IsNil() const { return !s_; }
  explicit operator bool() const { return static_cast<bool>(s_); }

  // Settings: not locked; call before the cache is shared.
  Cache& WithMode(ConstructionMode mode) {
    if (s_) {
      s_->Mode = mode;
      s_->metrics.Config.Mode = std::move(mode);
    }
    return *this;
  }
  Cache& WithName(std::string name) {
    if (s_) s_->metrics.Name = std::move(name);
    return *this;
  }
  Cache& WithMaxAge(format::duration::Spec age) {
    if (s_) s_->metrics.Config.MaxAge = age;
    return *this;
  }
  Cache& WithEvictHandler(EvictHandler h) {
    if (s_) s_->evictHandler = std::move(h);
    return *this;
  }

  std::optional<V> Get(const K& key) {
    if (!s_) return std::nullopt;
    return getOrEvict(key, true, nullptr, nullptr);
  }

  // The lookup of Get with a predicate that may drop the found value (counted as a miss).
  std::optional<V> GetIf(const K& key, const Predicate& evict) {
    if (!s_) return std::nullopt;
    return getOrEvict(key, true, evict, nullptr);
  }

  errors::Result<Got<V>> GetOrCreate(const K& key, Constructor constructor, const Predicate& predicate = nullptr) {
    ctxutil::SpanStartOptions opts;
    opts.push_back([&](ctxutil::Span& span) {
      Constructor inner = constructor;
      constructor = [inner]() {
        auto child = traceutil::StartSpan("constructor");
        auto r = inner();
        child->End();
        return r;
      };
      if (s_) {
        span.SetAttribute("cache", s_->metrics.Name);
        span.SetAttribute("key", detail::keyText(key));
      }
    });
    auto span = traceutil::StartSpan("lru.Cache.GetOrCreate", opts);
    struct Ender {
      ctxutil::SpanPtr s;
      ~Ender() { s->End(); }
    } ender{span};

    if (!s_) {
      auto r = constructor();
      if (!r) return std::unexpected(r.error());
      return Got<V>{std::move(*r), false};
    }
    State& s = *s_;
    if (s.Mode == Modes.Blocking) {
      std::unique_lock lk(s.lock);
      if (auto v = getOrEvict(key, false, predicate, nullptr)) return Got<V>{std::move(*v), false};
      auto r = constructor();
      if (!r) {
        s.metrics.Error();
        return std::unexpected(r.error());
      }
      s.metrics.Add();
      bool evicted = s.lru.add(key, *r);
      return Got<V>{std::move(*r), evicted};
    }
    if (s.Mode == Modes.Concurrent) {
      if (auto v = getOrEvict(key, true, predicate, nullptr)) return Got<V>{std::move(*v), false};
      auto r = constructor();
      if (!r) {
        std::unique_lock lk(s.lock);
        s.metrics.Error();
        return std::unexpected(r.error());
      }
      auto [isNew, evicted] = Update(key, *r);
      return Got<V>{std::move(*r), evicted};
    }
    if (s.Mode == Modes.Decoupled) {
      if (auto v = getOrEvict(key, true, predicate, nullptr)) return Got<V>{std::move(*v), false};
      auto unlocker = s.namedLocks.Lock(key);
      if (auto v = getOrEvict(key, true, predicate, [&s] { s.metrics.UnMiss(); })) {
        unlocker.Unlock();
        return Got<V>{std::move(*v), false};
      }
      auto r = constructor();
      if (!r) {
        {
          std::unique_lock lk(s.lock);
          s.metrics.Error();
        }
        unlocker.Unlock();
        return std::unexpected(r.error());
      }
      auto [isNew, evicted] = Update(key, *r);
      unlocker.Unlock();
      return Got<V>{std::move(*r), evicted};
    }
    return std::unexpected(errors::Err(errors::E("cache.GetValidOrCreate", errors::K::Invalid, "reason",
                                                 "invalid construction mode", "mode", s.Mode)));
  }

  bool Add(const K& key, V value) { return Update(key, std::move(value)).second; }

  // Stores value; returns (the key was new, an entry was dropped).
  std::pair<bool, bool> Update(const K& key, V value) {
    return UpdateFn(key, [&](const V*) { return std::move(value); });
  }

  // Stores update(old value or null); returns (the key was new, an entry was dropped). update runs under
  // the write lock and must not call this cache.
  std::pair<bool, bool> UpdateFn(const K& key, const std::function<V(const V* old)>& update) {
    if (!s_) return {true, false};
    std::unique_lock lk(s_->lock);
    s_->metrics.Add();
    auto* it = s_->lru.peek(key);
    if (it) {
      s_->metrics.Remove();
      V nv = update(&(*it)->second);
      return {false, s_->lru.add(key, std::move(nv))};
    }
    V nv = update(nullptr);
    return {true, s_->lru.add(key, std::move(nv))};
  }

  // (found, evicted): a present key is left alone.
  std::pair<bool, bool> ContainsOrAdd(const K& key, V value) {
    if (!s_) return {false, false};
    std::unique_lock lk(s_->lock);
    if (s_->lru.peek(key)) return {true, false};
    s_->metrics.Add();
    return {false, s_->lru.add(key, std::move(value))};
  }

  bool Contains(const K& key) const {
    if (!s_) return false;
    std::shared_lock lk(s_->lock);
    return s_->lru.peek(key) != nullptr;
  }

  std::optional<V> Peek(const K& key) const {
    if (!s_) return std::nullopt;
    std::shared_lock lk(s_->lock);
    auto* it = s_->lru.peek(key);
    if (!it) return std::nullopt;
    return (*it)->second;
  }

  void Remove(const K& key) {
    if (!s_) return;
    std::unique_lock lk(s_->lock);
    if (auto* it = s_->lru.peek(key)) s_->lru.remove(*it);
  }

  void RemoveOldest() {
    if (!s_) return;
    std::unique_lock lk(s_->lock);
    s_->lru.removeOldest();
  }

  void Purge() {
    if (!s_) return;
    std::unique_lock lk(s_->lock);
    s_->lru.purge();
  }

  // Least to most recently used.
  std::vector<K> Keys() const {
    if (!s_) return {};
    std::shared_lock lk(s_->lock);
    std::vector<K> out;
    for (auto it : s_->lru.walk()) out.push_back(it->first);
    return out;
  }

  int Len() const {
    if (!s_) return 0;
    std::shared_lock lk(s_->lock);
    return static_cast<int>(s_->lru.len());
  }

  lru::Metrics Metrics() const {
    if (!s_) return {};
    std::shared_lock lk(s_->lock);
    return s_->metrics;
  }
  lru::Metrics CollectMetrics() const { return Metrics(); }
  const ConstructionMode& Mode() const {
    static const ConstructionMode none;
    return s_ ? s_->Mode : none;
  }

 private:
  template <class, class, class, class>
  friend class ExpiringCache;

  struct State {
    explicit State(int size)
        : lru(static_cast<std::size_t>(size), [this](const K& k, const V& v) {
            metrics.Remove();
            if (evictHandler) evictHandler(k, v);
          }) {}
    detail::List<K, V, Hash, Eq> lru;
    mutable std::shared_mutex lock;
    ConstructionMode Mode;
    syncutil::NamedLocks<K, Hash, Eq> namedLocks;
    lru::Metrics metrics;
    EvictHandler evictHandler;
  };

  std::optional<V> getOrEvict(const K& key, bool withLock, const Predicate& pred, const std::function<void()>& after) {
    std::unique_lock<std::shared_mutex> lk;
    if (withLock) lk = std::unique_lock(s_->lock);
    std::optional<V> out;
    if (auto* it = s_->lru.get(key)) {
      if (!pred || !pred((*it)->second)) {
        s_->metrics.Hit();
        out = (*it)->second;
      } else {
        s_->lru.remove(*it);
        s_->metrics.Miss();
      }
    } else {
      s_->metrics.Miss();
    }
    if (after) after();
    return out;
  }

  std::shared_ptr<State> s_;
};

}  // namespace vyn::util::lru
