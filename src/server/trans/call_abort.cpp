/*
 * Builds the two cancellation errors of an aborted unit and tells them apart by the "hash" field,
 * which only the one for a sent transaction carries.
 */
#include "src/server/trans/call_abort.hpp"

namespace vyn::server::trans {

errors::Err SentAndPendingError(std::string_view op, std::string_view hash) {
  return errors::Err(errors::E(std::string(op), errors::K::Cancelled, "hash", std::string(hash), "reason",
                               "execution aborted - the transaction was sent and is pending"));
}

// Both errors are of kind Cancelled, so the kind alone does not decide.
bool IsSentAndPending(const errors::Err& e) {
  auto rec = errors::asError(e);
  return rec && errors::Is(e, errors::K::Cancelled) && rec->GetField("hash").second;
}

errors::Err CallAbortedError(std::string_view op) {
  return errors::E(std::string(op), errors::K::Cancelled, "reason", "execution aborted");
}

}  // namespace vyn::server::trans
