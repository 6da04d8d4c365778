#include "src/stack/stack.hpp"

#include <gtest/gtest.h>

namespace vyn::stack {
namespace {

[[gnu::noinline]] std::vector<std::uintptr_t> capture() {
  auto a = Callers(1);  // starts with this function's own frame
  return a;
}

int captureLine;
[[gnu::noinline]] std::vector<Frame> caller() {
  captureLine = __LINE__ + 1;
  auto a = capture();
  return TraceFrom(a);
}

[[gnu::noinline]] std::size_t deep(int n) {
  if (n == 0) return Callers(0).size();
  auto r = deep(n - 1);
  asm volatile("" ::: "memory");  // keep the recursion a real call chain
  return r;
}

TEST(StackTest, TraceStartsAboveTheCapturingFunction) {
  auto frames = caller();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].function.find("caller"), std::string::npos) << frames[0].function;
  EXPECT_TRUE(frames[0].file.ends_with("src/stack/stack_test.cpp")) << frames[0].file;
  EXPECT_EQ(frames[0].line, captureLine);
  EXPECT_NE(frames[0].entry, 0u);
  EXPECT_EQ(frames[0], caller()[0]);  // the same call site resolves to the same frame
  EXPECT_TRUE(TraceFrom({}).empty());
}

TEST(StackTest, DepthIsBounded) { EXPECT_EQ(deep(700), kMaxDepth); }

}  // namespace
}  // namespace vyn::stack
