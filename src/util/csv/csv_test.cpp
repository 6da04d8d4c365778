/*
 * Feeds short literal texts to the record-by-record reader and to the whole-text function, and
 * checks the parsed fields, the record counts and the exact error messages. The helper keeps what
 * was read before an error, so a case can check both the good records and the failure.
 */
#include "src/util/csv/csv.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vyn::util::csv {
namespace {

// Leaves err untouched on success, so a message from an earlier call stays in it until another
// call fails.
std::vector<std::vector<std::string>> readAll(const std::string& text, std::string* err) {
  std::istringstream in(text);
  Reader r(in);
  std::vector<std::vector<std::string>> out;
  while (true) {
    auto rec = r.Next();
    if (!rec) {
      *err = rec.error();
      return out;
    }
    if (!*rec) return out;
    out.push_back(**rec);
  }
}

TEST(CsvReader, FieldsQuotesAndLines) {
  std::string err;
  auto recs = readAll("a,b,c\r\n\n\"x, y\",\"say \"\"hi\"\"\", blank \n\"two\nlines\",,\"\"\n", &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(recs[1], (std::vector<std::string>{"x, y", "say \"hi\"", " blank "}));
  EXPECT_EQ(recs[2], (std::vector<std::string>{"two\nlines", "", ""}));

  // The first record sets the count; records before a bad one were returned.
  recs = readAll("a,b,c\nd,e,f\ng,h,i,j\n", &err);
  EXPECT_EQ(recs.size(), 2u);
  EXPECT_EQ(err, "record on line 3: wrong number of fields");
  recs = readAll("a,b\n", &err);
  EXPECT_EQ(recs.size(), 1u);
  recs = readAll("a,b\"c\n", &err);
  // Columns count from 1: a, the comma and b take 1 to 3, so the stray quote is at 4.
  EXPECT_EQ(err, "parse error on line 1, column 4: bare \" in non-quoted field");
  recs = readAll("\"open,b\n", &err);
  EXPECT_TRUE(err.ends_with("extraneous or missing \" in quoted field")) << err;
}

TEST(CsvReadAll, QuotingAndFieldCounts) {
  auto rows = ReadAll("a,\"b,\"\"c\"\"\",d\r\n\n1,2,3\n");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][1], "b,\"c\"");
  EXPECT_EQ((*rows)[1][2], "3");
  EXPECT_FALSE(ReadAll("a,b\n1,2,3\n").has_value());
  EXPECT_FALSE(ReadAll("a,b\"c\n").has_value());
  EXPECT_FALSE(ReadAll("\"open\n").has_value());
}

}  // namespace
}  // namespace vyn::util::csv
