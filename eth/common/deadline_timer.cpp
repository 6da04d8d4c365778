#include "eth/common/deadline_timer.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "eth/common/boundary.hpp"

namespace eth {

namespace {

constexpr int kServerBusy = -32005;  // what a caller that cannot be watched answers with
// How often the timer looks at the cancel flags of the units it watches; a unit whose deadline is nearer is
// looked at then. While units come and go it ticks at this rate (no wake-up per unit, except one whose deadline
// comes sooner than the next look); after a second without any it sleeps until the next. While quick attempts
// run it ticks faster, as their budget is short.
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr auto kQuickTick = std::chrono::milliseconds(1);
// How often it looks at the processor time of the threads it watches for a bound of it (watchCpu).
constexpr auto kCpuTick = std::chrono::milliseconds(4);
constexpr auto kIdleAfter = std::chrono::seconds(1);
// A thread whose quick attempt ran over makes none for a second, or for kCoolFactor times as long as the attempt
// took when that is longer (at most a minute): work that looks at its flag late (a step that cannot be cut)
// costs the thread's connections a bounded share of its time, whatever it does.
constexpr int64_t kCoolNs = 1'000'000'000;
constexpr int64_t kCoolFactor = 20;
constexpr int64_t kMaxCoolNs = 60'000'000'000;

int64_t clockNs(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
  std::lock_guard lk(t_->mu_);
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
  return add(Entry{deadline, std::move(guard), std::move(cancel), {}}, deadline);
}

Result<DeadlineTimer::Watch> DeadlineTimer::watchCpu(std::shared_ptr<CallGuard> guard, std::chrono::nanoseconds budget,
                                                     Clock::time_point deadline) {
  if (!guard) return fail("nothing to watch");
  Entry e{deadline, std::move(guard), nullptr, {}};
  if (pthread_getcpuclockid(pthread_self(), &e.cpuClock) != 0) return fail("no processor-time clock for the thread");
  e.cpuFromNs = clockNs(e.cpuClock);
  e.cpuBudgetNs = std::max<int64_t>(1, budget.count());
  e.guard->noteDeadline(deadline);
  return add(std::move(e), std::min(deadline, Clock::now() + kCpuTick));
}

Result<DeadlineTimer::Watch> DeadlineTimer::watchWaits(std::shared_ptr<CallGuard> guard,
                                                       std::shared_ptr<const WaitClock> waits,
                                                       std::chrono::nanoseconds budget) {
  if (!guard || !waits) return fail("nothing to watch");
  Entry e{Clock::time_point::max(), std::move(guard), nullptr, {}};
  e.waits = std::move(waits);
  e.waitBudgetNs = std::max<int64_t>(1, budget.count());
  return add(std::move(e), Clock::now() + kCpuTick);
}

Result<DeadlineTimer::Watch> DeadlineTimer::at(Clock::time_point deadline, std::function<void()> call) {
  if (!call) return fail("nothing to call at the deadline");
  return add(Entry{deadline, nullptr, nullptr, std::move(call)}, deadline);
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

void DeadlineTimer::loop() {
  std::unique_lock lk(mu_);
  auto lastQuick = Clock::now();
  for (;;) {
    auto now = Clock::now();
    sooner_ = false;
    auto next = now + kTick;
    for (auto& e : watched_) {
      if (e.call) {
        if (e.called) continue;
        if (now < e.deadline) {
          next = std::min(next, e.deadline);
          continue;
        }
        e.called = true;
        eth::boundary("deadline timer call", e.call, [] {});
        continue;
      }
      if (now >= e.deadline) {
        e.guard->abort(CallGuard::Cause::Deadline);
      } else if (e.cancel && e.cancel->load(std::memory_order_relaxed)) {
        e.guard->abort();
      } else if (e.cpuBudgetNs > 0 && !e.guard->aborted()) {
        if (clockNs(e.cpuClock) - e.cpuFromNs >= e.cpuBudgetNs) e.guard->abort();
        else next = std::min({next, e.deadline, now + kCpuTick});
      } else if (e.waits && !e.guard->aborted()) {
        if (e.waits->waitedNs(nowNs()) >= e.waitBudgetNs) e.guard->abort();
        else next = std::min(next, now + kCpuTick);
      } else {
        next = std::min(next, e.deadline);
      }
    }
    const int64_t ns = nowNs();
    bool quickArmed = false;
    for (auto& q : quick_) {
      // The deadline is stored last (release): once it reads armed, start and budget are this attempt's.
      int64_t d = q->deadline_.load(std::memory_order_acquire);
      if (d == 0) continue;
      quickArmed = true;
      if (ns >= d || clockNs(q->cpuClock_) - q->cpuStart_.load(std::memory_order_relaxed) >=
                         q->budgetNs_.load(std::memory_order_relaxed))
        q->flag_.store(true, std::memory_order_relaxed);
    }
    // Slots of threads that have ended (only this list holds them) are let go.
    std::erase_if(quick_, [](const std::shared_ptr<Quick>& q) { return q.use_count() == 1; });
    if (quickArmed || !slow_.load(std::memory_order_relaxed)) {
      if (quickArmed) lastQuick = now;
      else if (now - lastQuick > kIdleAfter) slow_ = true;
      nextWake_ = std::min(next, now + kQuickTick);
      cv_.wait_until(lk, nextWake_);
    } else if (watched_.empty() && now - lastWatch_ > kIdleAfter) {
      idle_ = true;
      nextWake_ = Clock::time_point::max();
      cv_.wait(lk, [&] { return !idle_; });
      lastQuick = Clock::now();
    } else {
      nextWake_ = next;
      cv_.wait_until(lk, next, [&] { return !slow_.load(std::memory_order_relaxed) || sooner_; });
      lastQuick = Clock::now();
    }
  }
}

void DeadlineTimer::wakeForQuick() {
  {
    std::lock_guard lk(mu_);
    slow_ = false;
    idle_ = false;
  }
  cv_.notify_one();
}

DeadlineTimer::Quick* DeadlineTimer::quick(bool afterOverrun) {
  thread_local std::shared_ptr<Quick> mine;
  if (!mine) {
    auto slot = std::make_shared<Quick>();
    slot->t_ = this;
    if (pthread_getcpuclockid(pthread_self(), &slot->cpuClock_) != 0) return nullptr;
    {
      std::lock_guard lk(mu_);
      if (!startLocked()) return nullptr;
      quick_.push_back(slot);
    }
    mine = std::move(slot);
  }
  if (!afterOverrun && mine->coolUntil_ > 0 && nowNs() < mine->coolUntil_) return nullptr;
  return mine.get();
}

void DeadlineTimer::Quick::start(int64_t budgetNs) {
  flag_.store(false, std::memory_order_relaxed);
  budgetNs_.store(budgetNs, std::memory_order_relaxed);
  cpuStart_.store(clockNs(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
  deadline_.store(nowNs() + 10 * budgetNs, std::memory_order_release);
  if (t_->slow_.load(std::memory_order_relaxed)) t_->wakeForQuick();
}

bool DeadlineTimer::Quick::finish() {
  const int64_t deadline = deadline_.exchange(0, std::memory_order_relaxed);
  if (!flag_.load(std::memory_order_relaxed)) return true;
  // The attempt began ten budgets before its deadline in plain time.
  const int64_t now = nowNs(), began = deadline - 10 * budgetNs_.load(std::memory_order_relaxed);
  coolUntil_ = now + std::clamp(kCoolFactor * (now - began), kCoolNs, kMaxCoolNs);
  return false;
}

}  // namespace eth
