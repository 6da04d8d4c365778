#pragma once
// Per-task context stacks: each task (thread) has a stack of contexts, so code can find its current
// context without passing it along, push derived contexts and release them again; releases are checked to
// come in order (out-of-order or foreign releases log a warning and are otherwise tolerated). Spawn starts
// a thread that begins with the caller's current context.
//
//   auto release = ctxutil::Current().WithValue(&myKey, value);
//   ...                                   // Current().Ctx().Value(&myKey) == value on this thread
//   release();
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "src/log/log.hpp"
#include "src/util/ctxutil/context.hpp"

namespace vyn::util::ctxutil {

using ReleaseFn = std::function<void()>;

class ContextStack {
 public:
  virtual ~ContextStack() = default;
  // The top context of the calling task, or the background context.
  virtual Context Ctx() = 0;
  // Runs fn on a new thread that starts with the caller's current context; the caller owns the thread.
  virtual std::jthread Spawn(std::function<void()> fn) = 0;
  virtual SpanPtr InitTracing(const TracerPtr& tracer, std::string name, const SpanStartOptions& opts = {}) = 0;
  virtual ReleaseFn Push(Context ctx) = 0;
  // The span of the current context, or an inert span.
  virtual SpanPtr Span() = 0;
  // A child span of the current span when that one records (pushed as the new current context); an inert
  // span otherwise.
  virtual SpanPtr StartSpan(std::string name, const SpanStartOptions& opts = {}) = 0;
  virtual ReleaseFn WithValue(ContextKey key, std::any value) = 0;
};

// The real stacks, keyed by task number.
class Stacks : public ContextStack {
 public:
  // Warnings go to lg (the "/tamrin/util/ctxutil" logger when none is given).
  explicit Stacks(const log::Log* lg = nullptr);

  Context Ctx() override;
  std::jthread Spawn(std::function<void()> fn) override;
  SpanPtr InitTracing(const TracerPtr& tracer, std::string name, const SpanStartOptions& opts = {}) override;
  ReleaseFn Push(Context ctx) override;
  SpanPtr Span() override;
  SpanPtr StartSpan(std::string name, const SpanStartOptions& opts = {}) override;
  ReleaseFn WithValue(ContextKey key, std::any value) override;

  // Whether the calling task has a stack.
  bool HasEntry();
  const log::Log& Logger() const { return *log_; }

 private:
  struct Level {
    Context ctx;
    std::shared_ptr<Level> parent;
  };
  class TaskSpan;

  void pop(const std::shared_ptr<Level>& l);
  SpanPtr wrap(SpanPtr inner, const Context& ctx);

  const log::Log* log_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Level>> stacks_;  // task number -> top level
};

// The inert stack: background context, inert spans, releases that do nothing.
class NoopStack : public ContextStack {
 public:
  Context Ctx() override { return Context::Background(); }
  std::jthread Spawn(std::function<void()> fn) override { return std::jthread(std::move(fn)); }
  SpanPtr InitTracing(const TracerPtr&, std::string, const SpanStartOptions& = {}) override { return Noop(); }
  ReleaseFn Push(Context) override {
    return [] {};
  }
  SpanPtr Span() override { return Noop(); }
  SpanPtr StartSpan(std::string, const SpanStartOptions& = {}) override { return Noop(); }
  ReleaseFn WithValue(ContextKey, std::any) override {
    return [] {};
  }
};

// The process-wide real stack and the inert one.
Stacks& Current();
NoopStack& Inert();

// The calling thread's call stack as text, one "function\n\tfile:line" per frame.
std::string StackDump(int skip = 1);

}  // namespace vyn::util::ctxutil
