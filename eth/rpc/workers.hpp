#pragma once
// Where the work that outside input starts runs: a fixed set of worker threads with bounded queues, and the
// runs of requests on the threads that read them. The policy they carry out, and a request's path, are
// runtime.hpp's. Every endpoint's request is a Request, admitted by start(); stop() raises the flag of every unit
// still running.
//
// The clients' lane serves the light and the heavy side (its queues, bounded by maxQueued each over all clients);
// threads handed over are bounded by maxHandedOver, maxHandedOverWaiting and maxHandedOverHere, and one started
// for a hand-over ends when it has been idle for spareIdle and the lane is back to its size. The chain's lane
// (Side::Chain) has threads and a queue of its own, each job under an eth::ChainWork mark.
//
// One Workers object serves all the servers of a node. Threads start on first use; a thread that cannot be
// started is an error to the caller, never an abort of the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "eth/common/boundary.hpp"
#include "eth/common/chain_work.hpp"
#include "eth/common/error.hpp"
#include "eth/rpc/conn_thread.hpp"
#include "eth/rpc/request_state.hpp"
#include "eth/rpc/runtime.hpp"

namespace eth::rpc {

class Request;
class InflightCalls;

struct WorkerLimits {
  int threads = 0;                               // 0: hardware concurrency (at least 2)
  size_t maxQueued = 1024;                       // calls waiting for a worker, light and heavy each; beyond it
                                                 // callers get an error
  // The chain's own side (Side::Chain): threads and a queue of their own for the node's chain work that comes
  // back in through an endpoint (eth/common/chain_work.hpp), which clients' calls never take. Its calls in
  // flight are bounded by the chain's own side of the bounds that lead to it (an external contract's calls):
  // whoever sends such work raises the threads to that bound, since a nested call waits for the one it made.
  int chainThreads = 1;
  size_t chainMaxQueued = 1024;
  std::chrono::milliseconds callTimeout{5000};   // per request; 0: no limit
  // The light bound (runtime.hpp): the processor time, and the time of waiting, a light worker gives one request
  // (LightRun); 0: no bound. Large enough for a one-block log query over a busy block (a few ms), small enough
  // that a call running to the time limit holds a light worker only briefly.
  std::chrono::microseconds lightBound{50000};
  // A thread started to take the light role of a worker handed over ends once it has been idle this long and
  // the lane has more threads than its size plus the workers still handed over.
  std::chrono::milliseconds spareIdle{2000};
  // The workers that may be handed over at once for processor time (0: 256, at least four times `threads`): past
  // it, work past the bound stays where it is and holds its light role. Large enough that clients' calls running
  // to the time limit leave the light side its threads; bounded, so that no flood of them has a thread each.
  int maxHandedOver = 0;
  // The same for workers handed over because their calls wait (for a place, a lock, another process): a wait
  // uses no processor, so more may wait at once (0: 256, at least maxHandedOver), and takes no place of the heavy
  // side's share until the call spends past the processor bound as well. Calls that wait for one another (a
  // caller of an outside call waiting for a place, the call in that place coming back in through an endpoint)
  // then find a thread. Past it, a call that would wait in turn (eth::waitInTurnAhead) is refused at once
  // rather than wait holding its light worker.
  int maxHandedOverWaiting = 0;
  // A request run where it was read (classify: Place::Here) holds its connections' thread for at most this
  // much of its processor time, and for no wait at all: past either, the thread's loop is handed over to one
  // started for it and the request goes on where it is, a light run as on a worker (0: no request is run there).
  // A little above what a read of the head's state or a one-block log query costs, far below the light bound.
  std::chrono::microseconds hereBudget{2000};
  // The requests so handed over that may run at once (0: 64, at least 4 times `threads`): past it, requests that
  // could be run where they were read go to the workers.
  int maxHandedOverHere = 0;
};

class Workers {
  struct Slot;     // a clients' worker thread (workers.cpp)
  struct RunTurn;  // the turn of a run held to the light bound (workers.cpp)

 public:
  explicit Workers(WorkerLimits limits = {});
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  const WorkerLimits& limits() const { return limits_; }

  // Queues job for a worker of the side; on the heavy side in the queue of `client` (the heavy side serves its
  // clients' queues in turn). Fails ("server busy") when the side's bound of jobs already wait, or when no
  // worker thread could be started. Work of its own that outside input starts is a Request (start()).
  Result<void> submit(std::function<void()> job, Side side = Side::Light, uint64_t client = 0);
  // The clients' threads that may run heavy work at once.
  int heavyThreads() const { return heavyMax_; }

  // One unit of outside work: its abort flag, watched for the call time limit, its connection's end and the
  // workers' stop until the unit is dropped. A unit that nests in the caller's has the caller's guard and no
  // watch of its own.
  struct Unit {
    // The unit's place among those the stop aborts.
    class Listed {
     public:
      Listed() = default;
      Listed(Listed&& o) noexcept : live_(std::move(o.live_)), it_(o.it_) {}
      Listed& operator=(Listed&& o) noexcept;
      ~Listed() { release(); }
      void release();

     private:
      friend class Workers;
      struct Live;
      std::shared_ptr<Live> live_;  // shared: a unit left running may outlive the workers
      std::list<std::shared_ptr<CallGuard>>::iterator it_;
    };
    std::shared_ptr<CallGuard> guard;
    DeadlineTimer::Watch timer;
    Listed listed;
    std::atomic<bool>& flag() { return guard->flag(); }
    bool aborted() const { return guard->aborted(); }
    // Makes it the unit of the calling thread, the one that runs its work, for the scope's lifetime.
    UnitScope open() const { return UnitScope(guard); }
  };
  // Where a request's unit begins: at its arrival (`from`, now when not given), ended as well when `cancel` reads
  // true (its connection has gone), on the workers' side `side`.
  struct Arrival {
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::optional<DeadlineTimer::Clock::time_point> from;
    Side side = Side::Light;
    uint64_t client = 0;  // whose queue it takes on each side (its connection's number)
    // Run where it was read (classify: Place::Here): on this thread, which serves its connection, as the next
    // handler of its context, and never queued; on the light side.
    ConnThread* here = nullptr;
    uint8_t nested = 0;   // made by an outside call of another unit of the process, that many levels down
    // Its endpoint's count for the stop (the listener's calls()): started here, ended as the request is answered.
    InflightCalls* calls = nullptr;
  };
  // A unit begun outside an endpoint's request (an in-process call, a service's own): the guard on its side,
  // watched for its deadline, its connection's end and the workers' stop. Fails without a timer.
  Result<Unit> begin(std::shared_ptr<const std::atomic<bool>> cancel = nullptr,
                     std::optional<DeadlineTimer::Clock::time_point> from = std::nullopt, Side side = Side::Light);
  // Every endpoint's request is admitted here: its unit begins at its arrival, and it waits for its run in its
  // client's queue of its side (or posted to the thread that read it). A refusal ("server busy", no timer, no
  // thread) is answered at once, in the request's form, and returned; nothing of it runs.
  Result<void> start(Arrival arrival, std::shared_ptr<Request> request);
  // Whether a request may now be run where it was read: the calling thread serves connections and fewer than
  // maxHandedOverHere of those runs are handed over.
  bool mayRunHere() const;

  // The error of a unit ended by the stop: "execution aborted (node stopping)".
  static Error stopError();
  // The error of a request stopped by its time limit: "execution aborted (timeout = 5s)".
  Error timeoutError() const;
  // The error of a unit ended by its abort: the timeout error when its deadline raised it (or nothing said
  // why), else "execution aborted (node stopping)": the other raises are the stop of the workers, of the
  // service or endpoint that runs it, or of the task it belongs to (and the end of its connection, whose answer
  // nobody reads).
  Error abortError(const CallGuard& unit) const;

  // One run of a request on a light worker or where it was read (Workers::run), held to the light bound (and to
  // hereBudget there) as runtime.hpp says. While it lives the unit is the calling thread's; its waits count on a
  // clock of its own (eth::CountedWait). Nothing is cut or run again.
  class LightRun {
   public:
    // `here`: the thread that serves connections the run is on (its loop is handed over past hereBudget).
    LightRun(Workers& w, const Unit& unit, ConnThread* here = nullptr);
    ~LightRun();
    LightRun(const LightRun&) = delete;
    LightRun& operator=(const LightRun&) = delete;

   private:
    struct HandOver {
      Workers* w;
      Slot* slot;
      CallGuard* unit;
      bool waiting;  // for the unit's waits, else for processor time
      void operator()() const noexcept;
      // Hands the worker over; false when as many as may be are handed over already.
      bool lend() const;
    };
    struct HereHandOver {
      LightRun* run;
      void operator()() const noexcept;
    };
    Workers& w_;
    ConnThread* here_ = nullptr;
    std::atomic<bool> herePassed_{false};  // its connections' thread was handed over
    // Lends the worker's place for a wait in turn, while the run lives (WaitClock).
    struct Lender {
      explicit Lender(HandOver h) : handOver(h) {}
      std::mutex mu;
      HandOver handOver;
      bool live = true;
    };
    std::shared_ptr<Lender> lender_;
    std::shared_ptr<CallGuard> unit_;
    // Raised when the bound of waiting has passed (or a wait in turn begins), and when that of processor time
    // has: the hand-overs.
    std::shared_ptr<CallGuard> waitLend_, cpuLend_;
    std::optional<std::stop_callback<HandOver>> onWaits_, onCpu_;
    // Raised past hereBudget or as a wait begins, on a run where its request was read.
    std::shared_ptr<CallGuard> hereLend_;
    std::optional<std::stop_callback<HereHandOver>> onHere_;
    DeadlineTimer::Watch bounds_;  // its bounds, one watch
    std::shared_ptr<WaitClock> waits_;
    std::shared_ptr<CpuClock> cpu_;
    Slot* slot_ = nullptr;  // the light worker's (or connections' thread's) slot it runs in
    std::optional<WaitClockScope> counting_;
    std::optional<CpuClockScope> cpuCounting_;
    std::optional<TurnScope> turn_;  // its turn of the heavy side's share, carried with the unit
    std::optional<UnitScope> scope_;
  };
  // The workers handed over now (their work goes on on the heavy side).
  int handedOver() const;
  // The threads of the clients' lane now: its size, and those started for hand-overs that have not ended.
  size_t threads() const;

  // Stops the threads: queued requests are run on the calling thread, which answers them as aborted by the stop
  // (other queued jobs are dropped, their captures released), running calls are aborted (their abort flags raised) and waited for until `until` (by default the current stop's share, StopBudget). False
  // when some were still running then: their threads are left to end by themselves.
  bool stop(std::optional<DeadlineTimer::Clock::time_point> until = std::nullopt);

  // The pool of the work nested in units that must be awaited with a bound: a request to another process
  // whose client cannot take it back, a send that must not hold a lock past the unit's limit. Its jobs run
  // under the boundary; a unit waits for them with Nested. Never stopped: what is left running at the end of
  // the process ends with it.
  static Workers& nested();

  size_t queued(Side side = Side::Light) const;

 private:
  // The queue, shared with the worker threads: a job may drop the last reference to what owns this object, so
  // the object can end on one of its own threads, which then finishes on its own.
  // The heavy side's queues, one per client, served in turn.
  struct Shared {
    struct Item {
      std::function<void()> job;
      Request* request = nullptr;  // a request's job: its abort takes it out
      Slot* waiting = nullptr;     // no job: a worker handed over for processor time that waits for its turn (a
                                   // place of the heavy side's share, given it where it waits)
    };
    std::unordered_map<uint64_t, std::deque<Item>> byClient;
    // The clients that have jobs waiting, the next to be served first: those whose calls end quickly (see
    // Queue::spent) and the others. The quick ones are served first, but for one turn of the others in every
    // kQuickRun + 1 while both wait.
    std::deque<uint64_t> turn, quickTurn;
    int quickRun = 0;  // quick clients served in a row while others waited
    static constexpr int kQuickRun = 3;
    size_t size = 0;
    bool empty() const { return size == 0; }
    // `quick`: the client's calls end quickly (read as its first job queues).
    void push(uint64_t client, Item item, bool quick = false);
    Item pop();
    // The item served next.
    const Item& front() const { return byClient.at(nextTurn().front()).front(); }
    // Takes out the request's job, or the worker's turn, that waits (an empty item when it waits no more).
    Item take(uint64_t client, const void* which);
    void clear();

   private:
    bool quickNext() const { return !quickTurn.empty() && (turn.empty() || quickRun < kQuickRun); }
    const std::deque<uint64_t>& nextTurn() const { return quickNext() ? quickTurn : turn; }
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable_any cv;
    Shared light;  // the chain's lane uses `light` alone
    Shared heavy;
    int heavyRunning = 0, heavyMax = 0;
    int size = 0;        // the lane's threads when none is handed over
    int idle = 0;        // threads waiting for a job
    int handedOver = 0;  // threads whose light job goes on on the heavy side (LightRun), in a place of its share or not
    int maxHandedOver = 0, maxHandedOverWaiting = 0;
    std::chrono::milliseconds spareIdle{0};  // a thread past `size + handedOver` idle this long ends
    std::list<std::jthread> threads;         // a thread that ends as spare takes itself out
    bool stopped = false;
    size_t live = 0;                    // threads that have not ended
    std::condition_variable_any ended;  // a thread has ended
    bool chain = false;                 // the chain's lane: jobs run under eth::ChainWork, threads not lowered
    // The clients whose last light call spent a quarter of the light bound of processor time or was handed over:
    // their calls wait in the light side's turn of the others, behind the quick ones. A client not in it (a new
    // one, or one whose last call was short) is quick. Bounded: past kSpentClients it starts again empty.
    std::unordered_set<uint64_t> spent;
    static constexpr size_t kSpentClients = 4096;
    std::chrono::nanoseconds quickBound{0};  // the processor time a quick client's call stays under
    bool ready() const { return !light.empty() || (!heavy.empty() && heavyRunning < heavyMax); }
    bool spare() const { return threads.size() > size_t(size + handedOver); }
  };
  struct LaneState {
    std::shared_ptr<Queue> q = std::make_shared<Queue>();
    size_t maxQueued = 0;
  };
  friend class Request;
  // The clients' worker the calling thread is (null on other threads).
  static Slot*& currentSlot();
  // The heavy side's places given, under q.mu, to workers handed over that wait for their turn and come first;
  // giveTurn: one given (its place counted by the caller).
  static void giveTurnsLocked(Queue& q);
  static void giveTurn(Slot& slot);
  // A worker's turn of the heavy side's share: a place now, else its turn queued and its thread asked to wait.
  static void takeTurnLocked(Queue& q, Slot& slot);
  // Queues a job of the lane (a request's, when `request`), its queue's bound checked before it is kept.
  Result<void> queue(LaneState& lane, Side side, uint64_t client, Shared::Item item);
  // Runs a request's job at once on the nested pool (its unit was aborted while it waited); false when the pool
  // has no room for it, and it waits for its turn as any job.
  static bool runExpired(std::function<void()>& job);
  // A request's job whose unit was aborted while it waited (under the queue's lock): run at once on the nested
  // pool, else kept in its queue for its turn.
  static void runOrKeep(Shared& shared, uint64_t client, Shared::Item item);
  // The calling thread takes itself out of the lane's threads (under q.mu) before it ends.
  static void leaveLane(Queue& q);
  // The one run of every request (runtime.hpp), on the calling worker or where it was read (`here`): aborted, it
  // answers the abort unstarted; else its handler runs under the boundary, its unit open (held to the light bound
  // on the light side), and it is answered, or queued once more on the heavy side when its handler leaves it so.
  void run(Request& r, ConnThread* here = nullptr);
  // What a run where its request was read leaves of its turn of the heavy side's share (as a worker's job does).
  // A run's slot given back as its run ends (under q.mu): whether a place of the heavy side's share was freed.
  static bool endRunLocked(Queue& q, Slot& slot);
  static void endHereRun(Queue& q, Slot& slot);
  // Queues a request (begun) on its side, its unit's abort armed to take it out while it waits.
  Result<void> enqueue(const std::shared_ptr<Request>& r);
  // Starts threads until the lane has its size and one for each worker handed over (under q->mu).
  static Result<void> startLocked(const std::shared_ptr<Queue>& lane);
  // The worker of `slot` passed the light bound (of waiting or of processor time; raised by the timer), or its
  // work begins a wait in turn (on the thread that waits). False when it holds its light role still: the cap of
  // workers handed over for that reason is reached.
  bool handOver(Slot& slot, bool waiting);
  // Runs the lane's jobs until stopped; returns early when the thread is spare and idle (it has taken itself
  // out of q->threads).
  static void work(const std::shared_ptr<Queue>& q, std::stop_token st);

  WorkerLimits limits_;
  LaneState& laneOf(Side side) { return lanes_[side == Side::Chain ? 1 : 0]; }
  const LaneState& laneOf(Side side) const { return lanes_[side == Side::Chain ? 1 : 0]; }
  LaneState lanes_[2];  // the clients', the chain's
  int heavyMax_ = 1;
  std::atomic<int> hereOut_{0};  // runs where read, handed over, that have not ended

  std::shared_ptr<Unit::Listed::Live> live_;
};

// One request of an endpoint (JSON-RPC's over HTTP, WebSocket and IPC, a mounted route's, the key service's), from
// its admission to its answer: its path and its states are runtime.hpp's (RequestState). The endpoint gives it its
// parts as data; Workers::run runs every request, the same for all. An endpoint keeps it as the last member of
// what its parts act on, and hands the workers a pointer that shares that owner (one allocation).
class Request {
 public:
  // An answer the runtime gives in the endpoint's form, instead of its handler's.
  enum class Failure : uint8_t {
    Aborted,  // its unit was aborted before it ran (Workers::abortError names the cause), or it was dropped unrun
    Refused,  // the workers would not take it (the error says why)
    Escaped,  // an exception escaped its handler (reported once)
  };
  struct Parts {
    std::string where;  // the boundary's name, in the report of an escape ("rpc route /graphql")
    // The endpoint's handler, its unit open on the thread: it keeps its answer for reply(). False: it leaves the
    // request unanswered, before it has run anything, for the heavy side (classify's hint, known once it has
    // read the request), where it is run once more in the same unit.
    std::function<bool()> handle;
    // Keeps the answer to a failure, in the endpoint's form.
    std::function<void(Failure, const Error&)> fail;
    // Hands the answer kept to the connection. Called once.
    std::function<void()> reply;
    // Reports an escape (null: eth::reportEscape with `where`).
    std::function<void(const std::string& what)> report;
  };
  explicit Request(Parts parts) : parts_(std::move(parts)) {}
  // A request admitted and never answered (its run dropped) is answered here, as one the stop aborted.
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  RequestState::State state() const { return state_.now(); }
  Side side() const { return side_; }

 private:
  friend class Workers;
  struct Expire {
    Request* r;
    void operator()() const noexcept;
  };
  // Its answer, once: the failure's (when given) or the handler's kept one, replied; its endpoint's count ended.
  // `state`: whether it becomes Answered here (a light run's does as its run ends, under its lane's lock).
  void answer(std::optional<std::pair<Failure, Error>> failure, bool state = true) noexcept;
  Parts parts_;
  RequestState state_;
  bool admitted_ = false, answered_ = false;
  std::optional<Workers::Unit> unit_;
  std::weak_ptr<Request> self_;
  InflightCalls* calls_ = nullptr;  // its endpoint's count for the stop, from its admission to its answer
  Side side_ = Side::Light;
  uint64_t client_ = 0;
  // Its place while it waits: its lane's queue, and (under the queue's lock) whether a worker or its abort has
  // taken it.
  std::weak_ptr<Workers::Queue> queue_;
  bool taken_ = false;
  // Posted to run where it was read: taken by whichever comes first, its context or its abort.
  bool here_ = false;
  std::atomic<bool> hereTaken_{false};
  Workers* workers_ = nullptr;
  std::optional<std::stop_callback<Expire>> onAbort_;
};

// One piece of work nested in the current unit, run on Workers::nested() under the boundary (an exception
// escaping it becomes its `onEscape` value, reported once) and awaited by the unit: a wait ends at its deadline
// or as soon as the unit is aborted, and the unit may then leave it. Work left before it began never runs.
// It runs as its caller's unit whole (eth::UnitCarrier): the same guard (abort, deadline, side), chain-work
// mark, answer room and wait clock.
template <class T>
class Nested {
 public:
  using Clock = DeadlineTimer::Clock;
  static Result<std::shared_ptr<Nested>> start(std::string where, std::function<T()> work, std::function<T()> onEscape) {
    auto n = std::shared_ptr<Nested>(new Nested());
    auto ok = Workers::nested().submit([n, unit = UnitCarrier(), where = std::move(where), work = std::move(work),
                                        onEscape = std::move(onEscape)]() mutable {
      {
        std::lock_guard lk(n->mu_);
        if (n->left_) return;  // its unit has gone before it began
        n->begun_ = true;
      }
      T r = [&] {
        UnitCarrier::Scope scope(unit);
        return eth::boundary(where, work, onEscape);
      }();
      // What the work holds is let go before its answer is given (its captures, and the unit it carried: this
      // thread's own state in its place): a unit that had its answer in time finds nothing of it still alive.
      work = nullptr;
      unit = UnitCarrier();
      {
        std::lock_guard lk(n->mu_);
        n->value_.emplace(std::move(r));
        if (n->onEnd_) n->onEnd_();
      }
      n->cv_.notify_all();
    });
    if (!ok) return std::unexpected(ok.error());
    return n;
  }
  // True once it has ended; false at the deadline or when the current unit was aborted first.
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return waitInUnit(cv_, lk, deadline, [&] { return value_.has_value(); });
  }
  // The unit goes without it. NotBegun: it never will; Running: it goes on, and `onEnd` is called (under its
  // lock) when it ends; Ended: it ended meanwhile (get() has its value).
  enum class Left { NotBegun, Running, Ended };
  Left leave(std::function<void()> onEnd = nullptr) {
    std::lock_guard lk(mu_);
    if (value_) return Left::Ended;
    left_ = true;
    if (!begun_) return Left::NotBegun;
    onEnd_ = std::move(onEnd);
    return Left::Running;
  }
  // Its value, waited for without a bound (only for work that has begun).
  T get() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  Nested() = default;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
  std::function<void()> onEnd_;
  bool begun_ = false, left_ = false;
};

}  // namespace eth::rpc
