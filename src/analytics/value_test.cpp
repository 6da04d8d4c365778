/*
 * Checks the shared forms of export values: plain text, JSON rows, row ids and local days. The
 * tests build values in place and share no state. JSON is mostly judged by parsing it back, so
 * that escaping is tested by its effect, while plain text is compared character by character. Row
 * ids are compared only with each other, so no particular digest is fixed here.
 */
#include "src/analytics/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

using namespace vyn::analytics;

namespace {

// Sets the first and last byte and leaves the middle zero, so a reversed or shortened rendering
// shows at either end.
eth::Address addr(uint8_t last) {
  eth::Address a;
  a[19] = last;
  a[0] = 0xab;
  return a;
}

}  // namespace

// The float cases sit on both sides of the switch to exponent form: 100000 and 0.0001 stay
// decimal, while 1000000 and 0.00001 do not.
TEST(Value, PlainTextForms) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value("text \"as is\""), "text \"as is\""},
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(BigInteger{"-123456789012345678901234567890"}), "-123456789012345678901234567890"},
      {Value(true), "true"},
      {Value(100000.0), "100000"},
      {Value(1000000.0), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(37.751), "37.751"},
      {Value(), "<nil>"},
      {Value(FixedBytes{{1, 2, 255}}), "[1 2 255]"},
      {Value(List{Value(1), Value("a"), Value()}), "[1 a <nil>]"},
      {Value(Map{{"b", Value(2)}, {"a", Value(List{Value(1.5)})}}), "map[a:[1.5] b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainText(c.v), c.want);
  // In plain text an address is a list of decimal bytes (171 is 0xab), unlike its hex string in
  // JSON.
  EXPECT_EQ(PlainText(Value(addr(7))), "[171 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 7]");
}

TEST(Value, JsonFormsAreValidJson) {
  Row row{{"text", Value("quote \" backslash \\ newline \n tab \t")},
          {"n", Value(int64_t{-5})},
          {"big", Value(BigInteger{"123456789012345678901234567890"})},
          {"f", Value(1e21)},
          {"nan", Value(std::nan(""))},
          {"addr", Value(addr(1))},
          {"hash", Value(eth::Hash{})},
          {"absent", Value()},
          {"nested", Value(Map{{"k", Value(List{Value(true), Value("x")})}})}};
  std::string out;
  AppendRowJson(out, row);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["text"], "quote \" backslash \\ newline \n tab \t");
  EXPECT_EQ(j["n"], -5);
  EXPECT_EQ(j["f"], 1e21);
  EXPECT_EQ(j["nan"], "NaN");
  EXPECT_EQ(j["addr"], "0xab00000000000000000000000000000000000001");
  // A 32-byte value becomes an array of 32 numbers; only addresses are written as hex strings.
  EXPECT_EQ(j["hash"].size(), 32u);
  EXPECT_TRUE(j["absent"].is_null());
  EXPECT_EQ(j["nested"]["k"][1], "x");
  // Compared in the raw text, because the parser would turn a 30-digit integer into a double and
  // lose digits.
  EXPECT_NE(out.find("\"big\":123456789012345678901234567890"), std::string::npos);
}

TEST(MakeDocId, SameRowsSameIdDistinctRowsDistinctIds) {
  Row a{{"x", Value(1)}, {"y", Value("b")}};
  Row b;
  b["y"] = Value("b");
  b["x"] = Value(uint64_t{1});
  const std::string id = MakeDocId(a);
  // Twenty bytes make six full Base64 groups (24 characters), and the two bytes left over give
  // three characters and one "=".
  EXPECT_EQ(id.size(), 28u);
  EXPECT_EQ(id.back(), '=');
  EXPECT_EQ(id, MakeDocId(b));  // insertion order and integer width do not matter

  // Rows that print alike but differ are told apart: field boundaries, types and nesting count.
  const std::vector<Row> distinct = {
      {{"ab", Value("c")}},
      {{"a", Value("bc")}},
      {{"a", Value(5)}},
      {{"a", Value("5")}},
      {{"a", Value(5.0)}},
      {{"a", Value(true)}},
      {{"a", Value("true")}},
      {{"a", Value()}},
      {{"a", Value("<nil>")}},
      {{"a", Value(List{Value("1"), Value("2")})}},
      {{"a", Value(List{Value("1 2")})}},
      {{"a", Value(FixedBytes{{1, 2}})}},
      {{"a", Value(Map{{"k", Value("v")}})}},
      {{"a", Value("map[k:v]")}},
      {{"a", Value(1)}, {"b", Value(2)}},
      {{"a", Value(12)}},
  };
  std::set<std::string> ids;
  for (const auto& r : distinct) ids.insert(MakeDocId(r));
  // The set drops repeated ids, so equal sizes mean that no two of the rows share one.
  EXPECT_EQ(ids.size(), distinct.size());
}

TEST(DayText, LocalCalendarDate) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // Lets mktime decide whether daylight saving applies, so the test holds in whatever zone it
  // runs.
  tm.tm_isdst = -1;
  // The last millisecond of the day, 23:59:59.999: one more crosses midnight, and 999 fewer stays
  // within the same second.
  const int64_t lastMs = static_cast<int64_t>(std::mktime(&tm)) * 1000 + 999;
  EXPECT_EQ(DayText(lastMs), "2024-03-05");
  EXPECT_EQ(DayText(lastMs + 1), "2024-03-06");
  EXPECT_EQ(DayText(lastMs - 999), "2024-03-05");
}
