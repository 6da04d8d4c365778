#include "src/server/precomp/external_call_slots.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <utility>

#include "eth/common/chain_work.hpp"
#include "eth/common/unit.hpp"

namespace vyn::server::precomp {

using Clock = std::chrono::steady_clock;

struct CallSlot::Side {
  std::mutex mu;
  std::condition_variable_any cv;
  int held = 0;
  int heldOwn = 0;       // of them, calls to one of this process's own endpoints
  int heldOuterOwn = 0;  // of those, made by clients' own calls (not nested in another outside call)
  uint64_t nextTicket = 0;
  // The callers waiting, deeper ones first, each depth in the order they came; whether each calls back in.
  std::map<std::pair<int, uint64_t>, bool> queue;
  Clock::time_point freed{};  // when a place was last freed
};

namespace {

CallSlot::Side gSides[2];  // the clients', the chain's

auto refusal() {
  // How many run at once depends on this machine's other work, not on the input alone.
  return eth::fail(eth::ErrorKind::MachineFault,
                   "external call refused: too many external calls in flight (nested or concurrent)");
}

// Whether a call may take a place now (under the side's lock). A client's own call that may come back in
// leaves the last place to the calls nested in such calls: were every place held by calls whose nested calls
// wait for one, none would end.
bool mayTake(const CallSlot::Side& s, int max, bool own, int depth) {
  if (s.held >= max) return false;
  return !own || depth > 0 || max < 2 || s.heldOuterOwn < max - 1;
}

}  // namespace

eth::Result<CallSlot> CallSlot::take(int max, std::string_view url, std::chrono::milliseconds stall) {
  const bool chain = eth::onChainWork();
  // A call that may come back into this process: the process's own endpoints are the ones the chain's
  // work is marked for.
  const bool own = eth::chainWorkHeaderFor(url).has_value();
  const auto unit = eth::currentUnit();
  const int depth = chain || !unit ? 0 : unit->nested();
  Side& s = gSides[chain ? 1 : 0];
  std::unique_lock lk(s.mu);
  auto grant = [&] {
    ++s.held;
    s.heldOwn += own;
    s.heldOuterOwn += own && depth == 0;
    return CallSlot(&s, own, own && depth == 0);
  };
  if (chain || max <= 0) {
    if (s.held < max) return grant();
    return refusal();
  }
  const std::pair<int, uint64_t> me{-depth, s.nextTicket++};
  s.queue.emplace(me, own);
  struct Leave {
    Side& s;
    std::pair<int, uint64_t> me;
    ~Leave() {
      s.queue.erase(me);
      s.cv.notify_all();  // the next in the queue may take a place too, or be first now
    }
  } leave{s, me};
  // Its turn: the first of the callers, in their order, that may take a place now.
  auto myTurn = [&] {
    for (const auto& [key, calls] : s.queue)
      if (mayTake(s, max, calls, -key.first)) return key == me;
    return false;
  };
  if (myTurn()) return grant();

  // Its turn comes only once calls that hold a place end, and those may need a worker to come back in: the
  // caller's worker lends its place now rather than after the light bound. With as many workers lent as may
  // be, the caller is refused now rather than wait holding a light worker.
  if (!eth::waitInTurnAhead())
    return eth::fail(eth::ErrorKind::MachineFault, "server busy: too many calls waiting for an external call");
  const auto since = Clock::now();
  for (;;) {
    // A call nested in another waits on its own ancestors when every place is a call back into this process
    // and none is freed: the stall is watched for it alone. A client's own call holds nothing while it waits:
    // it waits its turn within its deadline.
    auto mayBeCycle = [&] { return depth > 0 && s.held >= max && s.heldOwn == s.held; };
    const auto stalledAt = std::max(since, s.freed) + stall;
    const auto until = std::min(eth::unitDeadline(), mayBeCycle() ? stalledAt : Clock::time_point::max());
    if (eth::waitInUnit(s.cv, lk, until, myTurn)) return grant();
    const auto now = Clock::now();
    if (eth::unitAbortedNoWait() || now >= eth::unitDeadline())
      return eth::fail(eth::ErrorKind::Stopped, "external call aborted");
    if (mayBeCycle() && now >= std::max(since, s.freed) + stall) return refusal();
  }
}

CallSlot::~CallSlot() {
  if (!side_) return;
  {
    std::lock_guard lk(side_->mu);
    --side_->held;
    side_->heldOwn -= own_;
    side_->heldOuterOwn -= outerOwn_;
    side_->freed = Clock::now();
  }
  side_->cv.notify_all();
}

}  // namespace vyn::server::precomp
