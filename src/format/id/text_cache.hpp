#pragma once
// A text computed at most once and then kept, safe when several threads print the same value at once.
// Copies take the cached text with them.
#include <mutex>
#include <optional>
#include <string>

namespace vyn::format::id {

class TextCache {
 public:
  TextCache() = default;
  TextCache(const TextCache& o) : text_(o.get()) {}
  TextCache& operator=(const TextCache& o) {
    if (this != &o) {
      auto t = o.get();
      std::lock_guard lk(mu_);
      text_ = std::move(t);
    }
    return *this;
  }

  std::optional<std::string> get() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  void set(std::string text) const {
    std::lock_guard lk(mu_);
    text_ = std::move(text);
  }
  // The cached text, else make() under the lock; the result is kept unless `keep` says otherwise.
  template <class F, class K>
  std::string getOrMake(F&& make, K&& keep) const {
    std::lock_guard lk(mu_);
    if (text_) return *text_;
    std::string t = make();
    if (keep(t)) text_ = t;
    return t;
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<std::string> text_;
};

}  // namespace vyn::format::id
