/*
 * Feeds JSON texts through DecodeWhole and compares both renderings of the decoded value, Text and
 * Marshal, once with numbers as written and once with Numbers::Float. A second test pins the exact
 * message for malformed input, then uses DecodeValue to read one value from a longer text. Both
 * tests are table driven, and the JSON text is printed with a failing table check to identify the
 * row.
 */
#include "src/util/jsonutil/govalue.hpp"

#include <gtest/gtest.h>

namespace vyn::util::jsonutil {
namespace {

TEST(GoValue, PrintForms) {
  // The two float columns part ways on 1000000: printed text turns to 1e+06, while marshalled JSON
  // keeps plain digits until far larger numbers such as 1e21.
  struct Case {
    const char* json;
    const char* textExact;
    const char* textFloat;
    const char* marshalExact;
    const char* marshalFloat;
  } cases[] = {
      {R"("a b")", "a b", "a b", R"("a b")", R"("a b")"},
      {"1.50", "1.50", "1.5", "1.50", "1.5"},
      {"1000000", "1000000", "1e+06", "1000000", "1000000"},
      {"-32000", "-32000", "-32000", "-32000", "-32000"},
      {"1e21", "1e21", "1e+21", "1e21", "1e+21"},
      {"null", "<nil>", "<nil>", "null", "null"},
      {"[true, false, null]", "[true false <nil>]", "[true false <nil>]", "[true,false,null]", "[true,false,null]"},
      {R"({"message":"nonce too low","code":-32000,"a":{"z":[1,"<&>"]}})",
       "map[a:map[z:[1 <&>]] code:-32000 message:nonce too low]",
       "map[a:map[z:[1 <&>]] code:-32000 message:nonce too low]",
       R"({"a":{"z":[1,"\u003c\u0026\u003e"]},"code":-32000,"message":"nonce too low"})",
       R"({"a":{"z":[1,"\u003c\u0026\u003e"]},"code":-32000,"message":"nonce too low"})"},
      {R"({"k":1,"k":2})", "map[k:2]", "map[k:2]", R"({"k":2})", R"({"k":2})"},  // the last one wins
      {R"("\u00e9\ud83d\ude00\n")", "\xc3\xa9\xf0\x9f\x98\x80\n", "\xc3\xa9\xf0\x9f\x98\x80\n",
       "\"\xc3\xa9\xf0\x9f\x98\x80\\n\"", "\"\xc3\xa9\xf0\x9f\x98\x80\\n\""},
  };
  for (const auto& c : cases) {
    auto v = DecodeWhole(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error();
    EXPECT_EQ(Text(*v), c.textExact) << c.json;
    EXPECT_EQ(Text(*v, Numbers::Float), c.textFloat) << c.json;
    EXPECT_EQ(Marshal(*v), c.marshalExact) << c.json;
    EXPECT_EQ(Marshal(*v, Numbers::Float), c.marshalFloat) << c.json;
  }
}

TEST(GoValue, ReaderErrorsAndTrailingText) {
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"<html><body>502 Bad Gateway</body></html>", "invalid character '<' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {"[1,", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    // For 01 the digit 0 already forms a whole value, so the 1 is reported as following it rather
    // than as a bad number.
    auto v = DecodeWhole(c.json);
    ASSERT_FALSE(v) << c.json;
    EXPECT_EQ(v.error(), c.err) << c.json;
  }
  // The first value only: what follows it is left alone.
  size_t n = 0;
  auto v = DecodeValue(R"( [1, "x"] trailing {)", &n);
  ASSERT_TRUE(v);
  // One leading blank plus the eight characters of the list; the blank before the trailing text is
  // not counted.
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(Text(*v), "[1 x]");
}

}  // namespace
}  // namespace vyn::util::jsonutil
