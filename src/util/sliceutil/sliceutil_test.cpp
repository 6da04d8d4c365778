/*
 * Runs the list operations from one table, each case both copying and in place, and compares the
 * content and the identity of the result. The cases cover absent lists, duplicates on either side
 * and nested values; Contains is tested apart.
 */
#include "src/util/sliceutil/sliceutil.hpp"

#include <gtest/gtest.h>

namespace vyn::util::sliceutil {
namespace {

ListPtr L(List l) { return std::make_shared<List>(std::move(l)); }

TEST(SliceutilTest, MergeAndDedupe) {
  struct Case {
    const char* name;
    // One signature for all the operations. Dedupe takes no source, so its cases wrap it in a
    // lambda that ignores that argument.
    ListPtr (*op)(const ListPtr&, const ListPtr&, bool);
    ListPtr source, target;
    ListPtr want;
  } cases[] = {
      {"dedupe", [](const ListPtr&, const ListPtr& t, bool c) { return Dedupe(t, c); }, nullptr, L({1, 2, 1, 3, 2}), L({1, 2, 3})},
      {"dedupe absent", [](const ListPtr&, const ListPtr& t, bool c) { return Dedupe(t, c); }, nullptr, nullptr, nullptr},
      {"squash", Squash, L({2, 4, 4}), L({1, 2, 2}), L({1, 2, 2, 4})},
      {"squash and dedupe", SquashAndDedupe, L({2, 4, 4}), L({1, 2, 2}), L({1, 2, 4})},
      {"squash into absent", Squash, L({"a", "a"}), nullptr, L({"a"})},
      {"squash absent source", Squash, nullptr, L({1, 1}), L({1, 1})},
      {"both absent", Squash, nullptr, nullptr, nullptr},
      {"both absent dedupe", SquashAndDedupe, nullptr, nullptr, nullptr},
      {"deep equality", SquashAndDedupe, L({List{1, "x"}, errors::Map{{"k", 1}}}),
       L({List{1, "x"}, errors::Map{{"k", 1}}, 1.5, std::string("1.5")}),
       L({List{1, "x"}, errors::Map{{"k", 1}}, 1.5, std::string("1.5")})},
  };
  for (const auto& c : cases) {
    for (bool copy : {true, false}) {
      // Fresh lists for each round, since the in-place run may change its target and the table's
      // lists are used again.
      ListPtr source = c.source ? L(*c.source) : nullptr;
      ListPtr target = c.target ? L(*c.target) : nullptr;
      List before = target ? *target : List{};
      auto got = c.op(source, target, copy);
      if (!c.want) {
        EXPECT_FALSE(got) << c.name;
        continue;
      }
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name << (copy ? " (copy)" : " (in place)");
      if (copy && target) {
        // This compares pointers, not contents: a copy has to be another list even when its
        // elements are equal.
        EXPECT_NE(got, target) << c.name;
        EXPECT_EQ(*target, before) << c.name << ": the target must stay as it was";
      }
      if (!copy && target) {
        EXPECT_EQ(got, target) << c.name << ": built in the target's storage";
      }
    }
  }
}

TEST(SliceutilTest, Contains) {
  auto l = L({1, "a", List{2}, nullptr});
  EXPECT_TRUE(Contains(l, List{2}));
  // A default Value equals the nullptr element.
  EXPECT_TRUE(Contains(l, Value()));
  EXPECT_FALSE(Contains(l, std::uint64_t{1}));  // a different type is not equal
  EXPECT_FALSE(Contains(ListPtr(), 1));
}

}  // namespace
}  // namespace vyn::util::sliceutil
