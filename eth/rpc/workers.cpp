#include "eth/rpc/workers.hpp"

#include "eth/common/boundary.hpp"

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

std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Workers::Workers(WorkerLimits limits) : limits_(limits) {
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
    // The last boundary of a unit (each has its own): whatever escapes is reported and the worker goes on.
    eth::boundary("rpc worker job", job, [] {});
  }
}

Workers& Workers::nested() {
  static Workers* w = [] {
    WorkerLimits l;
    l.threads = 16;
    l.maxQueued = 256;
    l.callTimeout = std::chrono::milliseconds(0);
    l.quickBudget = std::chrono::microseconds(0);
    return new Workers(l);  // never destroyed: its jobs may run to the end of the process
  }();
  return *w;
}

bool Workers::stop(std::optional<DeadlineTimer::Clock::time_point> until) {
  const auto deadline = until ? *until : StopBudget::current().share(1.0 / 3);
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
  // Running units are told to stop; units begun from now on start aborted.
  {
    std::lock_guard lk(live_->mu);
    live_->stopped = true;
    for (auto& g : live_->guards) g->abort();
  }
  bool self = false;
  for (auto& t : threads) self = self || t.get_id() == std::this_thread::get_id();
  bool allEnded = true;
  if (!threads.empty()) {
    std::unique_lock lk(q_->mu);
    // Ended from one of its own workers (its job held the last reference): that thread finishes by itself.
    const size_t mine = self ? 1 : 0;
    allEnded = q_->ended.wait_until(lk, deadline, [&] { return q_->live <= mine; });
  }
  for (auto& t : threads) {
    if (!allEnded || t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  return allEnded;
}

Workers::Watch& Workers::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    release();
    timer_ = std::move(o.timer_);
    live_ = std::move(o.live_);
    it_ = o.it_;
  }
  return *this;
}

void Workers::Watch::release() {
  timer_.release();
  if (!live_) return;
  std::lock_guard lk(live_->mu);
  live_->guards.erase(it_);
  live_.reset();
}

Result<Workers::Watch> Workers::watch(std::shared_ptr<CallGuard> guard, std::shared_ptr<const std::atomic<bool>> cancel) {
  using Clock = DeadlineTimer::Clock;
  auto deadline = limits_.callTimeout.count() > 0 ? Clock::now() + limits_.callTimeout : Clock::time_point::max();
  Watch w;
  {
    std::lock_guard lk(live_->mu);
    if (live_->stopped) guard->abort();
    w.it_ = live_->guards.insert(live_->guards.end(), guard);
    w.live_ = live_;
  }
  auto t = DeadlineTimer::process().watch(std::move(guard), deadline, std::move(cancel));
  if (!t) return std::unexpected(t.error());
  w.timer_ = std::move(*t);
  return w;
}

Result<Workers::Unit> Workers::begin(std::shared_ptr<const std::atomic<bool>> cancel) {
  Unit u;
  u.guard = std::make_shared<CallGuard>();
  auto w = watch(u.guard, std::move(cancel));
  if (!w) return std::unexpected(w.error());
  u.watch = std::move(*w);
  return u;
}

Workers::Quick* Workers::quick() {
  if (limits_.quickBudget.count() <= 0) return nullptr;
  return DeadlineTimer::process().quick();
}

}  // namespace eth::rpc
