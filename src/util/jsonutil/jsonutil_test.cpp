/*
 * Tests the number and string formatting helpers, then the JSON writer, reader and indenter. The
 * formatting tests are tables that hold the expected text of each variant side by side. The writer
 * tests cover member order, escaping, indentation and rollback after a failure, and the last one
 * probes the nesting limit from both directions, with texts and with a tree built in memory.
 */
#include "src/util/jsonutil/jsonutil.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "eth/common/testing.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::util::jsonutil {
namespace {

TEST(GoFormatTest, Floats) {
  // The print form uses an exponent from 1e6 up and below 1e-4, the JSON form from 1e21 up and
  // below 1e-6. Exponents are padded to two digits in print, as in 1e-07, while JSON writes 1e-7
  // but keeps the plus sign in 1e+21.
  struct Case {
    double v;
    std::string text;  // default print form
    std::string json;
  } cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "1e-05", "0.00001"},
      {1e-6, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {-2.5e22, "-2.5e+22", "-2.5e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloatV(c.v), c.text) << c.text;
    // Fresh for each case, since appendFloatJSON adds to what is there.
    std::string j;
    appendFloatJSON(j, c.v);
    EXPECT_EQ(j, c.json) << c.text;
  }
  EXPECT_EQ(formatFloatV(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatFloatV(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatFloatV(std::nan("")), "NaN");
}

TEST(GoFormatTest, Quoting) {
  struct Case {
    std::string in;
    std::string html, plain;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")", R"("<a & b>")"},
      {"q\"\\/", R"("q\"\\/")", R"("q\"\\/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\u0008\u000c\u0001\u001f")", R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"µ€😀", "\"µ€😀\"", "\"µ€😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},          // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},          // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.html) << c.in;
    EXPECT_EQ(quote(c.in, false), c.plain) << c.in;
  }
}

TEST(WriterTest, Marshal) {
  // The names are added out of alphabetical order to show that the writer follows insertion order.
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array({1.5, 1e21, -3, std::uint64_t{18446744073709551615ULL}, nullptr, true, "<x>"});
  j["m"] = Json::object();
  j["e"] = Json::array();
  EXPECT_EQ(*Marshal(j), R"({"z":1,"a":[1.5,1e+21,-3,18446744073709551615,null,true,"\u003cx\u003e"],"m":{},"e":[]})");
  EXPECT_EQ(*Marshal(j, {.htmlEscape = false}), R"({"z":1,"a":[1.5,1e+21,-3,18446744073709551615,null,true,"<x>"],"m":{},"e":[]})");
  EXPECT_EQ(*Marshal(Json::parse(R"({"a":[1,{"b":2}],"c":{}})"), {.indent = "  "}),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ],\n  \"c\": {}\n}");

  // Sorting compares bytes, so B (0x42) comes before a (0x61), and it reaches objects nested in
  // lists.
  EXPECT_EQ(*Marshal(Json::parse(R"({"b":{"z":1,"a":2},"a":[{"d":0,"c":0}],"B":0})"), {.sortKeys = true}),
            R"({"B":0,"a":[{"c":0,"d":0}],"b":{"a":2,"z":1}})");

  Json bad = Json::array({1, std::numeric_limits<double>::infinity()});
  auto r = Marshal(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "json: unsupported value: +Inf");
  std::string out = "keep";
  // The writer has already appended the bracket, the 1 and a comma when it meets the infinity, so
  // this checks that the partial text is cut back to keep.
  EXPECT_FALSE(MarshalTo(out, bad));
  EXPECT_EQ(out, "keep");
}

TEST(WriterTest, Pretty) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"1", "1"},
      {R"( {"b":[], "a" : {"x":1e2,"y":[1,2]},"s":"a,b:{c}"} )",
       "{\n  \"b\": [],\n  \"a\": {\n    \"x\": 1e2,\n    \"y\": [\n      1,\n      2\n    ]\n  },\n  \"s\": \"a,b:{c}\"\n} "},
      {R"({"esc":"q\"}"})", "{\n  \"esc\": \"q\\\"}\"\n}"},
  };
  for (const auto& c : cases) {
    auto r = Pretty(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    auto r = Pretty(bad);
    EXPECT_FALSE(r) << bad;
  }
  // The prefix starts the second and third lines but not the first.
  EXPECT_EQ(*Indent(R"({"a":1})", ">", "\t"), "{\n>\t\"a\": 1\n>}");
}

// Nesting past the bound is refused by the reader before reading and by the writer for documents built in
// memory; the deepest accepted document reads and writes.
TEST(WriterTest, DeepNesting) {
  using eth::testing::nested;
  const std::string tooDeep = "json: nesting deeper than 10000 levels";
  const std::pair<const char*, std::string> texts[] = {
      {"arrays 100000 deep", nested("[", "", "]", 100'000)},
      {"objects 100000 deep", nested(R"({"k":)", "1", "}", 100'000)},
      {"unclosed 100000 deep", std::string(100'000, '[')},
      {"one past the bound", nested("[", "", "]", 10'001)},
  };
  for (const auto& [what, text] : texts) {
    auto r = Parse(text);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), tooDeep) << what;
    EXPECT_FALSE(Pretty(text)) << what;
  }

  // The writer counts the innermost 1 at depth 10000, exactly its limit.
  const std::string atBound = nested("[", "1", "]", 10'000);
  auto j = Parse(atBound);
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(*Marshal(*j), atBound);

  // A document built in memory 100000 deep.
  Json deep = Json::array();
  Json* inner = &deep;
  // inner stays valid because each list receives a single element and so is not reallocated
  // afterwards.
  for (int i = 0; i < 100'000; ++i) inner = &inner->emplace_back(Json::array());
  auto w = Marshal(deep);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), tooDeep);
}

}  // namespace
}  // namespace vyn::util::jsonutil
