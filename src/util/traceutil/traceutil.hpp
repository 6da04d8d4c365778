#pragma once
// Tracing spans for library code: real spans only when the current context of the calling task carries the
// tracing flag, inert spans otherwise (no stack is touched then).
#include "src/util/ctxutil/ctxutil.hpp"

namespace vyn::util::traceutil {

struct Tracing {
  bool enabled = false;
};

// The key under which a std::shared_ptr<const Tracing> is stored in a context.
ctxutil::ContextKey TracingContextKey();

// ctx with the tracing flag set to enabled.
ctxutil::Context WithTracing(const ctxutil::Context& ctx, bool enabled);

// The process-wide stack when tracing is on for the calling task, else the inert stack.
ctxutil::ContextStack& Stack();

inline ctxutil::SpanPtr StartSpan(std::string name, const ctxutil::SpanStartOptions& opts = {}) {
  return Stack().StartSpan(std::move(name), opts);
}
inline ctxutil::SpanPtr Span() { return Stack().Span(); }

}  // namespace vyn::util::traceutil
