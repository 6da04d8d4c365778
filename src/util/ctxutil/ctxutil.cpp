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
    auto& top = stacks_[TaskID()];
    level->parent = top;
    top = level;
  }
  // The release checks the level against the stack of the task that calls it.
  return [this, level] { pop(level); };
}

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
        if (!l->parent) {
          stacks_.erase(it);
        } else {
          it->second = l->parent;
        }
      }
    }
  }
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

SpanPtr Stacks::InitTracing(const TracerPtr& tracer, std::string name, const SpanStartOptions& opts) {
  if (!tracer) return Noop();
  auto [child, span] = tracer->Start(Ctx(), std::move(name), opts);
  return wrap(std::move(span), child);
}

std::jthread Stacks::Spawn(std::function<void()> fn) {
  Context ctx = Ctx();
  return std::jthread([this, ctx = std::move(ctx), fn = std::move(fn)] {
    struct Releaser {
      ReleaseFn r;
      ~Releaser() { r(); }
    } rel{Push(ctx)};
    fn();
  });
}

Stacks& Current() {
  static Stacks* s = new Stacks();
  return *s;
}

NoopStack& Inert() {
  static NoopStack s;
  return s;
}

}  // namespace vyn::util::ctxutil

namespace vyn::util::ctxutil {
namespace {
// Start-up: the process-wide stack and its logger exist before any task uses them.
[[maybe_unused]] const bool started = (Current(), true);
}  // namespace
}  // namespace vyn::util::ctxutil
