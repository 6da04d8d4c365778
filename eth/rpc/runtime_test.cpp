#include "eth/rpc/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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

}  // namespace
}  // namespace eth::rpc
