#pragma once
// The abort flag of the call a thread serves. A JSON-RPC method of the node service opens a CallAbortScope
// with its call's flag (raised at the call's time limit, when its connection goes, or at the stop); the waits
// and loops below it on the same thread (the send mutex, nonce reads and receipt waits of the transaction
// managers, tenant-context lookups, content-node reads of the key manager) look at CurrentCallAbort() and end
// with CallAborted() once the flag has risen. Work those waits hand to other threads does not see the flag:
// the thread that waits does.
#include <atomic>
#include <chrono>

#include "src/errors/errors.hpp"

namespace vyn::server::trans {

// The flag of the call this thread serves; null outside a call.
const std::atomic<bool>* CurrentCallAbort();
inline bool CallAbortRaised(const std::atomic<bool>* f) { return f && f->load(std::memory_order_relaxed); }
inline bool CallAborted() { return CallAbortRaised(CurrentCallAbort()); }

// The error of a wait that the call's abort flag ended (kind Cancelled, "execution aborted").
errors::Err CallAbortedError(std::string_view op);

// The error of a wait that the call's abort flag ended after the transaction `hash` was sent: it goes on, and
// the call's answer says so (its text names the hash) rather than only that the call timed out.
errors::Err SentAndPendingError(std::string_view op, std::string_view hash);
bool IsSentAndPending(const errors::Err& e);

// How often a wait looks at the flag.
inline constexpr std::chrono::milliseconds kAbortSlice{5};

// Sets the flag of this thread's call until it goes; scopes nest (the inner flag counts).
class CallAbortScope {
 public:
  explicit CallAbortScope(const std::atomic<bool>* flag);
  ~CallAbortScope();
  CallAbortScope(const CallAbortScope&) = delete;
  CallAbortScope& operator=(const CallAbortScope&) = delete;

 private:
  const std::atomic<bool>* before_;
};

}  // namespace vyn::server::trans
