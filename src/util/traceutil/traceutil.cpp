/*
 * Stores the tracing switch as a context value and reads it back on each call to Stack, which
 * picks the real or the inert stack.
 */
#include "src/util/traceutil/traceutil.hpp"

namespace vyn::util::traceutil {

namespace {
// Its address is the key; the value 0 is not read.
const char tracingKey = 0;
[[maybe_unused]] const log::Log& logger = log::Get("/tamrin/util/traceutil");
}  // namespace

ctxutil::ContextKey TracingContextKey() { return &tracingKey; }

ctxutil::Context WithTracing(const ctxutil::Context& ctx, bool enabled) {
  return ctx.WithValue(&tracingKey, std::make_shared<const Tracing>(Tracing{enabled}));
}

ctxutil::ContextStack& Stack() {
  auto v = ctxutil::Current().Ctx().Value(&tracingKey);
  // The pointer form of any_cast gives null for a missing value or another type, so such contexts
  // count as tracing off.
  if (auto* t = std::any_cast<std::shared_ptr<const Tracing>>(&v); t && *t && (*t)->enabled) return ctxutil::Current();
  return ctxutil::Inert();
}

}  // namespace vyn::util::traceutil
