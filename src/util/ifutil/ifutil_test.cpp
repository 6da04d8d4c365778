/*
 * Checks the dynamic checks with one table of values and the plain C++ templates with single
 * calls. Each table row states both answers, since null and empty differ for values such as an
 * empty text or an empty list.
 */
#include "src/util/ifutil/ifutil.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/util/stringutil/stringutil.hpp"

namespace vyn::util::ifutil {
namespace {

using errors::List;
using errors::ListPtr;
using errors::Map;
using errors::MapPtr;
using errors::Value;

// A record wrapped as a custom value; its equality operator lets a default Id be recognised as the
// zero value.
struct Id {
  std::string s;
  std::string String() const { return s; }
  bool operator==(const Id&) const = default;
};

TEST(IfutilTest, DynamicValues) {
  struct Case {
    const char* name;
    Value v;
    // Expected results of IsNil and IsEmpty. In these rows a null value is also empty, but not the
    // reverse; a list holding one absent value is neither, because its element counts.
    bool nil, empty;
  } cases[] = {
      {"absent", Value(), true, true},
      {"empty text", Value(""), false, true},
      {"text", Value("x"), false, false},
      {"zero", Value(0), false, true},
      {"zero float", Value(0.0), false, true},
      {"false", Value(false), false, true},
      {"true", Value(true), false, false},
      {"empty list", Value(List{}), false, true},
      {"list of absent", Value(List{Value()}), false, false},
      {"null list", Value(ListPtr()), true, true},
      {"null map", Value(MapPtr()), true, true},
      {"map", Value(Map{{"a", 1}}), false, false},
      {"error", Value(errors::Str("x")), false, false},
      {"zero record", Value(Id{}), false, true},
      {"record", Value(Id{"x"}), false, false},
      {"nil stringer", Value(stringutil::Stringer()), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNil(c.v), c.nil) << c.name;
    EXPECT_EQ(IsEmpty(c.v), c.empty) << c.name;
  }
}

TEST(IfutilTest, PlainValues) {
  std::vector<int> none;
  std::vector<int> one{1};
  EXPECT_TRUE(IsEmpty(&none));  // a pointer to an empty list
  EXPECT_FALSE(IsEmpty(&one));
  EXPECT_TRUE(IsEmpty(static_cast<std::vector<int>*>(nullptr)));
  // The pointer is set, so the answer comes from the empty string behind it.
  EXPECT_TRUE(IsEmpty(std::make_shared<std::string>()));
  EXPECT_TRUE(IsEmpty(std::map<int, int>{}));
  EXPECT_TRUE(IsEmpty(std::optional<int>{}));
  // An optional is looked into as well: holding 0 counts as empty.
  EXPECT_TRUE(IsEmpty(std::optional<int>{0}));
  EXPECT_FALSE(IsEmpty(std::string("a")));
  EXPECT_TRUE(IsEmpty(0.0));
  EXPECT_TRUE(IsNil(std::shared_ptr<int>()));
  EXPECT_TRUE(IsNil(std::function<void()>()));
  int x = 0;
  // Only the address matters here, not the zero it points to.
  EXPECT_FALSE(IsNil(&x));
}

}  // namespace
}  // namespace vyn::util::ifutil
