#include "src/server/precomp/external_call_slots.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "eth/common/chain_work.hpp"
#include "eth/common/unit.hpp"

namespace vyn::server::precomp {

using Clock = std::chrono::steady_clock;

struct CallSlot::Side {
  std::mutex mu;
  std::condition_variable_any cv;
  int held = 0;
  int heldOwn = 0;            // of them, calls to one of this process's own endpoints
  uint64_t nextTicket = 0;
  std::set<uint64_t> queue;   // the tickets of the callers waiting, in the order they came
  Clock::time_point freed{};  // when a place was last freed
};

namespace {

CallSlot::Side gSides[2];  // the clients', the chain's

auto refusal() {
  // How many run at once depends on this machine's other work, not on the input alone.
  return eth::fail(eth::ErrorKind::MachineFault,
                   "external call refused: too many external calls in flight (nested or concurrent)");
}

}  // namespace

eth::Result<CallSlot> CallSlot::take(int max, std::string_view url, std::chrono::milliseconds stall) {
  const bool chain = eth::onChainWork();
  // A call that may come back into this process: the process's own endpoints are the ones the chain's
  // work is marked for.
  const bool own = eth::chainWorkHeaderFor(url).has_value();
  Side& s = gSides[chain ? 1 : 0];
  std::unique_lock lk(s.mu);
  auto grant = [&] {
    ++s.held;
    s.heldOwn += own;
    return CallSlot(&s, own);
  };
  if (s.held < max && s.queue.empty()) return grant();
  if (chain || max <= 0) return refusal();

  // Its turn comes only once calls that hold a place end, and those may need a worker to come back in: the
  // caller's worker lends its place now rather than after the light bound.
  eth::waitInTurnAhead();
  const uint64_t me = s.nextTicket++;
  s.queue.insert(me);
  const auto since = Clock::now();
  struct Leave {
    Side& s;
    uint64_t me;
    ~Leave() {
      s.queue.erase(me);
      s.cv.notify_all();  // the next in the queue may take a place too, or be first now
    }
  } leave{s, me};
  auto myTurn = [&] { return s.held < max && *s.queue.begin() == me; };
  for (;;) {
    // The stall is watched only while every place is a call back into this process.
    auto mayBeAncestors = [&] { return s.held >= max && s.heldOwn == s.held; };
    const auto stalledAt = std::max(since, s.freed) + stall;
    const auto until = std::min(eth::unitDeadline(), mayBeAncestors() ? stalledAt : Clock::time_point::max());
    if (eth::waitInUnit(s.cv, lk, until, myTurn)) return grant();
    const auto now = Clock::now();
    if (eth::unitAbortedNoWait() || now >= eth::unitDeadline())
      return eth::fail(eth::ErrorKind::Stopped, "external call aborted");
    if (mayBeAncestors() && now >= std::max(since, s.freed) + stall) return refusal();
  }
}

CallSlot::~CallSlot() {
  if (!side_) return;
  {
    std::lock_guard lk(side_->mu);
    --side_->held;
    side_->heldOwn -= own_;
    side_->freed = Clock::now();
  }
  side_->cv.notify_all();
}

}  // namespace vyn::server::precomp
