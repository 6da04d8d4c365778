#pragma once
// The errors of work ended by the abort of the unit it is nested in. The unit is the one the calling thread
// runs (eth::UnitScope, opened by the runtime where it runs a call or a key route): the waits and loops below
// it (the send mutex, nonce reads and receipt waits of the transaction managers, tenant-context lookups,
// content-node reads of the key manager) wake as soon as it is aborted (eth::waitInUnit) and end with these.
#include <string_view>

#include "eth/common/deadline_timer.hpp"
#include "src/errors/errors.hpp"

namespace vyn::server::trans {

// Whether the unit this thread runs has been aborted (false outside a unit).
inline bool CallAborted() { return eth::unitAborted(); }

// The error of a wait that the unit's abort ended (kind Cancelled, "execution aborted").
errors::Err CallAbortedError(std::string_view op);

// The error of a wait that the unit's abort ended after the transaction `hash` was sent: it goes on, and
// the call's answer says so (its text names the hash) rather than only that the call timed out.
errors::Err SentAndPendingError(std::string_view op, std::string_view hash);
bool IsSentAndPending(const errors::Err& e);

}  // namespace vyn::server::trans
