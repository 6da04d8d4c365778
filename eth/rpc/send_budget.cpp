#include "eth/rpc/send_budget.hpp"

#include <algorithm>
#include <vector>

namespace eth::rpc {

const std::shared_ptr<SendBudget>& SendBudget::process() {
  static const auto budget = std::make_shared<SendBudget>();
  return budget;
}

const std::shared_ptr<ReadBudget>& ReadBudget::process() {
  static const auto budget = std::make_shared<ReadBudget>();
  return budget;
}

void ReadBudget::setLimit(size_t bytes) {
  std::lock_guard lk(mu_);
  limit_ = bytes;
}

size_t ReadBudget::limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

size_t ReadBudget::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

bool ReadBudget::Hold::hold(size_t bytes) {
  const size_t want = bytes > kFree ? bytes : 0;
  if (want == 0 && counted_ == 0) return true;  // small requests never take the lock
  auto& b = *budget_;
  std::vector<std::function<void()>> toClose;
  {
    std::lock_guard lk(b.mu_);
    if (want <= counted_) {
      const size_t back = counted_ - want;
      b.used_ -= back;
      if (evicting_) b.freeing_ -= back;
      counted_ = want;
      if (want == 0) {
        b.holders_.erase(this);
        evicting_ = false;
      }
      return true;
    }
    if (evicting_) return false;  // told to close: it gets no more
    const size_t more = want - counted_;
    if (b.used_ + more > b.limit_ + b.freeing_) {
      const size_t holders = b.holders_.size() + (counted_ == 0 ? 1 : 0);
      const size_t share = b.limit_ / holders;
      if (want > share) return false;
      // Room is made by the connections holding the most, past their share; none is told unless they make
      // enough.
      std::vector<Hold*> over;
      for (Hold* h : b.holders_)
        if (h != this && !h->evicting_ && h->counted_ > share) over.push_back(h);
      std::sort(over.begin(), over.end(), [](Hold* x, Hold* y) { return x->counted_ > y->counted_; });
      size_t freed = 0, n = 0;
      while (n < over.size() && b.used_ + more > b.limit_ + b.freeing_ + freed) freed += over[n++]->counted_;
      if (b.used_ + more > b.limit_ + b.freeing_ + freed) return false;
      for (size_t i = 0; i < n; ++i) {
        over[i]->evicting_ = true;
        toClose.push_back(over[i]->close_);
      }
      b.freeing_ += freed;
    }
    b.used_ += more;
    counted_ = want;
    b.holders_.insert(this);
  }
  for (auto& c : toClose)
    if (c) c();
  return true;
}

}  // namespace eth::rpc
