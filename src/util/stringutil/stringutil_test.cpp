/*
 * Checks that a Stringer given to an error runs its function when the error is printed and not
 * when it is built, and that one without a function prints as nil.
 */
#include "src/util/stringutil/stringutil.hpp"

#include <gtest/gtest.h>

#include "src/errors/errors.hpp"

namespace vyn::util::stringutil {
namespace {

TEST(StringerTest, ComputedOnlyWhenPrinted) {
  int calls = 0;
  Stringer s([&] {
    ++calls;
    return std::string("costly");
  });
  auto e = errors::NoTrace("op", "detail", s, "none", Stringer());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(e->ErrorNoTrace(), "op [op] kind [unclassified error] detail [costly] none [nil]");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*e->MarshalJSON(), R"({"op":"op","kind":"unclassified error","detail":"costly","none":"nil"})");
  EXPECT_EQ(Stringer().MarshalText(), "nil");
  EXPECT_TRUE(Stringer().isNil());
}

}  // namespace
}  // namespace vyn::util::stringutil
