#include "eth/rpc/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/boundary.hpp"
#include "eth/common/testing.hpp"
#include "eth/rpc/conn_set.hpp"
#include "eth/rpc/testing.hpp"
#include "eth/rpc/workers.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// What raises a unit's abort flag: its time limit, its connection's end, the stop of the workers it was begun
// on; units of different workers share the one timer, and a unit dropped leaves it.
TEST(Runtime, UnitsEndAtTheirLimitTheirConnectionOrTheStop) {
  WorkerLimits quickLimit;
  quickLimit.callTimeout = 50ms;
  WorkerLimits noLimit;
  noLimit.callTimeout = 0ms;
  Workers timed(quickLimit), untimed(noLimit);
  const size_t before = DeadlineTimer::process().watched();

  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto atLimit = timed.begin();
  auto byConnection = untimed.begin(gone);
  auto byStop = untimed.begin();
  ASSERT_TRUE(atLimit && byConnection && byStop);
  EXPECT_EQ(DeadlineTimer::process().watched(), before + 3);
  EXPECT_FALSE(atLimit->aborted() || byConnection->aborted() || byStop->aborted());

  EXPECT_TRUE(eventually([&] { return atLimit->aborted(); }));
  EXPECT_FALSE(byConnection->aborted());
  *gone = true;
  EXPECT_TRUE(eventually([&] { return byConnection->aborted(); }));
  EXPECT_FALSE(byStop->aborted());
  untimed.stop();
  EXPECT_TRUE(byStop->aborted());
  // Begun after the stop: aborted from the start.
  auto late = untimed.begin();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->aborted());

  atLimit->timer.release();
  byConnection->timer.release();
  byStop->timer.release();
  late->timer.release();
  EXPECT_EQ(DeadlineTimer::process().watched(), before);
}

// Where a request starts, from what its endpoint knows of it as it arrives.
TEST(Runtime, ClassifyPlacesARequestByItsHints) {
  using D = Hints::Declared;
  struct Case {
    const char* name;
    Hints hints;
    Place place;
    Side side;
  };
  const Case cases[] = {
      {"the chain's own work", {.declared = D::Reads, .chain = true, .mayRunHere = true}, Place::Queued, Side::Chain},
      {"a body too large to read where it arrived", {.read = false, .mayRunHere = true}, Place::Queued, Side::Heavy},
      {"an act whose answer is large", {.declared = D::LargeAnswer}, Place::Queued, Side::Heavy},
      {"a GraphQL mutation or large query", {.largeShape = true}, Place::Queued, Side::Heavy},
      {"light methods", {.declared = D::Light}, Place::Inline, Side::Light},
      {"a long batch of light methods", {.declared = D::Light, .calls = kInlineBatchItems + 1}, Place::Queued, Side::Light},
      {"reads, on a thread that may run them", {.declared = D::Reads, .mayRunHere = true}, Place::Here, Side::Light},
      {"reads, elsewhere", {.declared = D::Reads}, Place::Queued, Side::Light},
      {"a long batch of reads", {.declared = D::Reads, .calls = kInlineBatchItems + 1, .mayRunHere = true}, Place::Queued,
       Side::Light},
      {"acts", {.declared = D::Acts, .mayRunHere = true}, Place::Queued, Side::Light},
      {"a mounted route's request", {}, Place::Queued, Side::Light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = classify(c.hints);
    EXPECT_EQ(p.place, c.place);
    EXPECT_EQ(p.side, c.side);
  }
}

using State = RequestState::State;
using Failure = Request::Failure;
using eth::testing::spinCpu;

// What the escape reports said while a test listened.
std::mutex gEscapesMu;
std::vector<std::string> gEscapes;
void listenEscape(std::string_view where, std::string_view what) {
  std::lock_guard lk(gEscapesMu);
  gEscapes.push_back(std::string(where) + ": " + std::string(what));
}
struct ListenEscapes {
  ListenEscapes() {
    std::lock_guard lk(gEscapesMu);
    gEscapes.clear();
    setEscapeSink(listenEscape);
  }
  ~ListenEscapes() { setEscapeSink(nullptr); }
  std::vector<std::string> said() {
    std::lock_guard lk(gEscapesMu);
    return gEscapes;
  }
};

// The transitions of a request's state, each with what makes it; any other is refused (and reported).
TEST(Runtime, ARequestsStateChangesOnlyByItsTable) {
  struct Row {
    State from;
    const char* event;
    State to;
  };
  const Row rows[] = {
      {State::Queued, "its run begins on the light side, where it was read, or on the chain's lane", State::Light},
      {State::Queued, "its run begins on the heavy side", State::Placed},
      {State::Queued, "aborted while it waits, refused, or dropped at the stop: answered unstarted", State::Answered},
      {State::Light, "past the light bound of waiting or of processor time", State::HandedOver},
      {State::Light, "its handler leaves it for the heavy side", State::Queued},
      {State::Light, "answered", State::Answered},
      {State::HandedOver, "past the processor bound, the heavy share's places all taken", State::WaitingTurn},
      {State::HandedOver, "past the processor bound, a place of the heavy share free", State::Placed},
      {State::HandedOver, "its handler leaves it for the heavy side", State::Queued},
      {State::HandedOver, "answered", State::Answered},
      {State::WaitingTurn, "its turn given", State::Placed},
      {State::WaitingTurn, "its unit aborted while it waited for its turn", State::HandedOver},
      {State::WaitingTurn, "its handler leaves it for the heavy side", State::Queued},
      {State::WaitingTurn, "answered before it came to a point where it waits", State::Answered},
      {State::Placed, "its handler leaves it for the heavy side", State::Queued},
      {State::Placed, "answered", State::Answered},
  };
  for (int from = 0; from < RequestState::kStates; ++from)
    for (int to = 0; to < RequestState::kStates; ++to) {
      const Row* row = nullptr;
      for (const auto& r : rows)
        if (int(r.from) == from && int(r.to) == to) row = &r;
      SCOPED_TRACE(std::string(RequestState::name(State(from))) + " -> " + std::string(RequestState::name(State(to))) +
                   (row ? std::string(": ") + row->event : std::string()));
      EXPECT_EQ(RequestState::allowed(State(from), State(to)), row != nullptr);
    }

  // A change the table refuses is a fault of the runtime: reported once, and the state stays as it was.
  ListenEscapes escapes;
  RequestState s;
  EXPECT_EQ(s.now(), State::Queued);
  EXPECT_TRUE(s.to(State::Light));
  EXPECT_TRUE(s.to(State::Answered));
  EXPECT_FALSE(s.to(State::Light));
  EXPECT_FALSE(s.to(State::Answered));
  EXPECT_EQ(s.now(), State::Answered);
  EXPECT_EQ(escapes.said(), (std::vector<std::string>{
                                "rpc request state: logic error: a request went from answered to light",
                                "rpc request state: logic error: a request went from answered to answered",
                            }));
}

// One request of the runtime made by a test: its handler a function of the test; the states it saw (as its
// handler ran, or as the test watched it), its runs, and the runtime's answer are kept.
struct Probe {
  std::function<bool(Probe&)> body;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<State> seen;
  int runs = 0, replies = 0;
  std::optional<Failure> failure;
  std::string error;
  InflightCalls calls;
  std::shared_ptr<Request> request;  // last: it goes first

  std::shared_ptr<Request> make() {
    request = std::make_shared<Request>(Request::Parts{
        .where = "test request",
        .handle =
            [this] {
              {
                std::lock_guard lk(mu);
                ++runs;
              }
              return body(*this);
            },
        .fail =
            [this](Failure f, const Error& why) {
              std::lock_guard lk(mu);
              failure = f;
              error = why.message;
            },
        .reply =
            [this] {
              std::lock_guard lk(mu);
              ++replies;
              cv.notify_all();
            },
    });
    return request;
  }
  void mark() {
    std::lock_guard lk(mu);
    seen.push_back(request->state());
  }
  bool replied() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return replies > 0; });
  }
};

// A worker's job held at a gate until the test lets it go.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, open = false;
  std::function<void()> job() {
    return [this] {
      std::unique_lock lk(mu);
      holding = true;
      cv.notify_all();
      cv.wait_for(lk, 60s, [&] { return open; });
    };
  }
  bool held() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return holding; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// A request's path through real workers, from its admission to its answer: the states it passes, what answers
// it (its handler, or the runtime in its form: an abort, a refusal, an escape), and its endpoint's count for the
// stop, kept from its admission until it is answered.
TEST(Runtime, ARequestsLifecycleRunsThroughItsStates) {
  struct Row {
    const char* name;
    WorkerLimits limits;
    std::function<bool(Probe&)> body;
    // Drives the workers around the request's start (`start` admits it); false when a step failed.
    std::function<bool(Workers&, Probe&, Holder&, const std::function<bool()>& start)> drive;
    std::vector<State> seen;
    std::optional<Failure> failure;
    const char* error;
    int runs;
  };
  const auto limits = [](int threads, std::chrono::milliseconds timeout = 60s) {
    WorkerLimits l;
    l.threads = threads;
    l.callTimeout = timeout;
    l.lightBound = 10ms;
    return l;
  };
  const auto answers = [](Probe& p) {
    p.mark();
    return true;
  };
  // The only worker held: the request waits in its queue, counted, until the worker is let go.
  const auto behindOne = [](Workers& w, Probe& p, Holder& h, const std::function<bool()>& start) {
    if (!w.submit(h.job()) || !h.held() || !start()) return false;
    p.mark();
    const bool counted = !p.calls.waitNone(0ms);
    h.release();
    return counted;
  };
  const auto alone = [](Workers&, Probe&, Holder&, const std::function<bool()>& start) { return start(); };
  const Row rows[] = {
      {"queued, then run light, answered", limits(1), answers, behindOne, {State::Queued, State::Light}, {}, "", 1},
      {"handed over for its waits",
       limits(1),
       [](Probe& p) {
         p.mark();
         std::mutex m;
         std::condition_variable_any cv;
         std::unique_lock lk(m);
         (void)waitInUnit(cv, lk, DeadlineTimer::Clock::now() + 200ms, [] { return false; });
         p.mark();
         return true;
       },
       alone,
       {State::Light, State::HandedOver},
       {},
       "",
       1},
      {"handed over for processor time, waiting its turn, then placed",
       limits(2),  // one place in the heavy share, taken by a job of that side
       [](Probe& p) {
         p.mark();
         spinCpu(100);
         p.mark();
         return true;
       },
       [](Workers& w, Probe& p, Holder& h, const std::function<bool()>& start) {
         if (!w.submit(h.job(), Side::Heavy) || !h.held() || !start()) return false;
         const bool waits = eth::testing::eventually([&] { return p.request->state() == State::WaitingTurn; }, 30s, 1ms);
         if (waits) p.mark();
         h.release();
         return waits;
       },
       {State::Light, State::WaitingTurn, State::Placed},
       {},
       "",
       1},
      {"left for the heavy side by its handler, run there once more",
       limits(2),
       [](Probe& p) {
         p.mark();
         std::lock_guard lk(p.mu);
         return p.runs > 1;
       },
       alone,
       {State::Light, State::Placed},
       {},
       "",
       2},
      {"aborted while queued: answered unstarted, at its deadline", limits(1, 200ms), answers,
       [](Workers& w, Probe& p, Holder& h, const std::function<bool()>& start) {
         if (!w.submit(h.job()) || !h.held() || !start()) return false;
         const bool answered = p.replied();  // the worker still held
         h.release();
         return answered;
       },
       {}, Failure::Aborted, "execution aborted (timeout = 200ms)", 0},
      {"dropped at the stop: answered unstarted", limits(1), answers,
       [](Workers& w, Probe& p, Holder& h, const std::function<bool()>& start) {
         if (!w.submit(h.job()) || !h.held() || !start()) return false;
         std::jthread stopping([&] { w.stop(); });
         const bool answered = p.replied();  // before the held worker ends
         h.release();
         return answered;
       },
       {}, Failure::Aborted, "execution aborted (node stopping)", 0},
      {"refused: its side's queue full", [&] {
         auto l = limits(1);
         l.maxQueued = 1;
         return l;
       }(), answers,
       [](Workers& w, Probe&, Holder& h, const std::function<bool()>& start) {
         const bool full = w.submit(h.job()) && h.held() && w.submit([] {});
         const bool refused = full && !start();
         h.release();
         return refused;
       },
       {}, Failure::Refused, "server busy: 1 calls waiting", 0},
      {"an escape: reported once, answered in its form", limits(1),
       [](Probe& p) -> bool {
         p.mark();
         throw std::runtime_error("boom");
       },
       alone, {State::Light}, Failure::Escaped, "internal error", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ListenEscapes escapes;
    Workers w(row.limits);
    Holder holder;
    Probe p;
    p.body = row.body;
    auto request = p.make();
    const auto start = [&] { return bool(w.start({.calls = &p.calls}, request)); };
    ASSERT_TRUE(row.drive(w, p, holder, start));
    ASSERT_TRUE(p.replied());
    EXPECT_TRUE(eth::testing::eventually([&] { return request->state() == State::Answered; }, 30s, 1ms));
    EXPECT_TRUE(p.calls.waitNone(30s)) << "its count was not ended";
    w.stop();
    std::lock_guard lk(p.mu);
    EXPECT_EQ(p.seen, row.seen);
    EXPECT_EQ(p.replies, 1);
    EXPECT_EQ(p.runs, row.runs);
    EXPECT_EQ(p.failure, row.failure);
    EXPECT_EQ(p.error, row.error);
    EXPECT_EQ(escapes.said(), row.failure == Failure::Escaped ? std::vector<std::string>{"test request: boom"}
                                                               : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace eth::rpc
