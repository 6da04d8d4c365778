#pragma once
// The places of ExternalCall's calls in flight, counted apart for the chain's own work (blocks built and
// imported) and for everyone else (clients' calls), so that a client can use up only its own side.
//
// A client's call that finds its side full waits its turn (first come, first served) within its unit: the
// unit's deadline and abort end the wait, and the wait is one of the unit's (eth::waitInUnit), begun with
// eth::waitInTurnAhead (what that does to the caller's thread: eth/rpc/runtime.hpp): the calls that hold the
// places may come back in through an endpoint, and with few workers each needs a thread before every place has
// stalled. Being busy is never a failure of the call.
//
// Calls nest: a contract that the endpoint runs may call ExternalCall again, and that call cannot be told from
// a concurrent one. A nested call that waits for a place held by its own ancestors would wait for ever, so
// when every place is held by a call to one of this process's own endpoints (the only way back in) and none
// has been freed for the stall limit while a call waits, the waiting call is refused as the place of a nested
// call past the count always was: that refusal is what keeps nesting bounded.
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
  // with ErrorKind::MachineFault when refused (the chain's side full, or a stall of the process's own calls).
  static eth::Result<CallSlot> take(int max, std::string_view url, std::chrono::milliseconds stall);

  CallSlot(CallSlot&& o) noexcept : side_(o.side_), own_(o.own_) { o.side_ = nullptr; }
  CallSlot& operator=(CallSlot&&) = delete;
  CallSlot(const CallSlot&) = delete;
  ~CallSlot();

  struct Side;

 private:
  CallSlot(Side* side, bool own) : side_(side), own_(own) {}
  Side* side_;
  bool own_;
};

}  // namespace vyn::server::precomp
