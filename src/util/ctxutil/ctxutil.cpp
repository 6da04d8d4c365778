/*
 * Keeps one linked stack of contexts per task in a map keyed by task number, and runs tasks on
 * threads that a group owns. Push puts a level on the caller's stack and returns a release that
 * looks for that level again through pop; a span that gets pushed carries such a release and runs
 * it when it ends. Releases and ends therefore belong on the task that made the push. Spawn takes
 * the caller's context before the thread starts and pushes it there. The map and the task list
 * have separate mutexes, neither held during a join.
 */
#include "src/util/ctxutil/ctxutil.hpp"

#include <atomic>

#include "src/stack/stack.hpp"
#include "src/util/syncutil/task_id.hpp"

namespace vyn::util::ctxutil {

using util::syncutil::TaskID;

std::string StackDump(int skip) {
  auto addrs = stack::Callers(skip + 1);
  std::string out;
  for (const auto& f : stack::TraceFrom(addrs)) {
    out += f.function.empty() ? "?" : f.function;
    out += "\n\t";
    out += f.file.empty() ? "?" : f.file;
    out += ':';
    out += std::to_string(f.line);
    out += '\n';
  }
  return out;
}

// The span handed out by the real stack: ends once, and only from the task that created it.
class Stacks::TaskSpan : public ctxutil::Span {
 public:
  TaskSpan(Stacks* owner, SpanPtr inner, int64_t gid, ReleaseFn release)
      : owner_(owner), inner_(std::move(inner)), gid_(gid), release_(std::move(release)) {}

  void End() override {
    int64_t me = TaskID();
    // Checked before ended_ is set, so an ignored call from another task does not use up the one
    // real End. The release would search the calling task's stack and not find the level there.
    if (me != gid_) {
      owner_->log_->Warn("ContextStack: span ended from a task other than the one that created it, call ignored",
                         "creating_gid", gid_, "ending_gid", me, "~at", "\n" + StackDump(1));
      return;
    }
    if (ended_.exchange(true)) return;
    inner_->End();
    release_();
  }
  bool IsRecording() const override { return inner_->IsRecording(); }
  TracerPtr Tracer() const override { return inner_->Tracer(); }
  void AddEvent(std::string name, Attributes attrs) override { inner_->AddEvent(std::move(name), std::move(attrs)); }
  void AddEventAt(std::chrono::system_clock::time_point at, std::string name, Attributes attrs) override {
    inner_->AddEventAt(at, std::move(name), std::move(attrs));
  }
  void RecordError(const errors::Err& err) override { inner_->RecordError(err); }
  void SetAttribute(std::string key, errors::Value value) override { inner_->SetAttribute(std::move(key), std::move(value)); }
  void SetName(std::string name) override { inner_->SetName(std::move(name)); }
  void SetStatus(int code, std::string d) override { inner_->SetStatus(code, std::move(d)); }
  SpanContext Context() const override { return inner_->Context(); }
  const SpanPtr& Inner() const { return inner_; }

 private:
  Stacks* owner_;
  SpanPtr inner_;
  int64_t gid_;
  ReleaseFn release_;
  std::atomic<bool> ended_{false};
};

Stacks::Stacks(const log::Log* lg) : log_(lg ? lg : &log::Get("/tamrin/util/ctxutil")) {}

Context Stacks::Ctx() {
  std::lock_guard g(mu_);
  auto it = stacks_.find(TaskID());
  return it == stacks_.end() ? Context::Background() : it->second->ctx;
}

bool Stacks::HasEntry() {
  std::lock_guard g(mu_);
  return stacks_.contains(TaskID());
}

ReleaseFn Stacks::Push(Context ctx) {
  auto level = std::make_shared<Level>();
  level->ctx = std::move(ctx);
  {
    std::lock_guard g(mu_);
    // For a task without an entry this creates a null top, so the bottom level gets a null parent,
    // which pop relies on.
    auto& top = stacks_[TaskID()];
    level->parent = top;
    top = level;
  }
  // The release checks the level against the stack of the task that calls it.
  return [this, level] { pop(level); };
}

// Looks for l from the top of the caller's stack down and cuts the stack back to l's parent,
// dropping the levels above l too. With levels 1, 2 and 3 pushed, releasing 1 passes 3 and 2, so
// count is 2, and the whole entry goes. When l is not found nothing changes, and count is the
// depth of the stack.
void Stacks::pop(const std::shared_ptr<Level>& l) {
  enum { None, Empty, NotFound, Missing } warn = None;
  int count = 0;
  {
    std::lock_guard g(mu_);
    auto it = stacks_.find(TaskID());
    if (it == stacks_.end()) {
      warn = Empty;
    } else {
      Level* cur = it->second.get();
      while (cur != nullptr && cur != l.get()) {
        ++count;
        cur = cur->parent.get();
      }
      if (cur == nullptr) {
        warn = NotFound;
      } else {
        if (count > 0) warn = Missing;
        // An emptied stack leaves the map, so HasEntry turns false and no null top remains for Ctx
        // to dereference.
        if (!l->parent) {
          stacks_.erase(it);
        } else {
          it->second = l->parent;
        }
      }
    }
  }
  // Logged after mu_ is released, so the stack dump and the logger do not hold up other tasks.
  switch (warn) {
    case Empty:
      log_->Warn("ContextStack: release called on empty stack!", "~at", "\n" + StackDump(2));
      break;
    case NotFound:
      log_->Warn("ContextStack: released stack not found!", "remaining", count, "~at", "\n" + StackDump(2));
      break;
    case Missing:
      log_->Warn("ContextStack: missing release calls detected!", "missing", count, "~at", "\n" + StackDump(2));
      break;
    default:
      break;
  }
}

ReleaseFn Stacks::WithValue(ContextKey key, std::any value) { return Push(Ctx().WithValue(key, std::move(value))); }

SpanPtr Stacks::Span() {
  SpanPtr s = Ctx().Span();
  return s ? s : Noop();
}

SpanPtr Stacks::wrap(SpanPtr inner, const Context& ctx) {
  auto release = Push(ctx);
  return std::make_shared<TaskSpan>(this, std::move(inner), TaskID(), std::move(release));
}

SpanPtr Stacks::StartSpan(std::string name, const SpanStartOptions& opts) {
  Context ctx = Ctx();
  SpanPtr parent = ctx.Span();
  if (!parent || !parent->IsRecording()) return Noop();
  TracerPtr tracer = parent->Tracer();
  if (!tracer) return Noop();
  auto [child, span] = tracer->Start(ctx, std::move(name), opts);
  return wrap(std::move(span), child);
}

// Unlike StartSpan, this needs no recording span to be current, so it can make the first one.
SpanPtr Stacks::InitTracing(const TracerPtr& tracer, std::string name, const SpanStartOptions& opts) {
  if (!tracer) return Noop();
  auto [child, span] = tracer->Start(Ctx(), std::move(name), opts);
  return wrap(std::move(span), child);
}

Task Stacks::Spawn(std::function<void(std::stop_token)> fn) {
  // Read here, on the caller's thread; inside the lambda Ctx() would look up the new task's own
  // stack, which is empty.
  Context ctx = Ctx();
  return tasks_.Start([this, ctx = std::move(ctx), fn = std::move(fn)](std::stop_token st) {
    // Releases the bottom level on the new thread when fn returns, which drops the whole entry
    // even if fn left levels of its own unreleased.
    struct Releaser {
      ReleaseFn r;
      ~Releaser() { r(); }
    } rel{Push(ctx)};
    fn(st);
  });
}

// ---------------------------------------------------------------- tasks

struct Task::State {
  std::atomic<bool> done{false};
  std::atomic<std::thread::id> self{};  // set by the task's thread when it begins
  std::mutex joinMu;  // one joiner at a time: the owner's reaping and Join may meet
  // Last, so it is destroyed first: a jthread joins in its destructor, while done and self, which
  // the thread writes, still exist.
  std::jthread thread;
};

void Task::RequestStop() const {
  if (s_) s_->thread.request_stop();
}

void Task::Join() const {
  // Tested before joinMu is taken: a task waiting there for the thread that is joining it would
  // never end.
  if (!s_ || s_->self.load() == std::this_thread::get_id()) return;
  std::lock_guard lk(s_->joinMu);
  if (s_->thread.joinable()) s_->thread.join();
}

bool Task::Done() const { return !s_ || s_->done.load(); }

Task TaskGroup::Start(std::function<void(std::stop_token)> fn) {
  reap();
  auto st = std::make_shared<Task::State>();
  // The thread sees only these two fields: the state outlives the thread, as nothing drops a state before
  // joining it.
  std::atomic<bool>* done = &st->done;
  std::atomic<std::thread::id>* self = &st->self;
  {
    std::lock_guard lk(st->joinMu);
    st->thread = std::jthread([done, self, fn = std::move(fn)](std::stop_token stop) {
      self->store(std::this_thread::get_id());
      // The destructor sets done once fn is over, including the release made in Spawn. The thread
      // itself may still be exiting then, so done does not replace a join.
      struct Finish {
        std::atomic<bool>* d;
        ~Finish() { d->store(true); }
      } finish{done};
      fn(stop);
    });
  }
  std::lock_guard lk(mu_);
  tasks_.push_back(st);
  return Task(std::move(st));
}

void TaskGroup::reap() {
  // Finished states move here first, so the joins run without mu_ held.
  std::list<std::shared_ptr<Task::State>> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load()) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& st : finished) Task(st).Join();  // they have returned: joining is quick
}

void TaskGroup::StopAll() {
  for (;;) {  // tasks may start tasks while they stop
    std::list<std::shared_ptr<Task::State>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    // All are asked before the first join, so they wind down side by side and not one after
    // another.
    for (auto& st : all) st->thread.request_stop();
    for (auto& st : all) Task(st).Join();
  }
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

Stacks& Current() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static Stacks* s = new Stacks();
  return *s;
}

NoopStack& Inert() {
  static NoopStack* s = new NoopStack();
  return *s;
}

}  // namespace vyn::util::ctxutil

namespace vyn::util::ctxutil {
namespace {
// Start-up: the process-wide stack and its logger exist before any task uses them.
[[maybe_unused]] const bool started = (Current(), true);
}  // namespace
}  // namespace vyn::util::ctxutil
