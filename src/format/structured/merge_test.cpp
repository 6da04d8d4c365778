/*
 * Checks merging at a path, node removal and deep copying on trees built from JSON text and
 * compared as text again. J parses a row's string into a tree and dump turns the result back, so
 * the tables hold plain strings. Merge rows run both in place and copying, while the later tests
 * compare handles and addresses to tell a shared container from a copied one.
 */
#include "src/format/structured/merge.hpp"

#include <gtest/gtest.h>

#include "src/format/structured/resolve.hpp"

using namespace vyn;
using namespace vyn::format::structured;

namespace {

Tree J(const std::string& s) { return FromJSON(nlohmann::ordered_json::parse(s)); }
// An expected text must give the keys in the order the tree yields them: the first merge row wants
// b before c although the target already held c.
std::string dump(const Tree& t) { return ToJSON(t).dump(); }

}  // namespace

// Rows without a mode run as "squash". A null in a source map removes the key, sources apply from
// left to right (a goes 1, 2, 3), and when the two shapes differ, such as a list against a map,
// the incoming value replaces the old one.
TEST(Merge, Table) {
  struct Case {
    std::string target, path;
    std::vector<std::string> sources;
    std::string mode, want;
  } cases[] = {
      {R"({"a":{"c":2}})", "", {R"({"a":{"b":1}})"}, "", R"({"a":{"b":1,"c":2}})"},
      {R"({"a":1,"b":2})", "", {R"({"a":null})"}, "", R"({"b":2})"},
      {R"({})", "/x/y", {R"({"s":1})"}, "", R"({"x":{"y":{"s":1}}})"},
      {"null", "/x", {"1"}, "", R"({"x":1})"},
      {R"({"x":null})", "/x/y", {"1"}, "", R"({"x":{"y":1}})"},
      {R"({"a":1})", "", {R"({"a":2})", R"({"a":3,"b":1})"}, "", R"({"a":3,"b":1})"},
      {R"({"a":{"k":1}})", "/a", {R"({"k":null,"j":2})"}, "", R"({"a":{"j":2}})"},
      {R"({"l":[{"a":1}]})", "/l/0", {R"({"b":2})"}, "", R"({"l":[{"a":1,"b":2}]})"},
      {"[1,2]", "", {"[2,3]"}, "replace", "[2,3]"},
      {"[1,2]", "", {"[2,3]"}, "append", "[1,2,2,3]"},
      {"[1,2]", "", {"[2,3]"}, "squash", "[1,2,3]"},
      {"[1,2]", "", {"[2,3]"}, "", "[1,2,3]"},
      {"[1,2]", "", {"[2,3]"}, "bogus", "[1,2,3]"},
      {"[1,2]", "", {"[2,3]"}, "dedupe", "[1,2,3]"},
      {"[1,1]", "", {"[1,2]"}, "squash", "[1,1,2]"},
      {"[1,1]", "", {"[1,2]"}, "dedupe", "[1,2]"},
      {"[1,2]", "", {"[3,3]"}, "squash", "[1,2,3]"},
      {R"([{"a":1}])", "", {R"([{"a":1},{"b":2}])"}, "squash", R"([{"a":1},{"b":2}])"},
      {"[1]", "", {R"({"a":1})"}, "", R"({"a":1})"},
      {R"({"a":1})", "", {"[1]"}, "", "[1]"},
      {R"({"a":"x"})", "/a", {R"({"b":1})"}, "", R"({"a":{"b":1}})"},
  };
  for (bool copy : {false, true}) {
    for (const auto& c : cases) {
      // Sources and target are parsed anew for each run, since a merge without copying may write
      // into them and would hand its result to the next pass.
      std::vector<Tree> srcs;
      for (const auto& s : c.sources) srcs.push_back(J(s));
      Tree target = J(c.target);
      std::string before = dump(target);
      auto r = MergeWithOptions(MergeOptions{copy, c.mode}, target, ParsePath(c.path), srcs);
      ASSERT_TRUE(r.has_value()) << c.target << " " << c.path;
      EXPECT_EQ(dump(*r), c.want) << c.target << " + " << c.sources[0] << " mode " << c.mode << " copy " << copy;
      // Only the copying run must leave the target as it was; the in-place run may change it.
      if (copy) EXPECT_EQ(dump(target), before) << "target changed by a copying merge: " << c.target;
    }
  }
}

TEST(Merge, InPlaceWithoutCopyAndNoSources) {
  Tree target = J(R"({"a":{"b":[1]}})");
  // Taken before the merge, inner shares the map stored at a, so the list growing from [1] to
  // [1,2] shows through it. A merge that put a new map there would leave inner at [1].
  Tree inner = *Resolve(ParsePath("/a"), target);
  auto r = Merge(target, ParsePath("/a"), {J(R"({"b":[2],"c":1})")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(inner), R"({"b":[1,2],"c":1})");  // the shared map was changed in place
  EXPECT_EQ(dump(target), dump(*r));

  Tree t2 = J(R"({"k":1})");
  auto same = Merge(t2, ParsePath("/p/q"), {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(dump(*same), R"({"k":1,"p":{"q":null}})");  // the path was created in place
  // A copying merge without sources leaves even the path out: p is absent from the result.
  auto copied = MergeWithOptions(MergeOptions{true, ""}, J(R"({"k":1})"), ParsePath("/p"), {});
  EXPECT_EQ(dump(*copied), R"({"k":1})");
}

// Merge paths are stricter than Resolve: -1 is out of range here, while Resolve counts it from the
// end. A null list element is an error too, though the merge table expects a null under a map key
// to become a map.
TEST(Merge, ErrorTable) {
  struct Case {
    std::string target, path, kind, reason, errPath;
  } cases[] = {
      {R"({"a":[1]})", "/a/-1", errors::K::NotExist.text, "array index out of range", "/a/-1"},
      {R"({"a":[1]})", "/a/1", errors::K::NotExist.text, "array index out of range", "/a/1"},
      {R"({"a":[1]})", "/a/x", errors::K::Invalid.text, "invalid array index", "/a/x"},
      {R"({"a":1})", "/a/b", errors::K::Invalid.text, "element is leaf", "/a/b"},
      {R"({"a":[null]})", "/a/0/b", errors::K::NotExist.text, "element is nil", "/a/0/b"},
  };
  for (const auto& c : cases) {
    auto r = Merge(J(c.target), ParsePath(c.path), {J("1")});
    ASSERT_FALSE(r.has_value()) << c.path;
    auto e = errors::asError(r.error());
    EXPECT_EQ(e->Op(), "resolve");
    EXPECT_EQ(e->Kind().text, c.kind) << c.path;
    EXPECT_EQ(e->Field("reason").text(), c.reason) << c.path;
    EXPECT_EQ(e->Field("path").text(), c.errPath) << c.path;
    // The keys are compared in order, so adding, dropping or moving a field of the error fails
    // here.
    std::vector<std::string> keys;
    for (const auto& kv : e->Fields().pairs()) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"full_path", "create", "copy", "reason", "path"})) << c.path;
  }
}

// Removing a list element closes the gap, so [0,1,2] without index 1 is [0,2]. The empty path
// removes the root itself, leaves null and counts as a deletion.
TEST(Delete, Table) {
  struct Case {
    std::string target, path, want;
    bool deleted;
  } cases[] = {
      {R"({"a":[0,1,2]})", "/a/1", R"({"a":[0,2]})", true},
      {"[0,1,2]", "/1", "[0,2]", true},
      {R"([[0,1],[2]])", "/0/0", "[[1],[2]]", true},
      {R"({"a":1})", "/b", R"({"a":1})", false},
      {R"({"a":1})", "", "null", true},
      {R"({"a":[0,1]})", "/a/-1", R"({"a":[0,1]})", false},
      {R"({"a":{"b":1,"c":2}})", "/a/b", R"({"a":{"c":2}})", true},
      {"null", "/a", "null", false},
  };
  for (const auto& c : cases) {
    auto [root, deleted] = Delete(J(c.target), ParsePath(c.path));
    EXPECT_EQ(dump(root), c.want) << c.target << " " << c.path;
    EXPECT_EQ(deleted, c.deleted) << c.target << " " << c.path;
  }
  Value v = Wrap(J(R"({"a":{"b":1}})"));
  EXPECT_TRUE(v.Delete("a", "b"));
  EXPECT_EQ(dump(v.Data), R"({"a":{}})");
  EXPECT_FALSE(v.Delete("zz"));
}

TEST(Copy, DeepForMapsAndListsSharedLeavesAndOverride) {
  Tree leaf(errors::Str("shared leaf"));
  Map m;
  m["l"] = List{Tree(1), leaf};
  m["m"] = Map{{"x", Tree("y")}};
  Tree src(std::move(m));
  Tree cp = Copy(src);
  EXPECT_EQ(cp, src);
  // Equal content was checked above; unequal addresses now show that the outer map and the nested
  // list are new objects.
  EXPECT_NE(AsMap(cp), AsMap(src));
  EXPECT_NE(AsList(AsMap(cp)->at("l")), AsList(AsMap(src)->at("l")));
  // The error leaf keeps its identity: both trees hold the same error object.
  EXPECT_EQ(AsList(AsMap(cp)->at("l"))->at(1).asError(), leaf.asError());
  (*AsMap(AsMap(cp)->at("m")))["x"] = Tree("changed");
  EXPECT_EQ(dump(AsMap(AsMap(src)->at("m"))->at("x")), R"("y")");

  int calls = 0;
  // The override answers at the root, so one call is expected although the source has nested
  // nodes.
  Tree own = Copy(src, [&](const Tree&) {
    ++calls;
    return std::pair<bool, Tree>{true, Tree("mine")};
  });
  EXPECT_EQ(dump(own), R"("mine")");
  EXPECT_EQ(calls, 1);

  // A null map handle must stay null and not turn into an empty map.
  Tree nilMap{MapRef()};
  EXPECT_EQ(Copy(nilMap).getIf<MapRef>()->get(), nullptr);
}
