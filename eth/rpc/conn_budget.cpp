/*
 * Both budgets work through one set of holders: a request that does not fit makes makeRoom pick
 * other connections to close. Their bytes stay in the used total but also enter freeing_, which
 * raises the cap until they are given back. Choosing happens under the budget's mutex; the closes
 * run after it is released, because one that gives bytes back needs that same mutex.
 */
#include "eth/rpc/conn_budget.hpp"

#include <algorithm>
#include <chrono>

#include "eth/common/steady_ns.hpp"

namespace eth::rpc {

namespace {

// Calls the closes of the holders chosen to make room, once the budget's lock has been let go.
void closeChosen(const std::vector<std::function<void()>>& toClose) {
  for (auto& c : toClose)
    if (c) c();
}

}  // namespace

bool BudgetHolders::fits(size_t used, size_t more, size_t limit, size_t freed) const {
  const size_t cap = limit + freeing_ + freed;
  // Subtracting from the cap avoids overflow in used + more. With limit 100, freeing_ 20 and used
  // 110, 10 more bytes just fit and 11 do not.
  return more <= cap && used <= cap - more;
}

template <class Used, class Eligible, class First>
bool BudgetHolders::makeRoom(const BudgetHolder* self, const Used& used, size_t more, size_t limit,
                             const Eligible& eligible, const First& first, std::vector<std::function<void()>>& toClose) {
  std::vector<BudgetHolder*> over;
  for (BudgetHolder* h : all_)
    if (h != self && !h->evicting && eligible(*h)) over.push_back(h);
  std::sort(over.begin(), over.end(), [&](const BudgetHolder* x, const BudgetHolder* y) { return first(*x, *y); });
  size_t freed = 0, k = 0;
  while (k < over.size() && !fits(used(), more, limit, freed)) freed += over[k++]->counted;
  // No holder has been marked yet, so failing here changes nothing. When bytes already being freed
  // suffice, k is 0 and nobody is closed.
  if (!fits(used(), more, limit, freed)) return false;
  for (size_t i = 0; i < k; ++i) {
    over[i]->evicting = true;
    // Copied, since the holder may be destroyed between the unlock and the call.
    toClose.push_back(over[i]->close);
  }
  freeing_ += freed;
  return true;
}

void BudgetHolders::count(BudgetHolder& h, size_t n) {
  if (h.counted == 0) {
    h.since = steadyNs();
    all_.insert(&h);
  }
  h.counted += n;
  if (h.evicting) freeing_ += n;
}

void BudgetHolders::give(BudgetHolder& h, size_t n) {
  h.counted -= n;
  if (h.evicting) freeing_ -= n;
  if (h.counted == 0) all_.erase(&h);
}

const std::shared_ptr<SendBudget>& SendBudget::process() {
  static const auto budget = std::make_shared<SendBudget>();
  return budget;
}

SendBudget::Hold::~Hold() {
  if (!budget_) return;
  size_t left;
  {
    std::lock_guard lk(budget_->mu_);
    left = holder_.counted;
    budget_->holders_.give(holder_, left);
  }
  if (left) budget_->ByteBudget::give(left);
}

size_t SendBudget::Hold::held() const {
  std::lock_guard lk(budget_->mu_);
  return holder_.counted;
}

void SendBudget::Hold::add(size_t n) {
  auto& b = *budget_;
  std::lock_guard lk(b.mu_);
  b.ByteBudget::add(n);
  b.holders_.count(holder_, n);
}

bool SendBudget::Hold::take(size_t n) {
  auto& b = *budget_;
  std::vector<std::function<void()>> toClose;
  {
    std::lock_guard lk(b.mu_);
    if (holder_.evicting) return false;
    if (!b.ByteBudget::take(n)) {
      // Those that would still hold more than this one, the one that has sent nothing for the longest first.
      const size_t after = holder_.counted + n;
      if (!b.holders_.makeRoom(
              &holder_, [&b] { return b.used(); }, n, b.limit(),
              [after](const BudgetHolder& h) { return h.counted > after; },
              [](const BudgetHolder& x, const BudgetHolder& y) {
                return x.since != y.since ? x.since < y.since : x.counted > y.counted;
              },
              toClose))
        return false;
      // The chosen holders' bytes are still in the total, so it may pass the limit for a while:
      // with limit 100, holders of 60 and 30 and a request for 20, choosing the 60 leaves used()
      // at 110 until it gives back.
      b.ByteBudget::add(n);
    }
    b.holders_.count(holder_, n);
  }
  closeChosen(toClose);
  return true;
}

void SendBudget::Hold::give(size_t n, bool written) {
  if (n == 0) return;
  auto& b = *budget_;
  {
    std::lock_guard lk(b.mu_);
    b.holders_.give(holder_, n);
    // Discarded bytes do not restart the clock; a drained holder gets a fresh one from count.
    if (holder_.counted != 0 && written) holder_.since = steadyNs();
  }
  // For a chosen holder, freeing_ has already dropped while used() has not, so a take in between
  // errs towards refusing.
  b.ByteBudget::give(n);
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
  // Reading counted unlocked relies on calls for one hold not overlapping; other holds change just
  // its evicting flag.
  if (want == 0 && holder_.counted == 0) return true;  // small requests never take the lock
  auto& b = *budget_;
  std::vector<std::function<void()>> toClose;
  {
    std::lock_guard lk(b.mu_);
    if (want <= holder_.counted) {
      const size_t back = holder_.counted - want;
      b.used_ -= back;
      b.holders_.give(holder_, back);
      // Cleared after give, which needs the flag to lower freeing_ as well.
      if (want == 0) holder_.evicting = false;
      return true;
    }
    if (holder_.evicting) return false;  // told to close: it gets no more
    const size_t more = want - holder_.counted;
    if (!b.holders_.fits(b.used_, more, b.limit_)) {
      // A newcomer is added to the sharers, which also keeps the divisor above zero: limit 120
      // with three holders gives it 30, so a want of 40 is refused.
      const size_t share = b.limit_ / (b.holders_.size() + (holder_.counted == 0 ? 1 : 0));
      if (want > share) return false;
      // Room is made by the connections holding the most, past their share; none is told unless they make
      // enough.
      if (!b.holders_.makeRoom(
              &holder_, [&b] { return b.used_; }, more, b.limit_,
              [share](const BudgetHolder& h) { return h.counted > share; },
              [](const BudgetHolder& x, const BudgetHolder& y) { return x.counted > y.counted; }, toClose))
        return false;
    }
    b.used_ += more;
    b.holders_.count(holder_, more);
  }
  closeChosen(toClose);
  return true;
}

}  // namespace eth::rpc
