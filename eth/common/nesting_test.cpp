#include "eth/common/nesting.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace eth
