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

// The clients' worker the calling thread is, while it runs a job: whether its light role has been handed over.
struct Slot {
  const void* queue = nullptr;
  bool handedOver = false;  // guarded by the queue's lock
};
thread_local Slot* tSlot = nullptr;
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
  return side == Side::Heavy ? l.q->heavy.size : l.q->light.size();
}

void Workers::Shared::push(uint64_t client, std::function<void()> job) {
  auto& mine = byClient[client];
  if (mine.empty()) turn.push_back(client);
  mine.push_back(std::move(job));
  ++size;
}

std::function<void()> Workers::Shared::pop() {
  const uint64_t client = turn.front();
  turn.pop_front();
  auto it = byClient.find(client);
  auto job = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) byClient.erase(it);
  else turn.push_back(client);  // its next job waits for the others' turns
  --size;
  return job;
}

void Workers::Shared::clear() {
  byClient.clear();
  turn.clear();
  size = 0;
}

Result<void> Workers::startLocked(LaneState& lane) {
  if (lane.q->stopped) return fail("server stopped", kServerBusy);
  try {
    while (lane.threads.size() < size_t(lane.count + lane.q->handedOver)) {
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

Result<void> Workers::submit(std::function<void()> job, Side side, uint64_t client) {
  auto& lane = laneOf(side);
  {
    std::lock_guard lk(lane.q->mu);
    if (lane.threads.empty())
      if (auto ok = startLocked(lane); !ok) return ok;
    if (lane.q->stopped) return fail("server stopped", kServerBusy);
    const size_t waiting = side == Side::Heavy ? lane.q->heavy.size : lane.q->light.size();
    if (waiting >= lane.maxQueued) return fail("server busy: " + std::to_string(waiting) + " calls waiting", kServerBusy);
    if (side == Side::Heavy) lane.q->heavy.push(client, std::move(job));
    else lane.q->light.push_back(std::move(job));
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
  Slot slot{q.get()};
  tSlot = q->chain ? nullptr : &slot;
  for (;;) {
    std::function<void()> job;
    bool heavy = false;
    {
      std::unique_lock lk(q->mu);
      ++q->idle;
      const bool got = q->cv.wait(lk, st, [&] { return q->ready(); });
      --q->idle;
      if (!got) return;
      heavy = q->light.empty();  // light calls first, whatever heavy work waits
      if (heavy) {
        job = q->heavy.pop();
      } else {
        job = std::move(q->light.front());
        q->light.pop_front();
      }
      q->heavyRunning += heavy;
    }
    // The last boundary of a unit (each has its own): whatever escapes is reported and the worker goes on.
    eth::boundary("rpc worker job", job, [] {});
    job = nullptr;
    bool freed = heavy;
    {
      std::lock_guard lk(q->mu);
      if (slot.handedOver) {  // its light job went on as heavy: it counted there until now
        slot.handedOver = false;
        --q->handedOver;
        freed = true;
      }
      if (freed) --q->heavyRunning;
    }
    if (freed) q->cv.notify_one();  // a heavy job may wait for this share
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
    std::deque<std::function<void()>> dropped;
    Shared droppedHeavy;
    {
      std::lock_guard lk(lane.q->mu);
      lane.q->stopped = true;
      dropped.swap(lane.q->light);
      std::swap(droppedHeavy, lane.q->heavy);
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
  return submit([this, unit = std::make_shared<Unit>(std::move(*unit)), work = std::move(work), side = arrival.side] {
    if (side == Side::Light) {
      LightRun light(*this, *unit, false);  // opens the unit; past the light bound the worker is handed over
      work();
    } else {
      auto scope = unit->open();
      work();
    }
  }, arrival.side, arrival.client);
}

Workers::Quick* Workers::quick() {
  if (limits_.quickBudget.count() <= 0) return nullptr;
  return DeadlineTimer::process().quick();
}

Workers::LightRun::LightRun(Workers& w, const Unit& unit, bool restartable)
    : restartable_(restartable), unit_(unit.guard), attempt_(std::make_shared<CallGuard>()) {
  const auto bound = w.limits().lightBound;
  // On one of these workers' light threads, work that waits (in eth::waitInUnit) past the bound hands the thread
  // over as well, whether or not it can be run again: waiting uses no processor, so the work is not cut or moved,
  // but a light worker is not held for the wait.
  const bool lends = bound.count() > 0 && tSlot && tSlot->queue == w.laneOf(Side::Light).q.get();
  const auto lendOnWaits = [&](const std::shared_ptr<CallGuard>& guard) {
    waits_ = std::make_shared<WaitClock>();
    if (auto watch = DeadlineTimer::process().watchWaits(guard, waits_, bound)) waitBound_ = std::move(*watch);
    counting_.emplace(waits_.get());
  };
  if (!restartable_) {
    // The work runs in its unit. Passing the bound on one of these workers' light threads hands the thread over.
    scope_.emplace(unit_);
    if (!lends) return;
    handOver_.emplace(attempt_->token(), HandOver{&w, tSlot, unit_.get()});
    if (auto watch = DeadlineTimer::process().watchCpu(attempt_, bound)) bound_ = std::move(*watch);
    lendOnWaits(attempt_);
    return;
  }
  attempt_->setSide(Side::Light);
  byUnit_.emplace(unit_->token(), Raise{attempt_.get()});
  if (unit_->aborted()) attempt_->abort();  // raised without its token
  if (bound.count() > 0) {
    // Without the timer the run has no bound: it is answered where it runs.
    if (auto watch = DeadlineTimer::process().watchCpu(attempt_, bound, unit_->deadline())) bound_ = std::move(*watch);
  } else {
    attempt_->noteDeadline(unit_->deadline());
  }
  if (lends) {
    // The bound of processor time cuts the run (attempt_); the bound of waiting only lends the thread (lend_).
    lend_ = std::make_shared<CallGuard>();
    handOver_.emplace(lend_->token(), HandOver{&w, tSlot, unit_.get()});
    lendOnWaits(lend_);
  }
  scope_.emplace(attempt_);
}

Workers::LightRun::~LightRun() {
  counting_.reset();
  waitBound_.release();
  scope_.reset();
  bound_.release();  // after it, the timer hands nothing over
  handOver_.reset();
  byUnit_.reset();
}

void Workers::LightRun::HandOver::operator()() const noexcept {
  unit->setSide(Side::Heavy);
  w->handOver(slot);
}

void Workers::handOver(void* s) {
  auto& lane = laneOf(Side::Light);
  auto* slot = static_cast<Slot*>(s);
  std::lock_guard lk(lane.q->mu);
  if (lane.q->stopped || slot->handedOver || lane.q->handedOver >= lane.count) return;
  slot->handedOver = true;
  ++lane.q->handedOver;
  ++lane.q->heavyRunning;  // past heavyMax for a while: no heavy job starts until it is back under
  // A thread takes its light role: one that waits for a job, else one started for it.
  if (lane.q->idle == 0) (void)startLocked(lane);
}

int Workers::handedOver() const {
  const auto& lane = laneOf(Side::Light);
  std::lock_guard lk(lane.q->mu);
  return lane.q->handedOver;
}

}  // namespace eth::rpc
