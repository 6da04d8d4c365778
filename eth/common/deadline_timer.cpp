#include "eth/common/deadline_timer.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "eth/common/boundary.hpp"
#include "eth/common/steady_ns.hpp"

namespace eth {

namespace {

constexpr int kServerBusy = -32005;  // what a caller that cannot be watched answers with
// How often the timer looks at the cancel flags of the units it watches; a unit whose deadline is nearer is
// looked at then. While units come and go it ticks at this rate (no wake-up per unit, except one whose deadline
// comes sooner than the next look); after a second without any it sleeps until the next.
constexpr auto kTick = std::chrono::milliseconds(20);
// How often it looks at the processor time of the threads it watches for a bound of it (watchCpu).
constexpr auto kCpuTick = std::chrono::milliseconds(4);
constexpr auto kIdleAfter = std::chrono::seconds(1);

}  // namespace

DeadlineTimer& DeadlineTimer::process() {
  // Never destroyed: threads left running at exit may still drop their watches.
  static DeadlineTimer* t = new DeadlineTimer();
  return *t;
}

DeadlineTimer::Watch& DeadlineTimer::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    release();
    t_ = o.t_;
    it_ = o.it_;
    o.t_ = nullptr;
  }
  return *this;
}

void DeadlineTimer::Watch::release() {
  if (!t_) return;
  std::unique_lock lk(t_->mu_);
  // Its guard may be being raised outside the lock: once this returns nothing of the watch runs any more (but
  // on the timer's own thread, where that raise is what calls this).
  const Entry* self = &*it_;
  if (std::this_thread::get_id() != t_->timerThread_.load(std::memory_order_relaxed))
    t_->raised_.wait(lk, [&] {
      return std::none_of(t_->raising_.begin(), t_->raising_.end(), [&](const Raise& r) { return r.entry == self; });
    });
  t_->watched_.erase(it_);
  t_ = nullptr;
}

Result<void> DeadlineTimer::startLocked() {
  if (started_) return {};
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the deadline timer: ") + e.what(), kServerBusy);
  }
  started_ = true;
  return {};
}

size_t DeadlineTimer::watched() const {
  std::lock_guard lk(mu_);
  return watched_.size();
}

Result<DeadlineTimer::Watch> DeadlineTimer::watch(std::shared_ptr<CallGuard> guard, Clock::time_point deadline,
                                                  std::shared_ptr<const std::atomic<bool>> cancel) {
  if (guard) guard->noteDeadline(deadline);
  return add(RaiseAt{std::move(guard), deadline, std::move(cancel)}, deadline);
}

Result<DeadlineTimer::Watch> DeadlineTimer::watchCpu(std::shared_ptr<CallGuard> guard, std::chrono::nanoseconds budget,
                                                     Clock::time_point deadline) {
  auto cpu = std::make_shared<CpuClock>();
  if (!cpu->begin()) return fail("no processor-time clock for the thread");
  return watchCpu(std::move(guard), std::move(cpu), budget, deadline);
}

Result<DeadlineTimer::Watch> DeadlineTimer::watchCpu(std::shared_ptr<CallGuard> guard,
                                                     std::shared_ptr<const CpuClock> cpu,
                                                     std::chrono::nanoseconds budget, Clock::time_point deadline) {
  if (!guard || !cpu) return fail("nothing to watch");
  guard->noteDeadline(deadline);
  RaiseOnSpend e{.deadline = deadline, .cpu = std::move(cpu)};
  e.bounds[e.count++] = Spend{std::move(guard), budget.count(), false};
  return watchSpend(std::move(e));
}

Result<DeadlineTimer::Watch> DeadlineTimer::watchWaits(std::shared_ptr<CallGuard> guard,
                                                       std::shared_ptr<const WaitClock> waits,
                                                       std::chrono::nanoseconds budget) {
  if (!guard || !waits) return fail("nothing to watch");
  return watchSpend(nullptr, std::move(waits), {Spend{std::move(guard), budget.count(), true}});
}

Result<DeadlineTimer::Watch> DeadlineTimer::watchSpend(std::shared_ptr<const CpuClock> cpu,
                                                       std::shared_ptr<const WaitClock> waits,
                                                       std::initializer_list<Spend> bounds) {
  RaiseOnSpend e{.cpu = std::move(cpu), .waits = std::move(waits)};
  for (const auto& b : bounds) {
    if (!b.guard || e.count == e.bounds.size() || !(b.waits ? bool(e.waits) : bool(e.cpu))) return fail("nothing to watch");
    e.bounds[e.count++] = b;
  }
  if (e.count == 0) return fail("nothing to watch");
  return watchSpend(std::move(e));
}

Result<DeadlineTimer::Watch> DeadlineTimer::watchSpend(RaiseOnSpend e) {
  for (size_t i = 0; i < e.count; ++i) e.bounds[i].budgetNs = std::max<int64_t>(1, e.bounds[i].budgetNs);
  if (e.cpu) e.fromNs = e.cpu->spentNs();
  const auto look = std::min(e.deadline, Clock::now() + kCpuTick);  // read before the entry moves
  return add(std::move(e), look);
}

Result<DeadlineTimer::Watch> DeadlineTimer::at(Clock::time_point deadline, std::function<void()> call) {
  if (!call) return fail("nothing to call at the deadline");
  return add(CallAt{deadline, std::move(call)}, deadline);
}

Result<DeadlineTimer::Watch> DeadlineTimer::add(Entry e, Clock::time_point look) {
  Watch w;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (auto ok = startLocked(); !ok) return std::unexpected(ok.error());
    w.it_ = watched_.insert(watched_.end(), std::move(e));
    w.t_ = this;
    lastWatch_ = Clock::now();
    if (look < nextWake_) sooner_ = true;
    wake = idle_ || sooner_;
    idle_ = false;
  }
  if (wake) cv_.notify_one();
  return w;
}

DeadlineTimer::Clock::time_point DeadlineTimer::lookAt(Entry& entry, Clock::time_point now, Clock::time_point next,
                                                       std::vector<Raise>& due) {
  struct Look {
    const Entry* self;
    Clock::time_point now, next;
    std::vector<Raise>& due;
    // Raised once the look is over, outside the lock; a guard whose token has stopped wakes nothing more.
    void raise(const std::shared_ptr<CallGuard>& g, CallGuard::Cause cause) const {
      if (!g->token().stop_requested()) due.push_back({g, self, cause});
    }
    Clock::time_point operator()(CallAt& e) const {
      if (e.called) return next;
      if (now < e.deadline) return std::min(next, e.deadline);
      e.called = true;
      eth::boundary("deadline timer call", e.call, [] {});
      return next;
    }
    Clock::time_point operator()(RaiseAt& e) const {
      if (now >= e.deadline) raise(e.guard, CallGuard::Cause::Deadline);
      else if (e.cancel && e.cancel->load(std::memory_order_relaxed)) raise(e.guard, CallGuard::Cause::Other);
      else return std::min(next, e.deadline);
      return next;
    }
    Clock::time_point operator()(RaiseOnSpend& e) const {
      const bool late = now >= e.deadline;
      // Each clock is read once per look, and only for a bound still to be passed.
      std::optional<int64_t> spent, waited;
      bool pending = false;
      for (size_t i = 0; i < e.count; ++i) {
        auto& b = e.bounds[i];
        if (b.guard->aborted()) continue;
        if (late) {
          raise(b.guard, CallGuard::Cause::Deadline);
          continue;
        }
        auto& used = b.waits ? waited : spent;
        if (!used) used = b.waits ? e.waits->waitedNs(steadyNs()) : e.cpu->spentNs() - e.fromNs;
        if (*used >= b.budgetNs) raise(b.guard, CallGuard::Cause::Other);
        else pending = true;
      }
      return pending ? std::min({next, e.deadline, now + kCpuTick}) : late ? next : std::min(next, e.deadline);
    }
  };
  return std::visit(Look{&entry, now, next, due}, entry);
}

void DeadlineTimer::loop() {
  timerThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  std::unique_lock lk(mu_);
  std::vector<Raise> due;
  for (;;) {
    auto now = Clock::now();
    sooner_ = false;
    auto next = now + kTick;
    for (auto& e : watched_) next = lookAt(e, now, next, due);
    if (!due.empty()) {
      // What an abort calls back (a worker's hand-over may start a thread, an expired request goes to the nested
      // pool) runs outside the lock: no deadline waits for it, and it may set or drop watches. A watch dropped
      // meanwhile waits for its own raise to end (release()).
      raising_ = std::move(due);
      lk.unlock();
      for (auto& r : raising_) r.guard->abort(r.cause);
      lk.lock();
      due = std::move(raising_);
      raising_.clear();
      due.clear();
      raised_.notify_all();
      continue;  // the time has moved on: look again (what was raised is not raised twice)
    }
    if (watched_.empty() && now - lastWatch_ > kIdleAfter) {
      idle_ = true;
      nextWake_ = Clock::time_point::max();
      cv_.wait(lk, [&] { return !idle_; });
    } else {
      nextWake_ = next;
      cv_.wait_until(lk, next, [&] { return sooner_; });
    }
  }
}

}  // namespace eth
