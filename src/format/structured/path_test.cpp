/*
 * Pins down the text form of paths, the parsing rules at their edges, and the prefix relations
 * between paths. The tables cover formatting and parsing one way each, and a round trip joins the
 * two. Unset and empty paths are told apart with IsSet where the difference counts.
 */
#include "src/format/structured/path.hpp"

#include <gtest/gtest.h>

using namespace vyn::format::structured;

// The empty path and a path of one empty segment both print as "/", so the text does not tell them
// apart. Escaping covers the slash even when the separator is a dot.
TEST(Path, FormatTable) {
  struct Case {
    Path path;
    std::string sep;
    std::string want;
  } cases[] = {
      {Path::Empty(), "/", "/"},
      {Path(), "/", "/"},
      {Path{""}, "/", "/"},
      {Path{"a", "b/c"}, "/", "/a/b~1c"},
      {Path{"a/b~c"}, "/", "/a~1b~0c"},
      {Path{"a.b"}, ".", ".a.b"},
      {Path{"a/b"}, ".", ".a~1b"},
      {Path{"x", "0"}, "", "/x/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path.Format(c.sep), c.want) << c.want;
  // A null encoder writes the segments raw, so the slash in "a/b" stays unescaped.
  EXPECT_EQ(Path({"a", "b"}).FormatEnc(nullptr, "/"), "/a/b");
  EXPECT_EQ(Path({"a/b"}).FormatEnc(nullptr, "/"), "/a/b");
}

TEST(Path, ParseTable) {
  struct Case {
    std::string text;
    std::string sep;
    bool set;
    std::vector<std::string> want;
  } cases[] = {
      {"/a/b", "/", true, {"a", "b"}},
      {"a/b", "/", true, {"a", "b"}},
      {"/a/b/", "/", true, {"a", "b"}},
      {"/", "/", true, {}},
      {"//a", "/", true, {"", "a"}},
      {"/a//", "/", true, {"a", ""}},
      {"", "/", false, {}},
      {"/a~1b~0c", "/", true, {"a/b~c"}},
      {"/~01", "/", true, {"~1"}},
      {"/~2", "/", true, {"~2"}},
      {".a.b", ".", true, {"a", "b"}},
  };
  for (const auto& c : cases) {
    Path p = ParsePath(c.text, c.sep);
    // Segments returns an empty list for unset and for empty paths alike, so the state needs its
    // own check.
    EXPECT_EQ(p.IsSet(), c.set) << c.text;
    EXPECT_EQ(p.Segments(), c.want) << c.text;
  }
  Path round = ParsePath(Path({"a/b~c", "d"}).String());
  EXPECT_EQ(round.Segments(), (std::vector<std::string>{"a/b~c", "d"}));
  Path u;
  u.UnmarshalText("/x/y");
  EXPECT_EQ(u.Segments(), (std::vector<std::string>{"x", "y"}));
}

TEST(Path, Relations) {
  Path ab{"a", "b"};
  Path a{"a"};
  EXPECT_TRUE(ab.Contains(a));
  EXPECT_TRUE(ab.StartsWith(Path::Empty()));
  EXPECT_TRUE(ab.Contains(Path()));
  EXPECT_FALSE(a.Contains(ab));
  EXPECT_FALSE(ab.Contains(Path{"b"}));
  EXPECT_TRUE(ab.Equals(Path{"a", "b"}));
  EXPECT_FALSE(ab.Equals(a));
  EXPECT_TRUE(Path().Equals(Path::Empty()));

  EXPECT_EQ(ab.CommonRoot(Path{"a", "c"}).Segments(), std::vector<std::string>{"a"});
  EXPECT_TRUE(ab.CommonRoot(Path{"x"}).IsEmpty());
  EXPECT_TRUE(ab.CommonRoot(Path{"x"}).IsSet());
  EXPECT_EQ(Path().CommonRoot(ab).Segments(), ab.Segments());  // unset gives the other unchanged

  // Two children of one base must not disturb each other or the base.
  Path base{"a"};
  Path c1 = base.CopyAppend({"x"});
  Path c2 = base.CopyAppend({"y"});
  EXPECT_EQ(c1.String(), "/a/x");
  EXPECT_EQ(c2.String(), "/a/y");
  EXPECT_EQ(base.String(), "/a");
}
