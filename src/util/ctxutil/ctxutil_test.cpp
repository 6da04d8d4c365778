#include "src/util/ctxutil/ctxutil.hpp"

#include <gtest/gtest.h>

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
  Stacks stacks{&reg.Default()};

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
         b();
       },
       {"ContextStack: missing release calls detected! missing=1", "ContextStack: release called on empty stack!"},
       false},
      {"release of another task's level",
       [](Stacks& s) {
         ReleaseFn foreign;
         std::jthread([&] { foreign = s.Push(ctxWith(9)); }).join();
         auto a = s.Push(ctxWith(1));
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
  bool entryAfter = true;
  int64_t childTask = 0;
  f.stacks.Spawn([&] {
    seen = valueOf(f.stacks.Ctx());
    entryInside = f.stacks.HasEntry();
    childTask = util::syncutil::TaskID();
  }).join();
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
    auto child = f.stacks.StartSpan("child", {[](Span& s) { s.SetAttribute("k", "v"); }});
    EXPECT_TRUE(child->IsRecording());

    // Ending from another task is ignored.
    std::jthread([&] { child->End(); }).join();
    EXPECT_TRUE(child->IsRecording());
    child->End();
    child->End();  // a second End does nothing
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
  n.Spawn([&] { ran = true; }).join();
  EXPECT_TRUE(ran);
}
