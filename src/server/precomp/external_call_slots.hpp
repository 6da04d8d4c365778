#pragma once
// The places of ExternalCall's calls in flight, counted apart for the chain's own work (blocks built and
// imported) and for everyone else (clients' calls), so that a client can use up only its own side.
//
// A client's call that finds its side full waits its turn within its unit: the unit's deadline and abort end
// the wait, and the wait is one of the unit's (eth::waitInUnit). A light worker hands its light role over as
// the wait begins (eth::waitInTurnAhead), not once it has passed the light bound: the calls that hold the places
// may come back in through an endpoint, and with few workers each needs a thread before every place has
// stalled (what a hand-over does: eth/rpc/runtime.hpp). When no more workers may be handed over, the caller is refused at once ("server busy") instead of
// waiting on a light worker. Being busy is otherwise never a failure of the call.
//
// Calls nest: a contract that the endpoint runs may call ExternalCall again. A call to one of this process's
// own endpoints carries its depth there (eth::kNestedCallHeader), so the calls that others wait on are served
// first: the waiting callers are served deepest first, each depth in the order they came, and clients' own
// calls that may come back in leave the last place to the nested ones. A nested call that waits for places
// held by its own ancestors would wait for ever, so when every place is held by a call back into this process
// and none has been freed for the stall limit while a nested call waits, that call is refused: that refusal
// (of a cycle) is what keeps nesting bounded. A client's own call holds nothing while it waits and is never
// refused so.
//
// The chain's side never waits: its nested calls come back in as chain work and count on the same side, and a
// block's build goes on without a transaction whose call was refused.
#include <chrono>
#include <string_view>

#include "eth/common/error.hpp"

namespace vyn::server::precomp {

class CallSlot {
 public:
  // A place on the calling thread's side for a call to url, where at most max are held at once; the caller
  // waits for it as above. Fails with ErrorKind::Stopped once the unit is aborted or its deadline passes, and
  // with ErrorKind::MachineFault when refused (the chain's side full, a cycle of nested calls, or no worker left
  // to wait on).
  static eth::Result<CallSlot> take(int max, std::string_view url, std::chrono::milliseconds stall);

  CallSlot(CallSlot&& o) noexcept : side_(o.side_), own_(o.own_), outerOwn_(o.outerOwn_) { o.side_ = nullptr; }
  CallSlot& operator=(CallSlot&&) = delete;
  CallSlot(const CallSlot&) = delete;
  ~CallSlot();

  struct Side;

 private:
  CallSlot(Side* side, bool own, bool outerOwn) : side_(side), own_(own), outerOwn_(outerOwn) {}
  Side* side_;
  bool own_;
  bool outerOwn_;
};

}  // namespace vyn::server::precomp
