#pragma once
// A fixed-size adaptive replacement cache: recently used entries (seen once) and frequently used entries (seen
// at least twice) share the room, and the split between them adapts to the access pattern through two lists
// of keys evicted lately. Every operation locks the cache.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vyn::consensus::clique {

template <class K, class V, class H = std::hash<K>>
class ArcCache {
 public:
  explicit ArcCache(size_t capacity) : cap_(capacity ? capacity : 1) {}
  ArcCache(const ArcCache&) = delete;
  ArcCache& operator=(const ArcCache&) = delete;

  std::optional<V> get(const K& key) {
    std::lock_guard lk(mu_);
    auto it = live_.find(key);
    if (it == live_.end()) return std::nullopt;
    promote(it->second);
    return it->second.pos->second;
  }

  void add(const K& key, V value) {
    std::lock_guard lk(mu_);
    if (auto it = live_.find(key); it != live_.end()) {
      it->second.pos->second = std::move(value);
      promote(it->second);
      return;
    }
    if (auto g = ghost1_.find(key); g != ghost1_.end()) {
      size_t delta = std::max<size_t>(b2_.size() / std::max<size_t>(b1_.size(), 1), 1);
      p_ = std::min(cap_, p_ + delta);
      b1_.erase(g->second);
      ghost1_.erase(g);
      replace(false);
      insertFront(t2_, true, key, std::move(value));
      return;
    }
    if (auto g = ghost2_.find(key); g != ghost2_.end()) {
      size_t delta = std::max<size_t>(b1_.size() / std::max<size_t>(b2_.size(), 1), 1);
      p_ = p_ > delta ? p_ - delta : 0;
      b2_.erase(g->second);
      ghost2_.erase(g);
      replace(true);
      insertFront(t2_, true, key, std::move(value));
      return;
    }
    if (t1_.size() + b1_.size() >= cap_) {
      if (t1_.size() < cap_) {
        dropGhost(b1_, ghost1_);
        replace(false);
      } else {
        live_.erase(t1_.back().first);
        t1_.pop_back();
      }
    } else if (t1_.size() + t2_.size() + b1_.size() + b2_.size() >= cap_) {
      if (t1_.size() + t2_.size() + b1_.size() + b2_.size() >= 2 * cap_) dropGhost(b2_, ghost2_);
      replace(false);
    }
    insertFront(t1_, false, key, std::move(value));
  }

  bool contains(const K& key) const {
    std::lock_guard lk(mu_);
    return live_.contains(key);
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return live_.size();
  }
  void clear() {
    std::lock_guard lk(mu_);
    t1_.clear();
    t2_.clear();
    b1_.clear();
    b2_.clear();
    live_.clear();
    ghost1_.clear();
    ghost2_.clear();
    p_ = 0;
  }

 private:
  using Live = std::list<std::pair<K, V>>;
  using Ghost = std::list<K>;
  struct Slot {
    typename Live::iterator pos;
    bool frequent = false;  // in t2_
  };

  void insertFront(Live& l, bool frequent, const K& key, V value) {
    l.emplace_front(key, std::move(value));
    live_[key] = Slot{l.begin(), frequent};
  }
  // A hit moves the entry to the front of the frequent list.
  void promote(Slot& s) {
    Live& from = s.frequent ? t2_ : t1_;
    t2_.splice(t2_.begin(), from, s.pos);
    s.frequent = true;
  }
  void dropGhost(Ghost& l, std::unordered_map<K, typename Ghost::iterator, H>& index) {
    if (l.empty()) return;
    index.erase(l.back());
    l.pop_back();
  }
  // Makes room for one entry by moving the least recently used entry of one list to its ghost list.
  void replace(bool inGhost2) {
    bool fromRecent = !t1_.empty() && (t1_.size() > p_ || (inGhost2 && t1_.size() == p_) || t2_.empty());
    if (fromRecent) {
      K k = t1_.back().first;
      t1_.pop_back();
      live_.erase(k);
      b1_.push_front(k);
      ghost1_[k] = b1_.begin();
    } else if (!t2_.empty()) {
      K k = t2_.back().first;
      t2_.pop_back();
      live_.erase(k);
      b2_.push_front(k);
      ghost2_[k] = b2_.begin();
    }
  }

  const size_t cap_;
  mutable std::mutex mu_;
  size_t p_ = 0;  // target size of the recent list
  Live t1_, t2_;
  Ghost b1_, b2_;
  std::unordered_map<K, Slot, H> live_;
  std::unordered_map<K, typename Ghost::iterator, H> ghost1_, ghost2_;
};

}  // namespace vyn::consensus::clique
