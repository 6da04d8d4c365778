#include "eth/common/nesting.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include "eth/common/stack.hpp"
#include "eth/common/testing.hpp"

namespace eth {
namespace {

using testing::nested;

TEST(Nesting, JsonDepthCountsBracketsOutsideStrings) {
  struct Case {
    const char* what;
    std::string text;
    bool within;
  };
  const std::string manyOpen(100'000, '[');
  std::string shallowRun;
  for (int i = 0; i < 50'000; ++i) shallowRun += "[[]]";
  const Case cases[] = {
      {"arrays 100000 deep", nested("[", "", "]", 100'000), false},
      {"objects 100000 deep", nested(R"({"a":)", "1", "}", 100'000), false},
      {"unclosed brackets", manyOpen, false},
      {"at the bound", nested("[", "", "]", kMaxNesting), true},
      {"one past the bound", nested("[", "", "]", kMaxNesting + 1), false},
      {"brackets inside a string", "\"" + manyOpen + "\"", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + manyOpen + "\"]", true},
      {"an escaped backslash closes the string", "[\"\\\\\"" + manyOpen + "]", false},
      {"closers first earn no credit", std::string(50, ']') + nested("[", "", "]", kMaxNesting + 1), false},
      {"many shallow values in a row", shallowRun, true},
      {"empty text", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDepthWithin(c.text), c.within) << c.what;

  // "[{" per level: 5000 levels of each make 10000 in all; one more pair is past the bound.
  EXPECT_TRUE(jsonDepthWithin(nested(R"([{"k":)", "1", "}]", 5'000)));
  EXPECT_FALSE(jsonDepthWithin(nested(R"([{"k":)", "1", "}]", 5'001)));
  EXPECT_TRUE(jsonDepthWithin("[[[]]]", 3));
  EXPECT_FALSE(jsonDepthWithin("[[[]]]", 2));
  EXPECT_EQ(nestingError(), "nesting deeper than 10000 levels");
}

// Recursion one level per node, far deeper than a thread's stack holds, and the release of a chain as long:
// both go on on large stacks when the stack runs low.
struct Link {
  std::shared_ptr<Link> next;
};

[[gnu::noinline]] size_t chainLength(const Link* l) {
  if (stackLow()) return onLargeStack([&] { return chainLength(l); });
  volatile char pad[64] = {};  // a frame of some size, as a reader's would be
  (void)pad;
  return l ? 1 + chainLength(l->next.get()) : 0;
}

TEST(Nesting, DeepRecursionAndReleaseContinueOnLargeStacks) {
  constexpr size_t kLength = 200'000;  // more than 8 MiB of frames
  auto head = std::shared_ptr<Link>(new Link, StackSafeDelete{});
  Link* tail = head.get();
  for (size_t i = 1; i < kLength; ++i) {
    tail->next = std::shared_ptr<Link>(new Link, StackSafeDelete{});
    tail = tail->next.get();
  }
  size_t n = 0;
  std::thread([&] { n = chainLength(head.get()); }).join();  // a thread's own default stack
  EXPECT_EQ(n, kLength);
  std::thread([&] { head.reset(); }).join();
  EXPECT_FALSE(head);
}

// A reader that recurses once per "[" and throws what the innermost item asks for: the throw happens on a
// large stack, several hops below the caller, and must reach the caller's handler unchanged.
[[gnu::noinline]] size_t readNested(std::string_view in, size_t at) {
  if (stackLow()) return onLargeStack([&] { return readNested(in, at); });
  volatile char pad[64] = {};
  (void)pad;
  if (at >= in.size()) throw std::runtime_error("unexpected end");
  switch (in[at]) {
    case '[': return 1 + readNested(in, at + 1);
    case 'e': throw std::invalid_argument("bad item at " + std::to_string(at));
    case 'm': throw std::bad_alloc();
    case 'n': throw 42;
    default: return 0;
  }
}

TEST(Nesting, AnExceptionOnALargeStackReachesTheCaller) {
  constexpr size_t kDepth = 200'000;  // deep enough for several hops from a thread's default stack
  const std::string opens(kDepth, '[');
  struct Case {
    char innermost;
    std::string caught;
  };
  for (const auto& c : std::vector<Case>{{'e', "invalid_argument: bad item at 200000"},
                                         {'m', "bad_alloc"},
                                         {'n', "int 42"},
                                         {'x', "value 200000"}}) {
    std::string caught;
    std::thread([&] {
      try {
        caught = "value " + std::to_string(readNested(opens + c.innermost, 0));
      } catch (const std::invalid_argument& e) {
        caught = std::string("invalid_argument: ") + e.what();
      } catch (const std::bad_alloc&) {
        caught = "bad_alloc";
      } catch (int v) {
        caught = "int " + std::to_string(v);
      }
    }).join();
    EXPECT_EQ(caught, c.caught) << c.innermost;
  }
  // The plain hop of void work carries its exception too.
  EXPECT_THROW(runOnLargeStack([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_THROW(onLargeStack([]() -> int { throw std::length_error("y"); }), std::length_error);
}

}  // namespace
}  // namespace eth
