#include "eth/rpc/workers.hpp"

#include "eth/common/boundary.hpp"
#include "eth/common/chain_work.hpp"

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
  if (limits_.chainThreads <= 0) limits_.chainThreads = 1;
  auto& clients = laneOf(Side::Light);
  clients.count = limits_.threads;
  clients.maxQueued = limits_.maxQueued;
  heavyMax_ = std::max(1, limits_.threads / 2);
  clients.q->heavyMax = heavyMax_;
  auto& chain = laneOf(Side::Chain);
  chain.count = limits_.chainThreads;
  chain.maxQueued = limits_.chainMaxQueued;
  chain.q->chain = true;
}

Workers::~Workers() { stop(); }

Error Workers::timeoutError() const {
  return Error("execution aborted (timeout = " + secondsText(limits_.callTimeout) + ")", -32000);
}

size_t Workers::queued(Side side) const {
  const auto& l = laneOf(side);
  std::lock_guard lk(l.q->mu);
  return side == Side::Heavy ? l.q->heavy.size() : l.q->light.size();
}

Result<void> Workers::startLocked(LaneState& lane) {
  if (lane.q->stopped) return fail("server stopped", kServerBusy);
  try {
    while (lane.threads.size() < size_t(lane.count)) {
      lane.threads.emplace_back([q = lane.q](std::stop_token st) {
        work(q, st);
        std::lock_guard lk(q->mu);
        --q->live;
        q->ended.notify_all();
      });
      ++lane.q->live;
    }
  } catch (const std::system_error& e) {
    // Some workers may be running; without any, nothing can be served.
    if (lane.threads.empty()) return fail(std::string("cannot start a worker thread: ") + e.what(), kServerBusy);
  }
  return {};
}

Result<void> Workers::submit(std::function<void()> job, Side side) {
  auto& lane = laneOf(side);
  {
    std::lock_guard lk(lane.q->mu);
    if (lane.threads.empty())
      if (auto ok = startLocked(lane); !ok) return ok;
    if (lane.q->stopped) return fail("server stopped", kServerBusy);
    auto& jobs = side == Side::Heavy ? lane.q->heavy : lane.q->light;
    if (jobs.size() >= lane.maxQueued)
      return fail("server busy: " + std::to_string(jobs.size()) + " calls waiting", kServerBusy);
    jobs.push_back(std::move(job));
  }
  lane.q->cv.notify_one();
  return {};
}

void Workers::work(const std::shared_ptr<Queue>& q, std::stop_token st) {
  // Workers yield the processor to the I/O threads: with every worker busy, cheap calls are still answered
  // at once. The chain's lane does not: its work is a block being built, which clients' load must not hold.
  std::optional<eth::ChainWork> mark;
  if (q->chain) {
    mark.emplace();
  } else {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)));
    if (errno == 0) (void)setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), std::min(nice + kWorkerNice, 19));
  }
  for (;;) {
    std::function<void()> job;
    bool heavy = false;
    {
      std::unique_lock lk(q->mu);
      if (!q->cv.wait(lk, st, [&] { return q->ready(); })) return;
      heavy = q->light.empty();  // light calls first, whatever heavy work waits
      auto& jobs = heavy ? q->heavy : q->light;
      job = std::move(jobs.front());
      jobs.pop_front();
      q->heavyRunning += heavy;
    }
    // The last boundary of a unit (each has its own): whatever escapes is reported and the worker goes on.
    eth::boundary("rpc worker job", job, [] {});
    job = nullptr;
    if (heavy) {
      {
        std::lock_guard lk(q->mu);
        --q->heavyRunning;
      }
      q->cv.notify_one();  // a heavy job may wait for this share
    }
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
  std::vector<std::jthread> threads[2];
  for (size_t i = 0; i < 2; ++i) {
    auto& lane = lanes_[i];
    std::deque<std::function<void()>> dropped, droppedHeavy;
    {
      std::lock_guard lk(lane.q->mu);
      lane.q->stopped = true;
      dropped.swap(lane.q->light);
      droppedHeavy.swap(lane.q->heavy);
      threads[i].swap(lane.threads);
    }
    for (auto& t : threads[i]) t.request_stop();
    lane.q->cv.notify_all();
    dropped.clear();
    droppedHeavy.clear();
  }
  // Running units are told to stop; units begun from now on start aborted.
  {
    std::lock_guard lk(live_->mu);
    live_->stopped = true;
    for (auto& g : live_->guards) g->abort();
  }
  bool allEnded = true;
  for (size_t i = 0; i < 2; ++i) {
    auto& lane = lanes_[i];
    bool self = false;
    for (auto& t : threads[i]) self = self || t.get_id() == std::this_thread::get_id();
    bool ended = true;
    if (!threads[i].empty()) {
      std::unique_lock lk(lane.q->mu);
      // Ended from one of its own workers (its job held the last reference): that thread finishes by itself.
      const size_t mine = self ? 1 : 0;
      ended = lane.q->ended.wait_until(lk, deadline, [&] { return lane.q->live <= mine; });
    }
    for (auto& t : threads[i]) {
      if (!ended || t.get_id() == std::this_thread::get_id()) t.detach();
      else if (t.joinable()) t.join();
    }
    allEnded = allEnded && ended;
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

Result<Workers::Watch> Workers::watch(std::shared_ptr<CallGuard> guard, std::shared_ptr<const std::atomic<bool>> cancel,
                                      std::optional<DeadlineTimer::Clock::time_point> from) {
  using Clock = DeadlineTimer::Clock;
  auto deadline = limits_.callTimeout.count() > 0 ? from.value_or(Clock::now()) + limits_.callTimeout : Clock::time_point::max();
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

Result<Workers::Unit> Workers::begin(std::shared_ptr<const std::atomic<bool>> cancel,
                                     std::optional<DeadlineTimer::Clock::time_point> from, Side side) {
  Unit u;
  u.guard = std::make_shared<CallGuard>();
  u.guard->setSide(side);
  auto w = watch(u.guard, std::move(cancel), from);
  if (!w) return std::unexpected(w.error());
  u.watch = std::move(*w);
  return u;
}

Result<void> Workers::start(Arrival arrival, std::function<void()> work) {
  auto unit = begin(std::move(arrival.cancel), arrival.from, arrival.side);
  if (!unit) return std::unexpected(unit.error());
  return submit([unit = std::make_shared<Unit>(std::move(*unit)), work = std::move(work)] {
    auto scope = unit->open();
    work();
  }, arrival.side);
}

Workers::Quick* Workers::quick(bool onWorker) {
  if (limits_.quickBudget.count() <= 0) return nullptr;
  return DeadlineTimer::process().quick(onWorker);
}

}  // namespace eth::rpc
