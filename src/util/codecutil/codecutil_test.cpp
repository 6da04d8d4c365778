/*
 * Parses JSON text into a Tree and decodes it into one record whose fields cover scalars,
 * containers, an optional, a shared pointer, a flattened record and types that read themselves.
 * The Describe specialisations tie JSON names to members, and decoding follows them. The tests
 * cover a full decode, the choice between competing names, the field path carried by errors, and
 * the same decoding reached through Value.
 */
#include "src/util/codecutil/codecutil.hpp"

#include <gtest/gtest.h>

using namespace vyn;
using namespace vyn::format::structured;
using vyn::util::codecutil::MapDecode;

namespace {

Tree J(const char* s) { return FromJSON(nlohmann::ordered_json::parse(s)); }

// Reads itself from text ("a-b").
struct Pair {
  std::string a, b;
  std::expected<void, errors::Err> UnmarshalText(std::string_view s) {
    // Splits at the first dash, so "a-b-c" would give a = "a" and b = "b-c".
    auto d = s.find('-');
    if (d == std::string_view::npos) return std::unexpected(errors::E("parse pair", errors::K::Invalid, "text", s));
    a = s.substr(0, d);
    b = s.substr(d + 1);
    return {};
  }
};

// Reads itself from a map: counts its keys.
struct Counted {
  std::size_t n = 0;
  std::expected<void, errors::Err> UnmarshalMap(const Map& m) {
    n = m.size();
    return {};
  }
};

struct Common {
  std::string kind;
};
struct Target {
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::map<std::string, int> limits;
  std::optional<int> opt;
  std::shared_ptr<Common> ref;
  Common common;
  Pair pair;
  Counted counted;
  Tree raw;
  // The preset value is a marker: it survives only if decoding leaves the field alone.
  std::string skipped = "keep";
};

}  // namespace

// The specialisations stand before the tests because they must be declared before MapDecode is
// instantiated for these types.
template <>
struct vyn::format::structured::Describe<Common> {
  static FieldList<Common> Fields() { return {Field("Kind", &Common::kind, R"(json:"kind")")}; }
};
template <>
struct vyn::format::structured::Describe<Target> {
  static FieldList<Target> Fields() {
    // Ratio has no tag, so it goes by its described name and the key "ratio" reaches it by case
    // folding. Common has no key of its own: squash makes it take "kind" from the enclosing
    // object.
    return {Field("Name", &Target::name, R"(json:"name")"),
            Field("Count", &Target::count, R"(json:"count")"),
            Field("Ratio", &Target::ratio),
            Field("On", &Target::on, R"(json:"on")"),
            Field("Tags", &Target::tags, R"(json:"tags")"),
            Field("Limits", &Target::limits, R"(json:"limits")"),
            Field("Opt", &Target::opt, R"(json:"opt")"),
            Field("Ref", &Target::ref, R"(json:"ref")"),
            Field("Common", &Target::common, R"(json:",squash")"),
            Field("Pair", &Target::pair, R"(json:"pair")"),
            Field("Counted", &Target::counted, R"(json:"counted")"),
            Field("Raw", &Target::raw, R"(json:"raw")"),
            Field("Skipped", &Target::skipped, R"(json:"-")")};
  }
};

TEST(MapDecode, FillsRecordByJSONNames) {
  Target t;
  // Numbers cross types where the value fits: 3.0 fills an integer and 2 a double. The keys "-"
  // and "Skipped" both try to reach the excluded field.
  auto err = MapDecode(J(R"({"NAME":"n","count":3.0,"ratio":2,"on":true,"tags":["x","y"],"limits":{"a":1},
      "opt":4,"ref":{"kind":"r"},"kind":"k","pair":"p-q","counted":{"a":1,"b":2},"raw":{"z":[1]},
      "unknown":1,"-":"no","Skipped":"no"})"),
                       t);
  ASSERT_EQ(err, nullptr) << errors::message(err);
  EXPECT_EQ(t.name, "n");  // matched without regard to case
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.ratio, 2.0);
  EXPECT_TRUE(t.on);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(t.limits.at("a"), 1);
  EXPECT_EQ(t.opt, 4);
  ASSERT_TRUE(t.ref);
  EXPECT_EQ(t.ref->kind, "r");
  EXPECT_EQ(t.common.kind, "k");
  EXPECT_EQ(t.pair.a, "p");
  EXPECT_EQ(t.pair.b, "q");
  EXPECT_EQ(t.counted.n, 2u);
  EXPECT_EQ(ToJSON(t.raw).dump(), R"({"z":[1]})");
  EXPECT_EQ(t.skipped, "keep");
}

TEST(MapDecode, ExactNameWinsOverCaseInsensitive) {
  struct {
    // The folded match comes first in the text, so taking the first key that fits would give
    // "upper".
    std::string text;
    std::string want;
  } cases[] = {{R"({"Name":"upper","name":"exact"})", "exact"}, {R"({"NaMe":"folded"})", "folded"}};
  for (const auto& c : cases) {
    Target t;
    ASSERT_EQ(MapDecode(FromJSON(nlohmann::ordered_json::parse(c.text)), t), nullptr);
    EXPECT_EQ(t.name, c.want);
  }
}

TEST(MapDecode, Errors) {
  struct Case {
    const char* json;
    const char* field;
  } cases[] = {
      {R"({"name":5})", "name"},
      {R"({"count":"5"})", "count"},
      {R"({"tags":"x"})", "tags"},
      {R"({"tags":[1]})", "tags[0]"},
      {R"({"on":1})", "on"},
  };
  // Values are not coerced: 5 is no string, "5" no number, 1 no boolean, and a lone "x" is not
  // wrapped into a list. For a list element the path carries its index.
  for (const auto& c : cases) {
    Target t;
    auto err = MapDecode(J(c.json), t);
    auto e = errors::asError(err);
    ASSERT_TRUE(e) << c.json;
    EXPECT_EQ(e->Kind(), errors::K::Invalid) << c.json;
    EXPECT_EQ(e->Field("field").text(), c.field) << c.json;
  }
  Target t;
  auto own = errors::asError(MapDecode(J(R"({"pair":"nodash"})"), t));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Op(), "parse pair");  // the type's own error passes through
  // The cast gives the pointer overload a type to deduce T from, which a bare nullptr lacks.
  EXPECT_NE(MapDecode(J("{}"), static_cast<Target*>(nullptr)), nullptr);
}

TEST(MapDecode, ThroughValue) {
  Value v = Wrap(J(R"({"cfg":{"name":"n"}})"));
  Target t;
  ASSERT_EQ(v.Get("cfg").Decode(t), nullptr);
  EXPECT_EQ(t.name, "n");
  // A missing key surfaces when the result is decoded, so lookups can be chained and checked once
  // at the end.
  auto e = errors::asError(v.Get("nope").Decode(t));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Op(), "resolveTransform");
  auto nil = errors::asError(Value::Nil().Decode(t));
  ASSERT_TRUE(nil);
  EXPECT_EQ(nil->Field("reason").text(), "nil value");
}
