#pragma once
// Per-task context stacks: each task (thread) has a stack of contexts, so code can find its current
// context without passing it along, push derived contexts and release them again; releases are checked to
// come in order (out-of-order or foreign releases log a warning and are otherwise tolerated). Spawn starts
// a thread that begins with the caller's current context and returns at once; the stack owns the thread
// (see Task).
//
//   auto release = ctxutil::Current().WithValue(&myKey, value);
//   ...                                   // Current().Ctx().Value(&myKey) == value on this thread
//   release();
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "src/log/log.hpp"
#include "src/util/ctxutil/context.hpp"

namespace vyn::util::ctxutil {

using ReleaseFn = std::function<void()>;

// A task started by Spawn. The handle may be dropped at once: the task runs on, owned by the group that
// started it, which stops and joins it at the latest when the group is stopped or destroyed.
class Task {
 public:
  Task() = default;
  // Asks the task to stop: its function sees the request through its stop token.
  void RequestStop() const;
  // Waits until the task has ended. Called from the task itself it returns at once.
  void Join() const;
  bool Done() const;

 private:
  friend class TaskGroup;
  struct State;
  explicit Task(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The owner of a set of tasks. Finished tasks are joined as new ones start; StopAll and the destructor ask
// every task to stop and join them all.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { StopAll(); }

  Task Start(std::function<void(std::stop_token)> fn);
  void StopAll();
  // Tasks started and not yet joined.
  std::size_t Size() const;

 private:
  void reap();

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Task::State>> tasks_;
};

class ContextStack {
 public:
  virtual ~ContextStack() = default;
  // The top context of the calling task, or the background context.
  virtual Context Ctx() = 0;
  // Starts fn on a new thread that begins with the caller's current context, and returns without waiting
  // for it. The stack owns the thread (StopTasks, or the stack's destruction, stops and joins it); the
  // returned handle lets the caller stop or join it earlier.
  virtual Task Spawn(std::function<void(std::stop_token)> fn) = 0;
  Task Spawn(std::function<void()> fn) {
    return Spawn(std::function<void(std::stop_token)>([fn = std::move(fn)](std::stop_token) { fn(); }));
  }
  // Asks every task this stack spawned to stop and waits for them. The process-wide stacks are never
  // destroyed: their owner (the program's main) calls this before it ends.
  virtual void StopTasks() = 0;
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
  using ContextStack::Spawn;
  Task Spawn(std::function<void(std::stop_token)> fn) override;
  void StopTasks() override { tasks_.StopAll(); }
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
  TaskGroup tasks_;  // last: stopped and joined first, while the stacks still exist
};

// The inert stack: background context, inert spans, releases that do nothing.
class NoopStack : public ContextStack {
 public:
  Context Ctx() override { return Context::Background(); }
  using ContextStack::Spawn;
  Task Spawn(std::function<void(std::stop_token)> fn) override { return tasks_.Start(std::move(fn)); }
  void StopTasks() override { tasks_.StopAll(); }
  SpanPtr InitTracing(const TracerPtr&, std::string, const SpanStartOptions& = {}) override { return Noop(); }
  ReleaseFn Push(Context) override {
    return [] {};
  }
  SpanPtr Span() override { return Noop(); }
  SpanPtr StartSpan(std::string, const SpanStartOptions& = {}) override { return Noop(); }
  ReleaseFn WithValue(ContextKey, std::any) override {
    return [] {};
  }

 private:
  TaskGroup tasks_;
};

// The process-wide real stack and the inert one.
Stacks& Current();
NoopStack& Inert();

// The calling thread's call stack as text, one "function\n\tfile:line" per frame.
std::string StackDump(int skip = 1);

}  // namespace vyn::util::ctxutil
