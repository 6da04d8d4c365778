/*
 * Checks reading by path over plain JSON trees and described C++ records, then the hook called
 * during a read and the Value wrapper. The table tests hand each row to check, which resolves its
 * path and compares either the JSON of the node found or the parts of the error. Base and Rec tag
 * their fields in different ways, so the rows show which name of a field a path may use.
 */
#include "src/format/structured/resolve.hpp"

#include <gtest/gtest.h>

#include "src/format/structured/record.hpp"

using namespace vyn;
using namespace vyn::format::structured;

namespace {

Tree J(const char* s) { return FromJSON(nlohmann::ordered_json::parse(s)); }
std::string dump(const Tree& t) { return ToJSON(t).dump(); }

struct Base {
  std::string kind;
  bool operator==(const Base&) const = default;
};
struct Rec {
  std::string id;
  int plain = 0;
  std::string yamlOnly;
  std::array<int, 3> arr{};
  Base base;
  std::string hidden;
  std::shared_ptr<Base> ptr;
  std::map<std::string, int> m;
  std::map<int, int> im;
  bool operator==(const Rec&) const = default;
};

}  // namespace

template <>
struct vyn::format::structured::Describe<Base> {
  static FieldList<Base> Fields() { return {Field("Kind", &Base::kind, R"(json:"kind")")}; }
};
// Mixes the forms that decide a field's path name: a JSON name, no tag, a tag without a JSON key,
// a squashed record and a private field.
template <>
struct vyn::format::structured::Describe<Rec> {
  static constexpr std::string_view Name = "test.Rec";
  static FieldList<Rec> Fields() {
    return {Field("ID", &Rec::id, R"(json:"id,omitempty")"),
            Field("Plain", &Rec::plain),
            Field("YamlOnly", &Rec::yamlOnly, R"(yaml:"yo")"),
            Field("Arr", &Rec::arr, R"(json:"arr")"),
            Field("Base", &Rec::base, R"(json:",squash")").Embed(),
            Field("hidden", &Rec::hidden).Private(),
            Field("Ptr", &Rec::ptr, R"(json:"ptr")"),
            Field("M", &Rec::m, R"(json:"m")"),
            Field("IM", &Rec::im, R"(json:"im")")};
  }
};

namespace {

// A row with an empty kind expects success; an error row leaves value empty and fills the members
// after it.
struct Want {
  std::string path;
  std::string value;  // JSON of the result, when no error
  std::string kind;   // else the error's kind, reason and path
  std::string reason;
  std::string errPath;
};

// A failing ASSERT leaves only this function, so the later rows of a table still run.
void check(const Tree& root, const Want& w) {
  auto r = Resolve(ParsePath(w.path), root);
  if (w.kind.empty()) {
    ASSERT_TRUE(r.has_value()) << w.path << ": " << errors::message(r.error());
    EXPECT_EQ(dump(*r), w.value) << w.path;
    return;
  }
  // The streamed text is built only when the assertion fails, which is when r does hold a value.
  ASSERT_FALSE(r.has_value()) << w.path << " gave " << dump(*r);
  auto e = errors::asError(r.error());
  ASSERT_TRUE(e) << w.path;
  EXPECT_EQ(e->Op(), "resolveTransform");
  EXPECT_EQ(e->Kind().text, w.kind) << w.path;
  EXPECT_EQ(e->Field("reason").isAbsent() ? "" : e->Field("reason").text(), w.reason) << w.path;
  EXPECT_EQ(e->Field("path").text(), w.errPath) << w.path;
  EXPECT_EQ(e->Field("full_path").text(), ParsePath(w.path).String()) << w.path;
}

}  // namespace

TEST(Resolve, GenericTreeTable) {
  Tree root = J(R"({"a":{"b":[1,2,{"c":"x"}]},"n":null,"s":"t"})");
  const std::string nx = errors::K::NotExist.text, inv = errors::K::Invalid.text;
  // The list has three elements, so -1 is index 2, -3 is index 0, and both -4 and 3 fall outside.
  // 2147483648 is one more than a 32-bit signed integer holds, hence invalid and not out of range.
  // A missing key or bad index is part of the error path; a null or leaf that cannot be entered is
  // itself the end of it.
  Want cases[] = {
      {"", R"({"a":{"b":[1,2,{"c":"x"}]},"n":null,"s":"t"})"},
      {"/a/b/2/c", R"("x")"},
      {"/a/b/-1", R"({"c":"x"})"},
      {"/a/b/-3", "1"},
      {"/a/b/+1", "2"},
      {"/a/b/-4", "", nx, "array index out of range", "/a/b/-4"},
      {"/a/b/3", "", nx, "array index out of range", "/a/b/3"},
      {"/a/b/x", "", inv, "invalid array index", "/a/b/x"},
      {"/a/b/2147483648", "", inv, "invalid array index", "/a/b/2147483648"},
      {"/a/b/+-1", "", inv, "invalid array index", "/a/b/+-1"},  // one sign only
      {"/a/b/+", "", inv, "invalid array index", "/a/b/+"},
      {"/a/zz", "", nx, "", "/a/zz"},
      {"/a/zz/deeper", "", nx, "", "/a/zz"},
      {"/n/x", "", nx, "element is nil", "/n"},
      {"/s/x", "", inv, "element is leaf", "/s"},
      {"/a/b/0/q", "", inv, "element is leaf", "/a/b/0"},
  };
  for (const auto& w : cases) check(root, w);
  auto e = errors::asError(Resolve(ParsePath("/s/x"), root).error());
  EXPECT_EQ(e->Field("node_type").text(), "string");
  std::vector<std::string> keys;
  for (const auto& kv : e->Fields().pairs()) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"full_path", "reason", "path", "node_type"}));
}

TEST(Resolve, ThroughRecords) {
  Rec rec;
  rec.id = "i1";
  rec.plain = 5;
  rec.yamlOnly = "y";
  rec.arr = {7, 8, 9};
  rec.base.kind = "k";
  rec.hidden = "h";
  rec.m = {{"a", 1}};
  Map top;
  top["rec"] = ToTree(rec);
  Tree root(std::move(top));
  const std::string nx = errors::K::NotExist.text, inv = errors::K::Invalid.text;
  // An unknown or private field ends the error path at the record, while a missing map key is
  // included, as in /rec/m/b. ptr is unset and reads as nil; im has integer keys and counts as a
  // leaf.
  Want cases[] = {
      {"/rec/id", R"("i1")"},
      {"/rec/Plain", "5"},
      {"/rec/arr/2", "9"},
      {"/rec/arr/-1", "9"},
      {"/rec/arr/3", "", nx, "array index out of range", "/rec/arr/3"},
      {"/rec/kind", R"("k")"},   // from the squashed record, after the own fields
      {"/rec/Kind", "", inv, "struct field not found", "/rec"},  // promoted, but tagged with JSON name kind
      {"/rec/ID", "", inv, "struct field not found", "/rec"},  // declared name, but tagged with another JSON name
      {"/rec/YamlOnly", "", inv, "struct field not found", "/rec"},
      {"/rec/yo", "", inv, "struct field not found", "/rec"},
      {"/rec/hidden", "", inv, "struct field is not accessible", "/rec"},
      {"/rec/ptr/kind", "", nx, "element is nil", "/rec/ptr"},
      {"/rec/m/a", "1"},
      {"/rec/m/b", "", nx, "map field not found", "/rec/m/b"},
      {"/rec/im/1", "", inv, "element is leaf", "/rec/im"},
      {"/rec/id/x", "", inv, "element is leaf", "/rec/id"},
  };
  for (const auto& w : cases) check(root, w);
  auto e = errors::asError(Resolve(ParsePath("/rec/zz"), root).error());
  EXPECT_EQ(e->Field("type").text(), "test.Rec");

  rec.ptr = std::make_shared<Base>(Base{"pk"});
  auto r = Resolve(ParsePath("/ptr/kind"), ToTree(rec));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(*r), R"("pk")");
  // Written names differ from readable ones: YamlOnly appears here, though a path cannot use it.
  // The private field is left out and the empty im becomes null.
  EXPECT_EQ(dump(ToTree(rec)), R"({"id":"i1","Plain":5,"YamlOnly":"y","arr":[7,8,9],"kind":"k","ptr":{"kind":"pk"},"m":{"a":1},"im":null})");
}

TEST(Resolve, Transformer) {
  Tree root = J(R"({"a":{"b":{"c":1}}})");
  std::vector<std::string> seen;
  // Called for the root first, whose empty path prints as /, then for /a, where it stops. The node
  // it returns becomes the result, and b and c are not visited.
  TransformerFn stopAtA = [&](const Tree& node, const Path& p, const Path& full) -> errors::Result<Transformed> {
    seen.push_back(p.String() + "|" + full.String());
    if (p.size() == 1) return Transformed{Tree("stopped"), false};
    return Transformed{node, true};
  };
  auto r = Resolve(ParsePath("/a/b/c"), root, stopAtA);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(*r), R"("stopped")");
  EXPECT_EQ(seen, (std::vector<std::string>{"/|/a/b/c", "/a|/a/b/c"}));

  auto boom = errors::E("boom", errors::K::IO);
  // Fails at /a/b, once two segments are resolved; the resulting error must name that path and
  // keep this one as its cause.
  TransformerFn failing = [&](const Tree& node, const Path& p, const Path&) -> errors::Result<Transformed> {
    if (p.size() == 2) return std::unexpected(errors::Err(boom));
    return Transformed{node, true};
  };
  r = Resolve(ParsePath("/a/b/c"), root, failing);
  ASSERT_FALSE(r.has_value());
  auto e = errors::asError(r.error());
  EXPECT_EQ(e->Cause(), errors::Err(boom));
  EXPECT_EQ(e->Field("path").text(), "/a/b");
}

TEST(Value, GetChainsAndAccessors) {
  Value v = Wrap(J(R"({"a":{"s":"t"}})"));
  EXPECT_EQ(v.Get("a", "s").String(), "t");
  EXPECT_EQ(v.Get("a").Get("s").String(), "t");
  EXPECT_EQ(v.Get("a").String(), "");
  EXPECT_EQ(v.Get("a").Map()->size(), 1u);
  EXPECT_TRUE(v.Get("a", "s").Map()->empty());

  Value missing = v.Get("zz");
  EXPECT_TRUE(missing.IsError());
  // Reading on from a failed Value starts afresh at its absent data, so the new error names / and
  // not zz. With no segments, Get returns that absent node without an error.
  Value further = missing.Get("b");
  auto e = errors::asError(further.Error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Field("reason").text(), "element is nil");
  EXPECT_EQ(e->Field("path").text(), "/");
  Value none = missing.Get();
  EXPECT_FALSE(none.IsError());
  EXPECT_TRUE(none.Data.isAbsent());

  // Nil stores no error, so Error has to make one.
  auto nilErr = errors::asError(Value::Nil().Error());
  ASSERT_TRUE(nilErr);
  EXPECT_EQ(nilErr->Op(), "");
  EXPECT_EQ(nilErr->Kind(), errors::K::Invalid);
  EXPECT_EQ(nilErr->Field("reason").text(), "nil value");
  EXPECT_TRUE(Value::Nil().IsError());
}
