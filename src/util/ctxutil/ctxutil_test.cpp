/*
 * Checks the per-task stacks, the spans, the inert stack and the task group, using real threads. A
 * fixture sends the stack's warnings to an in-memory log handler, so a test can compare what was
 * logged. Tests that need a task without a stack run their body on a fresh thread and join it
 * before reading the results. Flags that are watched while a task runs are atomic; plain variables
 * are read after a join.
 */
#include "src/util/ctxutil/ctxutil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "src/log/core/handlers/memory.hpp"
#include "src/util/syncutil/task_id.hpp"

using namespace vyn;
using namespace vyn::util::ctxutil;

namespace {

const char keyA = 0;

// A stack whose warnings go to a memory logger.
struct Fixture {
  log::Registry reg{[] {
    log::Config c;
    c.Level = "debug";
    c.Handler = "memory";
    return c;
  }()};
  // Declared after reg because it keeps a pointer to its logger: it is destroyed first, and its
  // tasks are joined while the logger still exists.
  Stacks stacks{&reg.Default()};

  // Gives one string per log entry: the message, then those of the three fields that are present,
  // as in " missing=1". An entry whose "~at" does not start with a line break gets a suffix, which
  // makes an exact comparison fail.
  std::vector<std::string> warnings() {
    auto mem = std::dynamic_pointer_cast<log::core::handlers::memory::Handler>(reg.Default().Handler());
    std::vector<std::string> out;
    for (const auto& e : mem->Snapshot()) {
      std::string s = e.message;
      for (const char* k : {"missing", "remaining", "creating_gid"}) {
        auto v = e.fields.Get(k);
        if (!v.isAbsent()) s += std::string(" ") + k + "=" + v.text();
      }
      if (e.fields.Get("~at").text().rfind("\n", 0) != 0) s += " (no stack dump)";
      out.push_back(s);
    }
    return out;
  }
};

Context ctxWith(int v) { return Context::Background().WithValue(&keyA, v); }
// -1 stands for no value; the tests store other numbers.
int valueOf(const Context& c) {
  auto v = c.Value(&keyA);
  return v.has_value() ? std::any_cast<int>(v) : -1;
}

}  // namespace

TEST(ContextStack, ReleaseOrderTable) {
  struct Case {
    std::string name;
    std::function<void(Stacks&)> run;
    std::vector<std::string> want;
    bool entryLeft;
  } cases[] = {
      {"in order",
       [](Stacks& s) {
         auto a = s.Push(ctxWith(1));
         auto b = s.Push(ctxWith(2));
         EXPECT_EQ(valueOf(s.Ctx()), 2);
         b();
         EXPECT_EQ(valueOf(s.Ctx()), 1);
         a();
       },
       {},
       false},
      {"push A, push B, release A",
       [](Stacks& s) {
         auto a = s.Push(ctxWith(1));
         auto b = s.Push(ctxWith(2));
         // A lies under B, so the walk passes one level, and with A at the bottom the whole entry
         // goes.
         a();
       },
       {"ContextStack: missing release calls detected! missing=1"},
       false},
      {"release A twice",
       [](Stacks& s) {
         auto a = s.Push(ctxWith(1));
         a();
         a();
       },
       {"ContextStack: release called on empty stack!"},
       false},
      {"push A, push B, release A, release B",
       [](Stacks& s) {
         auto a = s.Push(ctxWith(1));
         auto b = s.Push(ctxWith(2));
         a();
         // Releasing A has already dropped the entry, B included, so this finds no stack.
         b();
       },
       {"ContextStack: missing release calls detected! missing=1", "ContextStack: release called on empty stack!"},
       false},
      {"release of another task's level",
       [](Stacks& s) {
         ReleaseFn foreign;
         std::jthread([&] { foreign = s.Push(ctxWith(9)); }).join();
         auto a = s.Push(ctxWith(1));
         // The walk covers this task's one level, finds no match and leaves A in place, hence
         // remaining=1.
         foreign();
         EXPECT_EQ(valueOf(s.Ctx()), 1);
         a();
       },
       {"ContextStack: released stack not found! remaining=1"},
       false},
  };
  for (auto& c : cases) {
    Fixture f;
    // Run on a fresh thread so the calling task starts without a stack.
    bool left = true;
    std::jthread([&] {
      c.run(f.stacks);
      left = f.stacks.HasEntry();
    }).join();
    EXPECT_EQ(f.warnings(), c.want) << c.name;
    EXPECT_EQ(left, c.entryLeft) << c.name;
  }
}

TEST(ContextStack, SpawnStartsWithCallersContextAndCleansUp) {
  Fixture f;
  auto rel = f.stacks.WithValue(&keyA, 42);
  int seen = 0;
  bool entryInside = false;
  // Starts true, so the check below fails unless the later thread really ran.
  bool entryAfter = true;
  int64_t childTask = 0;
  f.stacks.Spawn([&] {
    seen = valueOf(f.stacks.Ctx());
    entryInside = f.stacks.HasEntry();
    childTask = util::syncutil::TaskID();
  }).Join();
  EXPECT_EQ(seen, 42);
  EXPECT_TRUE(entryInside);
  // A later thread never sees a finished thread's stack, even if the platform reuses its thread id.
  std::jthread([&] { entryAfter = f.stacks.HasEntry() || valueOf(f.stacks.Ctx()) != -1; }).join();
  EXPECT_FALSE(entryAfter);
  EXPECT_NE(childTask, util::syncutil::TaskID());
  rel();
  EXPECT_TRUE(f.warnings().empty());

}

TEST(ContextStack, SpansStartOnlyUnderRecordingSpans) {
  Fixture f;
  std::jthread([&] {
    // No current span: StartSpan is inert and pushes nothing.
    auto inert = f.stacks.StartSpan("x");
    EXPECT_FALSE(inert->IsRecording());
    EXPECT_FALSE(f.stacks.HasEntry());
    inert->End();

    auto tracer = std::make_shared<MemoryTracer>();
    auto root = f.stacks.InitTracing(tracer, "root");
    EXPECT_TRUE(f.stacks.Span()->IsRecording());
    // The option runs while the span starts, so its attribute is the single one expected in
    // recs[1] below.
    auto child = f.stacks.StartSpan("child", {[](Span& s) { s.SetAttribute("k", "v"); }});
    EXPECT_TRUE(child->IsRecording());

    // Ending from another task is ignored.
    std::jthread([&] { child->End(); }).join();
    EXPECT_TRUE(child->IsRecording());
    child->End();
    child->End();  // a second End does nothing
    // Child before root, the reverse of the pushes; ending root first would log a missing release.
    root->End();
    EXPECT_FALSE(f.stacks.HasEntry());

    auto recs = tracer->Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].name, "child");
    EXPECT_EQ(recs[1].parent, "root");
    ASSERT_EQ(recs[1].attributes.size(), 1u);
    EXPECT_TRUE(recs[0].ended && recs[1].ended);

    // Under an ended (non-recording) span, StartSpan pushes nothing.
    auto rel = f.stacks.Push(Context::Background().WithSpan(tracer->Start(Context::Background(), "done", {}).second));
    // The pushed span came straight from the tracer, so End marks it ended but pops nothing; rel()
    // does that.
    f.stacks.Span()->End();
    auto none = f.stacks.StartSpan("under-ended");
    EXPECT_FALSE(none->IsRecording());
    rel();
    EXPECT_FALSE(f.stacks.HasEntry());
  }).join();
  auto w = f.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("ContextStack: span ended from a task other", 0), 0u) << w[0];
}

TEST(NoopStack, IsInert) {
  NoopStack n;
  EXPECT_TRUE(n.Ctx().IsBackground());
  n.Push(ctxWith(1))();
  EXPECT_FALSE(n.StartSpan("s")->IsRecording());
  bool ran = false;
  n.Spawn([&] { ran = true; }).Join();
  EXPECT_TRUE(ran);
}

namespace {
// Polls every millisecond and gives up after 10 seconds, so a broken case fails instead of
// hanging.
bool waitUntil(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

TEST(ContextStack, SpawnReturnsAtOnceAndItsOwnerStopsAndJoins) {
  for (bool inert : {false, true}) {
    // Declared outside the inner block, as the tasks write to them until the stack's destructor
    // has joined them.
    std::atomic<bool> released{false}, sawRelease{false}, stopped{false}, ended{false};
    {
      Fixture f;
      NoopStack noop;
      ContextStack& stack = inert ? static_cast<ContextStack&>(noop) : f.stacks;
      // The handle is dropped at once: the task must run on its own, not inside this call.
      stack.Spawn([&] { sawRelease = waitUntil([&] { return released.load(); }); });
      released = true;
      EXPECT_TRUE(waitUntil([&] { return sawRelease.load(); })) << inert;

      // A task that runs until asked to stop: the owner stops it and waits for it.
      Task t = stack.Spawn([&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopped = true;
        // The pause parts stopped from ended, so a StopTasks that did not wait would be caught
        // with ended still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = true;
      });
      EXPECT_FALSE(t.Done());
      stack.StopTasks();
      EXPECT_TRUE(stopped && ended) << inert;
      EXPECT_TRUE(t.Done());
      t.Join();  // already joined: returns

      ended = false;
      stack.Spawn([&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = true;
      });
    }  // destroying the stack stops and joins what it still owns
    EXPECT_TRUE(ended) << inert;
  }
}

TEST(TaskGroup, JoinsFinishedTasksAsNewOnesStartAndTasksMayJoinThemselves) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    g.Start([&](std::stop_token) { ++ran; }).Join();
  }
  Task last = g.Start([&](std::stop_token) { ++ran; });
  // Start reaps before it adds, and each earlier task was joined, so its done flag was set: only
  // last remains.
  EXPECT_LE(g.Size(), 2u);  // the 20 joined ones are gone by the next start
  last.Join();  // counted below: wait for it
  Task self;
  // The new thread may run before the assignment to self is finished, so it waits for ready before
  // it touches self.
  std::atomic<bool> ready{false};
  self = g.Start([&](std::stop_token) {
    waitUntil([&] { return ready.load(); });
    self.Join();  // from the task itself: returns at once
    ++ran;
  });
  ready = true;
  self.Join();
  // The loop's 20, last and self make 22.
  EXPECT_EQ(ran, 22);
}
