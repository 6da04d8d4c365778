#include "eth/rpc/request_state.hpp"

#include <string>

#include "eth/common/boundary.hpp"

namespace eth::rpc {

std::string_view RequestState::name(State s) {
  switch (s) {
    case State::Queued: return "queued";
    case State::Light: return "light";
    case State::HandedOver: return "handed over";
    case State::WaitingTurn: return "waiting a turn";
    case State::Placed: return "placed";
    case State::Answered: return "answered";
  }
  return "unknown";
}

bool RequestState::to(State next) noexcept {
  const State from = now();
  if (allowed(from, next)) {
    s_.store(next, std::memory_order_relaxed);
    return true;
  }
  try {
    reportEscape("rpc request state",
                 "logic error: a request went from " + std::string(name(from)) + " to " + std::string(name(next)));
  } catch (...) {
    // out of memory even for the report: the state stays as it was all the same
  }
  return false;
}

}  // namespace eth::rpc
