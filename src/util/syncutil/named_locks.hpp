#pragma once
// NamedLocks: one mutex per key, made on first use, counted by its users and dropped after the last of them
// unlocked. Lock waits for the key's mutex with the registry mutex released, so only callers asking for the
// same key wait for each other. The per-key mutex is not re-entrant.
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vyn::util::syncutil {

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class NamedLocks {
  struct lock {
    std::mutex mutex;
    int refCount = 0;  // users beyond the first that hold or wait for this lock
    K name;
    explicit lock(K k) : name(std::move(k)) {}
  };

 public:
  // Unlocker gives the key up once: by Unlock, or when it is destroyed without having been unlocked.
  class Unlocker {
   public:
    Unlocker() = default;
    Unlocker(Unlocker&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)) {}
    Unlocker& operator=(Unlocker&& o) noexcept {
      if (this != &o) {
        Unlock();
        owner_ = std::exchange(o.owner_, nullptr);
        lock_ = std::move(o.lock_);
      }
      return *this;
    }
    Unlocker(const Unlocker&) = delete;
    Unlocker& operator=(const Unlocker&) = delete;
    ~Unlocker() { Unlock(); }

    void Unlock() {
      if (!lock_) return;
      owner_->release(*lock_);  // give up the reference first: a waiter keeps the lock alive by its own
      lock_->mutex.unlock();
      lock_.reset();
      owner_ = nullptr;
    }

   private:
    friend class NamedLocks;
    Unlocker(NamedLocks* owner, std::shared_ptr<lock> l) : owner_(owner), lock_(std::move(l)) {}
    NamedLocks* owner_ = nullptr;
    std::shared_ptr<lock> lock_;
  };

  [[nodiscard]] Unlocker Lock(const K& key) {
    std::shared_ptr<lock> l;
    {
      std::lock_guard g(mutex_);
      auto it = named_.find(key);
      if (it != named_.end()) {
        l = it->second;
        ++l->refCount;
      } else {
        l = std::make_shared<lock>(key);
        named_.emplace(key, l);
      }
    }
    l->mutex.lock();
    return Unlocker(this, std::move(l));
  }

  // Whether the key currently has a lock entry (held or waited for).
  bool Has(const K& key) const {
    std::lock_guard g(mutex_);
    return named_.contains(key);
  }

 private:
  void release(lock& l) {
    std::lock_guard g(mutex_);
    if (l.refCount < 1) {
      named_.erase(l.name);
    } else {
      --l.refCount;
    }
  }

  mutable std::mutex mutex_;
  std::unordered_map<K, std::shared_ptr<lock>, Hash, Eq> named_;
};

}  // namespace vyn::util::syncutil
