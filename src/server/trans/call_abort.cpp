#include "src/server/trans/call_abort.hpp"

namespace vyn::server::trans {

namespace {
thread_local const std::atomic<bool>* tCallAbort = nullptr;
}  // namespace

const std::atomic<bool>* CurrentCallAbort() { return tCallAbort; }

errors::Err CallAbortedError(std::string_view op) {
  return errors::E(std::string(op), errors::K::Cancelled, "reason", "execution aborted");
}

CallAbortScope::CallAbortScope(const std::atomic<bool>* flag) : before_(tCallAbort) {
  if (flag) tCallAbort = flag;
}

CallAbortScope::~CallAbortScope() { tCallAbort = before_; }

}  // namespace vyn::server::trans
