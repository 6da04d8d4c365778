#include "eth/rpc/workers.hpp"

#include "eth/common/boundary.hpp"
#include "eth/common/steady_ns.hpp"
#include "eth/common/chain_work.hpp"
#include "eth/rpc/conn_set.hpp"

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
constexpr int kInternalError = -32603;

constexpr int kWorkerNice = 10;  // added to the process's niceness for worker threads

std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// A clients' worker thread, while it runs a job: whether its light role has been handed over, and its turn of
// the heavy side's share.
struct Workers::Slot {
  Queue* q = nullptr;
  uint64_t client = 0;  // whose request it runs: its turn is queued among that client's jobs
  // Guarded by q->mu:
  std::shared_ptr<RunTurn> turn;  // the turn of the run it holds to the light bound (LightRun)
  bool handedOver = false;        // its light role handed over: its job goes on on the heavy side
  bool placed = false;            // in a place of the heavy side's share
  bool waitsTurn = false;         // its turn queued on the heavy side
  bool here = false;              // a thread that serves connections, running a request where it was read
  // The state of the request whose light run it holds: the hand-overs and the turns change it here, and it is
  // Answered as the run ends (endRunLocked).
  RequestState* request = nullptr;
  // Written and read by its own thread: the processor time of the light run it last held (LightRun's clock;
  // -1: none held).
  int64_t spentNs = -1;
};

// The turn of a run held to the light bound (eth::Turn), carried with its unit to whichever thread goes on with
// its work; it waits where that work polls, for the worker that runs it to be given a place.
struct Workers::RunTurn final : eth::Turn {
  RunTurn(std::shared_ptr<Queue> queue, Slot* s) : q(std::move(queue)), slot(s) {}
  std::shared_ptr<Queue> q;
  Slot* slot;                      // null once the run has ended (under q->mu)
  std::condition_variable_any cv;  // its turn has come, or its run has ended
  void await() noexcept override;
};

Workers::Slot*& Workers::currentSlot() {
  thread_local Slot* slot = nullptr;
  return slot;
}

struct Workers::Unit::Listed::Live {
  std::mutex mu;
  std::list<std::shared_ptr<CallGuard>> guards;
  bool stopped = false;
};

Workers::Workers(WorkerLimits limits) : limits_(limits), live_(std::make_shared<Unit::Listed::Live>()) {
  if (limits_.threads <= 0) limits_.threads = int(std::max(2u, std::thread::hardware_concurrency()));
  if (limits_.chainThreads <= 0) limits_.chainThreads = 1;
  auto& clients = laneOf(Side::Light);
  clients.q->size = limits_.threads;
  clients.q->spareIdle = limits_.spareIdle;
  clients.q->quickBound = limits_.lightBound / 4;
  if (limits_.maxHandedOver <= 0) limits_.maxHandedOver = std::max(256, 4 * limits_.threads);
  clients.q->maxHandedOver = limits_.maxHandedOver;
  if (limits_.maxHandedOverWaiting <= 0) limits_.maxHandedOverWaiting = 256;
  limits_.maxHandedOverWaiting = std::max(limits_.maxHandedOverWaiting, limits_.maxHandedOver);
  clients.q->maxHandedOverWaiting = limits_.maxHandedOverWaiting;
  if (limits_.maxHandedOverHere <= 0) limits_.maxHandedOverHere = std::max(64, 4 * limits_.threads);
  clients.maxQueued = limits_.maxQueued;
  heavyMax_ = std::max(1, limits_.threads / 2);
  clients.q->heavyMax = heavyMax_;
  auto& chain = laneOf(Side::Chain);
  chain.q->size = limits_.chainThreads;
  chain.maxQueued = limits_.chainMaxQueued;
  chain.q->chain = true;
}

Workers::~Workers() { stop(); }

Error Workers::timeoutError() const {
  return Error("execution aborted (timeout = " + secondsText(limits_.callTimeout) + ")", -32000);
}

Error Workers::stopError() { return Error("execution aborted (node stopping)", -32000); }

Error Workers::abortError(const CallGuard& unit) const {
  const auto cause = unit.cause();
  if (cause == CallGuard::Cause::Deadline || cause == CallGuard::Cause::None) return timeoutError();
  return stopError();
}

size_t Workers::queued(Side side) const {
  const auto& l = laneOf(side);
  std::lock_guard lk(l.q->mu);
  return side == Side::Heavy ? l.q->heavy.size : l.q->light.size;
}

void Workers::Shared::push(uint64_t client, Item item, bool quick) {
  auto& mine = byClient[client];
  if (mine.empty()) (quick ? quickTurn : turn).push_back(client);
  mine.push_back(std::move(item));
  ++size;
}

Workers::Shared::Item Workers::Shared::take(uint64_t client, const void* which) {
  auto it = byClient.find(client);
  if (it == byClient.end()) return {};
  auto& mine = it->second;
  for (auto i = mine.begin(); i != mine.end(); ++i) {
    if (i->request != which && i->waiting != which) continue;
    Item item = std::move(*i);
    mine.erase(i);
    if (mine.empty()) {
      byClient.erase(it);
      if (auto at = std::find(turn.begin(), turn.end(), client); at != turn.end()) turn.erase(at);
      else quickTurn.erase(std::find(quickTurn.begin(), quickTurn.end(), client));
    }
    --size;
    return item;
  }
  return {};
}

Workers::Shared::Item Workers::Shared::pop() {
  const bool quick = quickNext();
  quickRun = quick && !turn.empty() ? quickRun + 1 : 0;
  auto& lane = quick ? quickTurn : turn;
  const uint64_t client = lane.front();
  lane.pop_front();
  auto it = byClient.find(client);
  auto job = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) byClient.erase(it);
  else lane.push_back(client);  // its next job waits for the others' turns
  --size;
  return job;
}

void Workers::Shared::clear() {
  byClient.clear();
  turn.clear();
  quickTurn.clear();
  quickRun = 0;
  size = 0;
}

Result<void> Workers::startLocked(const std::shared_ptr<Queue>& lane) {
  if (lane->stopped) return fail("server stopped", kServerBusy);
  try {
    auto& q = *lane;
    while (q.threads.size() < size_t(q.size + q.handedOver)) {
      q.threads.emplace_back([q = lane](std::stop_token st) {
        work(q, st);
        std::lock_guard lk(q->mu);
        --q->live;
        q->ended.notify_all();
      });
      ++q.live;
    }
  } catch (const std::system_error& e) {
    // Some workers may be running; without any, nothing can be served.
    if (lane->threads.empty()) return fail(std::string("cannot start a worker thread: ") + e.what(), kServerBusy);
  }
  return {};
}

Result<void> Workers::submit(std::function<void()> job, Side side, uint64_t client) {
  return queue(laneOf(side), side, client, Shared::Item{std::move(job), nullptr});
}

bool Workers::runExpired(std::function<void()>& job) {
  auto held = std::make_shared<std::function<void()>>(std::move(job));
  if (nested().submit([held] {
        auto j = std::move(*held);
        eth::boundary("rpc expired job", j, [] {});
      }))
    return true;
  job = std::move(*held);
  return false;
}

void Request::Expire::operator()() const noexcept {
  // Runs where the abort is raised (the timer's thread, outside its lock, or the stop): it only moves the job.
  if (r->here_) {
    // Posted to the context that read it and not run there yet: run on the pool instead (when it has room; else
    // it is left to its context).
    if (r->hereTaken_.exchange(true, std::memory_order_acq_rel)) return;
    auto self = r->self_.lock();
    Workers* w = r->workers_;
    std::function<void()> job = [w, self] { w->run(*self); };
    if (!self || !Workers::runExpired(job)) r->hereTaken_.store(false, std::memory_order_release);
    return;
  }
  auto q = r->queue_.lock();
  if (!q) return;
  std::lock_guard lk(q->mu);
  if (r->taken_) return;
  r->taken_ = true;
  auto& shared = r->side_ == Side::Heavy ? q->heavy : q->light;
  auto item = shared.take(r->client_, r);
  if (!item.job) return;                     // not queued yet: queue() finds it taken
  Workers::runOrKeep(shared, r->client_, std::move(item));
}

void Workers::runOrKeep(Shared& shared, uint64_t client, Shared::Item item) {
  if (runExpired(item.job)) return;  // the job (and the request with it) has gone to the pool
  item.request->taken_ = false;      // no room there now: it waits for its turn, as any job
  shared.push(client, std::move(item));
}

Result<void> Workers::queue(LaneState& lane, Side side, uint64_t client, Shared::Item item) {
  Request* r = item.request;
  {
    std::lock_guard lk(lane.q->mu);
    if (lane.q->threads.empty())
      if (auto ok = startLocked(lane.q); !ok) return ok;
    if (lane.q->stopped) return fail("server stopped", kServerBusy);
    auto& shared = side == Side::Heavy ? lane.q->heavy : lane.q->light;
    if (shared.size >= lane.maxQueued)
      return fail("server busy: " + std::to_string(shared.size) + " calls waiting", kServerBusy);
    // A request whose unit was aborted before it could wait (its abort found nothing to take out) is run at
    // once, as its abort would have.
    if (r && r->taken_) runOrKeep(shared, client, std::move(item));
    else shared.push(client, std::move(item), side == Side::Light && !lane.q->spent.contains(client));
  }
  lane.q->cv.notify_one();
  return {};
}

void Workers::leaveLane(Queue& q) {
  for (auto it = q.threads.begin(); it != q.threads.end(); ++it)
    if (it->get_id() == std::this_thread::get_id()) {
      it->detach();
      q.threads.erase(it);
      return;
    }
}

void Workers::work(const std::shared_ptr<Queue>& q, std::stop_token st) {
  // The clients' workers run at a lower priority than the threads that serve connections (why: runtime.hpp);
  // the chain's lane does not: its work is a block being built, which clients' load must not hold.
  std::optional<eth::ChainWork> mark;
  Slot slot;
  slot.q = q.get();
  if (q->chain) {
    mark.emplace();
  } else {
    const auto tid = pid_t(syscall(SYS_gettid));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, std::min(nice + kWorkerNice, 19));
    currentSlot() = &slot;
  }
  for (;;) {
    Shared::Item item;
    bool heavy = false;
    {
      std::unique_lock lk(q->mu);
      ++q->idle;
      bool got = false;
      while (!got && !st.stop_requested()) {
        if (q->spareIdle.count() <= 0) {
          got = q->cv.wait(lk, st, [&] { return q->ready(); });
          continue;
        }
        got = q->cv.wait_for(lk, st, q->spareIdle, [&] { return q->ready(); });
        if (got || st.stop_requested() || !q->spare()) continue;
        // Started for a worker handed over that is back: the lane returns to its size.
        --q->idle;
        leaveLane(*q);
        return;
      }
      --q->idle;
      if (!got) return;
      heavy = q->light.empty();  // light calls first, whatever heavy work waits
      item = heavy ? q->heavy.pop() : q->light.pop();
      q->heavyRunning += heavy;
      if (item.waiting) {  // the place is that of a worker handed over, which waits for it where it is
        giveTurn(*item.waiting);
        continue;
      }
      if (item.request) {
        item.request->taken_ = true;  // its unit's abort has nothing to take out
        item.request->state_.to(heavy ? RequestState::State::Placed : RequestState::State::Light);
      }
    }
    // What a client's light request costs decides its turn for the next: the processor time of its light run.
    const bool measured = !heavy && item.request && item.request->side_ == Side::Light && q->quickBound.count() > 0;
    const uint64_t client = item.request ? item.request->client_ : 0;
    slot.spentNs = -1;
    // The last boundary of a unit (each has its own): whatever escapes is reported and the worker goes on.
    eth::boundary("rpc worker job", item.job, [] {});
    bool freed = heavy;
    {
      std::lock_guard lk(q->mu);
      if (measured) {
        if (slot.handedOver || slot.spentNs >= q->quickBound.count()) {
          if (q->spent.size() >= Queue::kSpentClients) q->spent.clear();
          q->spent.insert(client);
        } else {
          q->spent.erase(client);
        }
      }
      if (endRunLocked(*q, slot)) freed = true;
      if (heavy) --q->heavyRunning;
      if (freed) giveTurnsLocked(*q);
    }
    item.job = nullptr;  // after its run has ended (its request's state is Answered there)
    if (freed) q->cv.notify_one();  // a heavy job may wait for this share
  }
}

bool Workers::endRunLocked(Queue& q, Slot& slot) {
  if (auto* state = std::exchange(slot.request, nullptr)) state->to(RequestState::State::Answered);
  if (slot.handedOver) {  // its light job went on on the heavy side
    slot.handedOver = false;
    --q.handedOver;
  }
  if (slot.waitsTurn) {  // it ended before it came to a point where it waits
    (void)q.heavy.take(slot.client, &slot);
    slot.waitsTurn = false;
  }
  if (auto turn = std::move(slot.turn)) {  // work still carrying it (left nested work) waits no more
    turn->asked().store(false, std::memory_order_relaxed);
    turn->slot = nullptr;
    turn->cv.notify_all();
  }
  if (!slot.placed) return false;
  slot.placed = false;
  --q.heavyRunning;
  return true;
}

void Workers::endHereRun(Queue& q, Slot& slot) {
  bool freed = false;
  {
    std::lock_guard lk(q.mu);
    freed = endRunLocked(q, slot);
    if (freed) giveTurnsLocked(q);
  }
  if (freed) q.cv.notify_one();
}

void Workers::giveTurn(Slot& slot) {
  slot.waitsTurn = false;
  slot.placed = true;
  if (slot.request) slot.request->to(RequestState::State::Placed);
  if (slot.turn) slot.turn->cv.notify_all();
}

void Workers::giveTurnsLocked(Queue& q) {
  while (q.heavyRunning < q.heavyMax && !q.heavy.empty() && q.heavy.front().waiting) {
    ++q.heavyRunning;
    giveTurn(*q.heavy.pop().waiting);
  }
}

void Workers::takeTurnLocked(Queue& q, Slot& slot) {
  if (slot.placed || slot.waitsTurn) return;
  if (q.heavyRunning < q.heavyMax && q.heavy.empty()) {
    slot.placed = true;
    ++q.heavyRunning;
    if (slot.request) slot.request->to(RequestState::State::Placed);
    return;
  }
  // In its client's turn beside the heavy side's jobs; its thread waits at its next poll point.
  q.heavy.push(slot.client, Shared::Item{nullptr, nullptr, &slot});
  slot.waitsTurn = true;
  if (slot.request) slot.request->to(RequestState::State::WaitingTurn);
  if (slot.turn) slot.turn->asked().store(true, std::memory_order_relaxed);
}

void Workers::RunTurn::await() noexcept {
  std::unique_lock lk(q->mu);
  asked().store(false, std::memory_order_relaxed);
  auto waits = [&] { return slot && slot->waitsTurn; };
  // The chain's own work (a block imported where a client's call asked it) never waits for clients' turns.
  if (!waits() || eth::onChainWork()) return;
  // A wait of the unit, woken by its abort: the deadline bounds it.
  (void)waitInUnit(cv, lk, DeadlineTimer::Clock::time_point::max(), [&] { return !waits(); });
  if (!waits()) return;
  // Its unit ended first: it goes on without a place to the abort that this point reads.
  (void)q->heavy.take(slot->client, slot);
  slot->waitsTurn = false;
  if (slot->request) slot->request->to(RequestState::State::HandedOver);
}

Workers& Workers::nested() {
  static Workers* w = [] {
    WorkerLimits l;
    l.threads = 16;
    l.maxQueued = 256;
    l.callTimeout = std::chrono::milliseconds(0);
    return new Workers(l);  // never destroyed: its jobs may run to the end of the process
  }();
  return *w;
}

bool Workers::stop(std::optional<DeadlineTimer::Clock::time_point> until) {
  const auto deadline = until ? *until : StopBudget::current().share(1.0 / 3);
  std::vector<std::jthread> threads[2];
  std::vector<Shared::Item> unanswered;  // requests that waited for a worker
  for (size_t i = 0; i < 2; ++i) {
    auto& lane = lanes_[i];
    Shared dropped[2];
    {
      std::lock_guard lk(lane.q->mu);
      lane.q->stopped = true;
      std::swap(dropped[0], lane.q->light);
      std::swap(dropped[1], lane.q->heavy);
      threads[i].assign(std::make_move_iterator(lane.q->threads.begin()), std::make_move_iterator(lane.q->threads.end()));
      lane.q->threads.clear();
      for (auto& d : dropped)
        for (auto& [client, items] : d.byClient)
          for (auto& item : items)
            if (item.request) {
              item.request->taken_ = true;  // its abort below has nothing to take out: it is answered here
              unanswered.push_back(std::move(item));
            }
    }
    for (auto& t : threads[i]) t.request_stop();
    lane.q->cv.notify_all();
    for (auto& d : dropped) d.clear();
  }
  // Running units are told to stop; units begun from now on start aborted.
  {
    std::lock_guard lk(live_->mu);
    live_->stopped = true;
    for (auto& g : live_->guards) g->abort(CallGuard::Cause::Stop);
  }
  // Each request that waited is answered now, by its endpoint, as one aborted by the stop: nothing of it runs.
  for (auto& item : unanswered) {
    eth::boundary("rpc request at the stop", item.job, [] {});
    item.job = nullptr;
  }
  unanswered.clear();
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

Workers::Unit::Listed& Workers::Unit::Listed::operator=(Listed&& o) noexcept {
  if (this != &o) {
    release();
    live_ = std::move(o.live_);
    it_ = o.it_;
  }
  return *this;
}

void Workers::Unit::Listed::release() {
  if (!live_) return;
  std::lock_guard lk(live_->mu);
  live_->guards.erase(it_);
  live_.reset();
}

Result<Workers::Unit> Workers::begin(std::shared_ptr<const std::atomic<bool>> cancel,
                                     std::optional<DeadlineTimer::Clock::time_point> from, Side side) {
  using Clock = DeadlineTimer::Clock;
  Unit u;
  u.guard = std::make_shared<CallGuard>();
  u.guard->setSide(side);
  {
    std::lock_guard lk(live_->mu);
    if (live_->stopped) u.guard->abort(CallGuard::Cause::Stop);
    u.listed.it_ = live_->guards.insert(live_->guards.end(), u.guard);
    u.listed.live_ = live_;
  }
  const auto deadline =
      limits_.callTimeout.count() > 0 ? from.value_or(Clock::now()) + limits_.callTimeout : Clock::time_point::max();
  auto t = DeadlineTimer::process().watch(u.guard, deadline, std::move(cancel));
  if (!t) return std::unexpected(t.error());
  u.timer = std::move(*t);
  return u;
}

Result<void> Workers::start(Arrival arrival, std::shared_ptr<Request> request) {
  Request& r = *request;
  r.admitted_ = true;
  if ((r.calls_ = arrival.calls)) r.calls_->started();
  auto refused = [&r](const Error& why) -> Result<void> {
    r.answer(std::pair{Request::Failure::Refused, why});
    return std::unexpected(why);
  };
  auto unit = begin(std::move(arrival.cancel), arrival.from, arrival.side);
  if (!unit) return refused(unit.error());
  unit->guard->setNested(arrival.nested);
  r.unit_.emplace(std::move(*unit));
  r.self_ = request;
  r.side_ = arrival.side;
  r.client_ = arrival.client;
  r.workers_ = this;
  if (arrival.here && arrival.side == Side::Light) {
    // Its connections' thread runs it next, unqueued. Until then its abort (its deadline, its connection's end,
    // the stop) answers it at once elsewhere, as it does a queued request: a context stopped before it comes to
    // the request would never run it, and its endpoint's stop would wait for it in vain.
    r.taken_ = true;
    r.here_ = true;
    r.onAbort_.emplace(r.unit_->guard->token(), Request::Expire{&r});
    // Run by whichever thread runs the context then: the one that read it may have been handed over meanwhile.
    arrival.here->post([this, request] {
      if (request->hereTaken_.exchange(true, std::memory_order_acq_rel)) return;  // answered on its abort
      eth::boundary("rpc request where read", [&] { run(*request, ConnThread::current()); }, [] {});
    });
    return {};
  }
  auto ok = enqueue(request);
  if (ok) return ok;
  r.unit_.reset();
  return refused(ok.error());
}

Result<void> Workers::enqueue(const std::shared_ptr<Request>& request) {
  Request& r = *request;
  auto& lane = laneOf(r.side_);
  r.queue_ = lane.q;
  r.taken_ = false;
  // Set before it is queued: an abort meanwhile finds nothing to take out, and queue() runs it at once.
  r.onAbort_.emplace(r.unit_->guard->token(), Request::Expire{&r});
  auto ok = queue(lane, r.side_, r.client_, Shared::Item{[this, request] { run(*request); }, &r});
  if (!ok) r.onAbort_.reset();
  return ok;
}

bool Workers::mayRunHere() const {
  return ConnThread::current() && limits_.hereBudget.count() > 0 &&
         hereOut_.load(std::memory_order_relaxed) < limits_.maxHandedOverHere;
}

void Workers::run(Request& r, ConnThread* here) {
  using State = RequestState::State;
  r.onAbort_.reset();  // taken: nothing is left to take out
  auto* worker = currentSlot();
  if (worker) worker->client = r.client_;  // before anything may hand it over
  if (r.unit_->aborted()) {  // its time ran out, or the stop came, while it waited: answered unstarted
    r.answer(std::pair{Request::Failure::Aborted, abortError(*r.unit_->guard)});
    r.unit_.reset();
    return;
  }
  auto& lane = *laneOf(Side::Light).q;
  // The handler, under the boundary: an escape is reported once and answered in the endpoint's form.
  std::optional<std::pair<Request::Failure, Error>> escaped;
  const auto handle = [&] {
    return eth::guarded(r.parts_.handle, [&](const std::string& what) {
      if (r.parts_.report) (void)eth::guarded([&] { r.parts_.report(what); }, [](const std::string&) {});
      else reportEscape(r.parts_.where, what);
      escaped.emplace(Request::Failure::Escaped, Error("internal error", kInternalError));
      return true;
    });
  };
  bool handled = false;
  // Answered, or left for the heavy side; a light run's slot (`holder`) holds its state until the run ends.
  const auto ended = [&](Slot* holder) {
    if (handled) return r.answer(std::move(escaped), !holder);
    if (holder) {
      std::lock_guard lk(lane.mu);
      holder->request = nullptr;
    }
    r.state_.to(State::Queued);
  };
  if (here) {
    // Run as a worker's light job is, its connections' thread one of the clients' lane for the run.
    Slot slot;
    slot.q = &lane;
    slot.client = r.client_;
    slot.here = true;
    r.state_.to(State::Light);
    slot.request = &r.state_;
    Slot* before = std::exchange(currentSlot(), &slot);
    {
      LightRun light(*this, *r.unit_, here);  // opens the unit
      handled = handle();
    }
    ended(&slot);
    endHereRun(lane, slot);
    currentSlot() = before;
  } else if (r.side_ == Side::Light) {
    Slot* holder = worker && worker->q == &lane ? worker : nullptr;
    if (holder) holder->request = &r.state_;
    {
      LightRun light(*this, *r.unit_);  // opens the unit; past the light bound the worker is handed over
      handled = handle();
    }
    ended(holder);
  } else {
    {
      auto scope = r.unit_->open();
      handled = handle();
    }
    ended(nullptr);
  }
  if (!handled) {
    // Left for the heavy side before it ran anything: queued once more, in the same unit.
    r.side_ = Side::Heavy;
    r.unit_->guard->setSide(Side::Heavy);
    auto self = r.self_.lock();
    auto ok = self ? enqueue(self) : Result<void>(fail("server stopped", kServerBusy));
    if (ok) return;
    r.answer(std::pair{Request::Failure::Refused, ok.error()});
  }
  r.unit_.reset();  // the unit ends with its run: its watch and its place in the stop
}

Request::~Request() {
  // Admitted and dropped unrun (its run's job let go without running): answered as the stop answers it.
  if (admitted_ && !answered_) answer(std::pair{Failure::Aborted, Workers::stopError()});
}

void Request::answer(std::optional<std::pair<Failure, Error>> failure, bool state) noexcept {
  if (answered_) return;
  answered_ = true;
  eth::boundary(
      parts_.where,
      [&] {
        if (failure) parts_.fail(failure->first, failure->second);
        parts_.reply();
      },
      [] {});
  if (state) state_.to(RequestState::State::Answered);
  if (auto* calls = std::exchange(calls_, nullptr)) calls->ended();
}

Workers::LightRun::LightRun(Workers& w, const Unit& unit, ConnThread* here) : w_(w), unit_(unit.guard) {
  scope_.emplace(unit_);
  // Only on one of these workers' light threads is there a light role to hand over.
  auto* slot = currentSlot();
  if (!slot || slot->q != w.laneOf(Side::Light).q.get()) return;
  slot_ = slot;
  const auto bound = w.limits().lightBound;
  // Its processor time, on this thread and on those that go on with its work (a larger stack).
  cpu_ = std::make_shared<CpuClock>();
  if (here) {
    // Where it was read: its connections' thread is handed over past the budget or as a wait begins.
    here_ = here;
    hereLend_ = std::make_shared<CallGuard>();
    onHere_.emplace(hereLend_->token(), HereHandOver{this});
  }
  using Spend = DeadlineTimer::Spend;
  const Spend hereSpend{hereLend_, std::chrono::nanoseconds(w.limits().hereBudget).count(), false};
  if (bound.count() <= 0) {
    if (hereLend_) {
      counting_.emplace(waits_ = std::make_shared<WaitClock>(nullptr, hereLend_));
      if (auto watch = DeadlineTimer::process().watchSpend(cpu_, nullptr, {hereSpend})) bounds_ = std::move(*watch);
      else hereLend_->abort();  // no budget can be watched: handed over at once
    }
    cpuCounting_.emplace(cpu_);
    return;
  }
  waitLend_ = std::make_shared<CallGuard>();
  cpuLend_ = std::make_shared<CallGuard>();
  // A wait in turn lends the place as it begins, from the thread that waits (the unit's, or one its work was
  // carried to, which may outlive this run: it finds nothing to lend then).
  lender_ = std::make_shared<Lender>(HandOver{&w, slot, unit_.get(), true});
  waits_ = std::make_shared<WaitClock>(
      [l = lender_] {
        std::lock_guard lk(l->mu);
        return !l->live || l->handOver.lend();
      },
      hereLend_);
  // Set before the bounds are watched: a hand-over (on the timer's thread) finds it.
  slot->turn = std::make_shared<RunTurn>(w.laneOf(Side::Light).q, slot);
  turn_.emplace(slot->turn);
  onWaits_.emplace(waitLend_->token(), HandOver{&w, slot, unit_.get(), true});
  onCpu_.emplace(cpuLend_->token(), HandOver{&w, slot, unit_.get(), false});
  // Either bound hands the worker over: the processor time the unit's work spends, or the time it waits (uses
  // no processor, but holds the worker all the same); where it was read, its budget there as well. One watch.
  const int64_t boundNs = std::chrono::nanoseconds(bound).count();
  const Spend cpuSpend{cpuLend_, boundNs, false}, waitSpend{waitLend_, boundNs, true};
  auto watch = hereLend_ ? DeadlineTimer::process().watchSpend(cpu_, waits_, {hereSpend, cpuSpend, waitSpend})
                         : DeadlineTimer::process().watchSpend(cpu_, waits_, {cpuSpend, waitSpend});
  if (watch) bounds_ = std::move(*watch);
  else if (hereLend_) hereLend_->abort();
  cpuCounting_.emplace(cpu_);
  counting_.emplace(waits_);
}

Workers::LightRun::~LightRun() {
  if (lender_) {
    std::lock_guard lk(lender_->mu);
    lender_->live = false;
  }
  counting_.reset();
  bounds_.release();  // after it, the timer hands nothing over
  cpuCounting_.reset();
  if (slot_) slot_->spentNs = cpu_->spentNs();  // what decides its client's next turn (Workers::work)
  turn_.reset();
  onCpu_.reset();
  onWaits_.reset();
  onHere_.reset();
  if (herePassed_.load(std::memory_order_acquire)) w_.hereOut_.fetch_sub(1, std::memory_order_relaxed);
  scope_.reset();
}

void Workers::LightRun::HereHandOver::operator()() const noexcept {
  if (!run->here_->handOver()) return;  // it goes on holding its connections' thread
  run->w_.hereOut_.fetch_add(1, std::memory_order_relaxed);
  run->herePassed_.store(true, std::memory_order_release);
}

void Workers::LightRun::HandOver::operator()() const noexcept { (void)lend(); }

bool Workers::LightRun::HandOver::lend() const {
  unit->setSide(Side::Heavy);
  return w->handOver(*slot, waiting);
}

bool Workers::handOver(Slot& slot, bool waiting) {
  auto& lane = laneOf(Side::Light);
  auto& q = *lane.q;
  {
    std::lock_guard lk(q.mu);
    if (q.stopped) return true;  // its unit is aborted: whatever it waits for ends now
    const bool before = slot.handedOver;
    if (!slot.handedOver && slot.here) {
      // Counted as handed over; no worker's light role to hand over (its connections' thread was), nor a cap.
      slot.handedOver = true;
      ++q.handedOver;
    } else if (!slot.handedOver) {
      const int cap = waiting ? q.maxHandedOverWaiting : q.maxHandedOver;
      if (q.handedOver >= cap) return false;
      slot.handedOver = true;
      ++q.handedOver;
      // A thread takes its light role: one that waits for a job, else one started for it.
      if (q.idle == 0) (void)startLocked(lane.q);
    }
    if (!before && slot.request) slot.request->to(RequestState::State::HandedOver);
    // Past the processor bound, the work takes its place in the heavy side's share (a wait takes none).
    if (!waiting) takeTurnLocked(q, slot);
  }
  q.cv.notify_one();
  return true;
}

size_t Workers::threads() const {
  const auto& lane = laneOf(Side::Light);
  std::lock_guard lk(lane.q->mu);
  return lane.q->threads.size();
}

int Workers::handedOver() const {
  const auto& lane = laneOf(Side::Light);
  std::lock_guard lk(lane.q->mu);
  return lane.q->handedOver;
}

}  // namespace eth::rpc
