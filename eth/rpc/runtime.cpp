#include "eth/rpc/runtime.hpp"

#include <pthread.h>

#include <system_error>

namespace eth::rpc {

namespace {

constexpr int kServerBusy = -32005;
// The timer's resolution: a unit runs at most this much past its limit. While units come and go it ticks at
// this rate (no wake-up per unit); after a second without any it sleeps until the next. While quick attempts
// run it ticks faster, as their budget is short.
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr auto kQuickTick = std::chrono::milliseconds(1);
constexpr auto kIdleAfter = std::chrono::seconds(1);
constexpr int64_t kCoolNs = 1'000'000'000;  // a thread whose quick attempt ran over makes none for this long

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
  Watch w;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (auto ok = startLocked(); !ok) return std::unexpected(ok.error());
    w.it_ = watched_.insert(watched_.end(), Entry{deadline, std::move(guard), std::move(cancel)});
    w.t_ = this;
    lastWatch_ = Clock::now();
    wake = idle_;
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
    for (auto& e : watched_)
      if (now >= e.deadline || (e.cancel && e.cancel->load(std::memory_order_relaxed))) e.guard->abort();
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
      cv_.wait_for(lk, kQuickTick);
    } else if (watched_.empty() && now - lastWatch_ > kIdleAfter) {
      idle_ = true;
      cv_.wait(lk, [&] { return !idle_; });
      lastQuick = Clock::now();
    } else {
      cv_.wait_for(lk, kTick, [&] { return !slow_.load(std::memory_order_relaxed); });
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

DeadlineTimer::Quick* DeadlineTimer::quick() {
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
  if (mine->coolUntil_ > 0 && nowNs() < mine->coolUntil_) return nullptr;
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
  deadline_.store(0, std::memory_order_relaxed);
  if (!flag_.load(std::memory_order_relaxed)) return true;
  coolUntil_ = nowNs() + kCoolNs;
  return false;
}

}  // namespace eth::rpc
