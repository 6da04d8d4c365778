/*
 * Takes the flag through its three states, absent, off and on, and checks which stack is chosen
 * and whether spans record.
 */
#include "src/util/traceutil/traceutil.hpp"

#include <gtest/gtest.h>

using namespace vyn::util;

TEST(Traceutil, InertUnlessTheFlagIsOn) {
  // The stack belongs to the calling task, so a thread of its own starts without entries and
  // leaves none to other tests.
  std::jthread([] {
    auto& cur = ctxutil::Current();
    EXPECT_EQ(&traceutil::Stack(), static_cast<ctxutil::ContextStack*>(&ctxutil::Inert()));
    EXPECT_FALSE(traceutil::StartSpan("a")->IsRecording());
    EXPECT_FALSE(cur.HasEntry());

    auto off = cur.Push(traceutil::WithTracing(ctxutil::Context::Background(), false));
    EXPECT_EQ(&traceutil::Stack(), static_cast<ctxutil::ContextStack*>(&ctxutil::Inert()));
    off();

    auto tracer = std::make_shared<ctxutil::MemoryTracer>();
    auto on = cur.Push(traceutil::WithTracing(ctxutil::Context::Background(), true));
    EXPECT_EQ(&traceutil::Stack(), static_cast<ctxutil::ContextStack*>(&cur));
    auto root = cur.InitTracing(tracer, "root");
    auto s = traceutil::StartSpan("child");
    EXPECT_TRUE(s->IsRecording());
    EXPECT_TRUE(traceutil::Span()->IsRecording());
    s->End();
    root->End();
    // Undoes the second push; off undid the first, so no entry may remain.
    on();
    EXPECT_FALSE(cur.HasEntry());
    // The two records are "root" and "child"; span "a" came from the inert stack.
    EXPECT_EQ(tracer->Records().size(), 2u);
  }).join();
}
