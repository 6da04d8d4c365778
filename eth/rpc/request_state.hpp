#pragma once
// The state of a request of the runtime (its path: eth/rpc/runtime.hpp), changed by one function, to(), which
// holds every change to the table of transitions allowed(). A change the table does not allow is a fault of this
// code: it is reported once (eth::reportEscape) and the state is left as it was, never acted on.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace eth::rpc {

class RequestState {
 public:
  enum class State : uint8_t {
    Queued,       // admitted, waiting for its run: in its client's queue of its side, or posted to the thread that read it
    Light,        // running on a light worker, on the thread that read it, or on the chain's lane
    HandedOver,   // running past the light bound, its worker's light role handed over, in no place of the heavy share
    WaitingTurn,  // past the processor bound: its turn of the heavy side's share queued, waited for where it polls
    Placed,       // running in a place of the heavy side's share (a job of that side, or a run given its turn)
    Answered,     // answered, once: by its handler, or unstarted (aborted, refused, dropped at the stop)
  };
  static constexpr int kStates = 6;

  // The one table: whether a request may go from `from` to `to`.
  static constexpr bool allowed(State from, State to) { return kTable[int(from)][int(to)]; }
  static std::string_view name(State s);

  State now() const { return s_.load(std::memory_order_relaxed); }
  // The one change. Called where the change happens, under the lock that guards it there (the lane's, for the
  // hand-overs and the turns), or on the thread that alone holds the request (its admission, the start of its run
  // and its answer): a plain store. False, reported, and nothing changed when the table does not allow it.
  bool to(State next) noexcept;

 private:
  // [from][to]
  static constexpr bool kTable[kStates][kStates] = {
      //            Queued Light  HandedOver WaitingTurn Placed Answered
      /* Queued */ {false, true, false, false, true, true},
      /* Light */ {true, false, true, false, false, true},
      /* HandedOver */ {true, false, false, true, true, true},
      /* WaitingTurn */ {true, false, true, false, true, true},
      /* Placed */ {true, false, false, false, false, true},
      /* Answered */ {false, false, false, false, false, false},
  };
  std::atomic<State> s_{State::Queued};
};

}  // namespace eth::rpc
