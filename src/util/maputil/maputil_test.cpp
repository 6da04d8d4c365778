/*
 * Checks that Copy gives a separate map whose values are still shared, and that a null map gives
 * an empty map, not null.
 */
#include "src/util/maputil/maputil.hpp"

#include <gtest/gtest.h>

namespace vyn::util::maputil {
namespace {

TEST(MaputilTest, CopySharesValuesNotTheMap) {
  auto inner = std::make_shared<errors::List>(errors::List{1});
  auto m = std::make_shared<Map>(Map{{"a", 1}, {"l", inner}});
  auto c = Copy(m);
  ASSERT_NE(c, m);
  EXPECT_EQ(*c, *m);
  (*c)["b"] = 2;
  // The new key reaches the copy only.
  EXPECT_FALSE(m->contains("b"));
  // values are shared
  EXPECT_EQ(*(*c)["l"].getIf<errors::ListPtr>(), inner);
  auto empty = Copy(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace vyn::util::maputil
