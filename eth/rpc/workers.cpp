#include "eth/rpc/workers.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace eth::rpc {

namespace {

constexpr int kServerBusy = -32005;
constexpr int kWorkerNice = 10;  // added to the process's niceness for worker threads
// The watchdog's resolution: a call runs at most this much past its limit. While calls come and go it ticks at
// this rate (no wake-up per call); after a second without any it sleeps until the next call. While quick
// attempts run it ticks faster, as their budget is short.
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr auto kQuickTick = std::chrono::milliseconds(1);
constexpr auto kIdleAfter = std::chrono::seconds(1);
constexpr int64_t kCoolNs = 1'000'000'000;  // a thread whose quick attempt ran over makes none for this long

std::atomic<uint64_t> gNextWorkersId{1};

int64_t clockNs(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Workers::Workers(WorkerLimits limits) : limits_(limits), id_(gNextWorkersId++) {
  if (limits_.threads <= 0) limits_.threads = int(std::max(2u, std::thread::hardware_concurrency()));
}

Workers::~Workers() { stop(); }

Error Workers::timeoutError() const {
  return Error("execution aborted (timeout = " + secondsText(limits_.callTimeout) + ")", -32000);
}

size_t Workers::queued() const {
  std::lock_guard lk(q_->mu);
  return q_->jobs.size();
}

Result<void> Workers::startLocked() {
  if (q_->stopped) return fail("server stopped", kServerBusy);
  try {
    while (threads_.size() < size_t(limits_.threads)) {
      threads_.emplace_back([q = q_](std::stop_token st) {
        work(q, st);
        std::lock_guard lk(q->mu);
        --q->live;
        q->ended.notify_all();
      });
      ++q_->live;
    }
  } catch (const std::system_error& e) {
    // Some workers may be running; without any, nothing can be served.
    if (threads_.empty()) return fail(std::string("cannot start a worker thread: ") + e.what(), kServerBusy);
  }
  return {};
}

Result<void> Workers::submit(std::function<void()> job) {
  {
    std::lock_guard lk(q_->mu);
    if (threads_.empty())
      if (auto ok = startLocked(); !ok) return ok;
    if (q_->stopped) return fail("server stopped", kServerBusy);
    if (q_->jobs.size() >= limits_.maxQueued)
      return fail("server busy: " + std::to_string(q_->jobs.size()) + " calls waiting", kServerBusy);
    q_->jobs.push_back(std::move(job));
  }
  q_->cv.notify_one();
  return {};
}

void Workers::work(const std::shared_ptr<Queue>& q, std::stop_token st) {
  // Workers yield the processor to the I/O threads: with every worker busy, cheap calls are still answered
  // at once.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)));
  if (errno == 0) (void)setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), std::min(nice + kWorkerNice, 19));
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(q->mu);
      if (!q->cv.wait(lk, st, [&] { return !q->jobs.empty(); })) return;
      job = std::move(q->jobs.front());
      q->jobs.pop_front();
    }
    // The last boundary of a call (the server has its own around each call): whatever escapes is logged and
    // the worker goes on.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rpc: internal error in a worker job: %.200s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "rpc: internal error in a worker job: an exception of unknown type\n");
    }
  }
}

bool Workers::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(q_->mu);
    q_->stopped = true;
    dropped.swap(q_->jobs);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  q_->cv.notify_all();
  dropped.clear();
  // Running calls are told to stop.
  {
    std::lock_guard lk(wmu_);
    for (auto& e : watched_) e->guard->abort();
  }
  bool self = false;
  for (auto& t : threads) self = self || t.get_id() == std::this_thread::get_id();
  bool allEnded = true;
  if (!threads.empty()) {
    std::unique_lock lk(q_->mu);
    // Ended from one of its own workers (its job held the last reference): that thread finishes by itself.
    const size_t mine = self ? 1 : 0;
    allEnded = q_->ended.wait_for(lk, limits_.stopWait, [&] { return q_->live <= mine; });
  }
  for (auto& t : threads) {
    if (!allEnded || t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  {
    std::lock_guard lk(wmu_);
    if (watchdog_.joinable()) watchdog_.request_stop();
  }
  wcv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  return allEnded;
}

Workers::Watch& Workers::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    release();
    w_ = o.w_;
    it_ = o.it_;
    o.w_ = nullptr;
  }
  return *this;
}

void Workers::Watch::release() {
  if (!w_) return;
  std::lock_guard lk(w_->wmu_);
  w_->watched_.erase(it_);
  w_ = nullptr;
}

Result<void> Workers::startWatchdogLocked() {
  if (watchdog_.joinable()) return {};
  try {
    watchdog_ = std::jthread([this](std::stop_token st) { watchdog(st); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the call watchdog: ") + e.what(), kServerBusy);
  }
  return {};
}

Result<Workers::Watch> Workers::watch(std::shared_ptr<CallGuard> guard, std::shared_ptr<const std::atomic<bool>> cancel) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto deadline = limits_.callTimeout.count() > 0 ? now + limits_.callTimeout : Clock::time_point::max();
  Watch w;
  bool wake = false;
  {
    std::lock_guard lk(wmu_);
    if (auto ok = startWatchdogLocked(); !ok) return std::unexpected(ok.error());
    w.it_ = watched_.insert(watched_.end(), std::make_shared<Watch::Entry>(Watch::Entry{deadline, std::move(guard), std::move(cancel)}));
    w.w_ = this;
    lastWatch_ = now;
    wake = watchdogIdle_;
    watchdogIdle_ = false;
  }
  if (wake) wcv_.notify_one();
  return w;
}

void Workers::watchdog(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(wmu_);
  auto lastQuick = Clock::now();
  while (!st.stop_requested()) {
    auto now = Clock::now();
    for (auto& e : watched_)
      if (now >= e->deadline || (e->cancel && e->cancel->load(std::memory_order_relaxed))) e->guard->abort();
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
    if (quickArmed || !watchdogSlow_.load(std::memory_order_relaxed)) {
      if (quickArmed) lastQuick = now;
      else if (now - lastQuick > kIdleAfter) watchdogSlow_ = true;
      wcv_.wait_for(lk, st, kQuickTick, [] { return false; });
    } else if (watched_.empty() && now - lastWatch_ > kIdleAfter) {
      watchdogIdle_ = true;
      wcv_.wait(lk, st, [&] { return !watchdogIdle_; });
      lastQuick = Clock::now();
    } else {
      wcv_.wait_for(lk, st, kTick, [&] { return !watchdogSlow_.load(std::memory_order_relaxed); });
      lastQuick = Clock::now();
    }
  }
}

void Workers::wakeForQuick() {
  {
    std::lock_guard lk(wmu_);
    watchdogSlow_ = false;
    watchdogIdle_ = false;
  }
  wcv_.notify_one();
}

Workers::Quick* Workers::quick() {
  if (limits_.quickBudget.count() <= 0) return nullptr;
  // Each thread has a slot per Workers object it served.
  thread_local std::vector<std::pair<uint64_t, std::shared_ptr<Quick>>> mine;
  Quick* q = nullptr;
  for (auto& [id, slot] : mine)
    if (id == id_) q = slot.get();
  if (!q) {
    auto slot = std::make_shared<Quick>();
    slot->w_ = this;
    if (pthread_getcpuclockid(pthread_self(), &slot->cpuClock_) != 0) return nullptr;
    {
      std::lock_guard lk(wmu_);
      if (!startWatchdogLocked()) return nullptr;
      quick_.push_back(slot);
    }
    if (mine.size() > 8) mine.erase(mine.begin());  // objects served long ago
    mine.emplace_back(id_, slot);
    q = slot.get();
  }
  if (q->coolUntil_ > 0 && nowNs() < q->coolUntil_) return nullptr;
  return q;
}

void Workers::Quick::start(int64_t budgetNs) {
  flag_.store(false, std::memory_order_relaxed);
  budgetNs_.store(budgetNs, std::memory_order_relaxed);
  cpuStart_.store(clockNs(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
  deadline_.store(nowNs() + 10 * budgetNs, std::memory_order_release);
  if (w_->watchdogSlow_.load(std::memory_order_relaxed)) w_->wakeForQuick();
}

bool Workers::Quick::finish() {
  deadline_.store(0, std::memory_order_relaxed);
  if (!flag_.load(std::memory_order_relaxed)) return true;
  coolUntil_ = nowNs() + kCoolNs;
  return false;
}

}  // namespace eth::rpc
