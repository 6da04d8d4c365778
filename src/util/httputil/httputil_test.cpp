/*
 * Runs the range parser over a table of texts and tries both error patterns on sample messages. A
 * refused text must also give the expected operation name, the text itself in its field and, where
 * the row names one, the exact cause.
 */
#include "src/util/httputil/httputil.hpp"

#include <gtest/gtest.h>

namespace vyn::util::httputil {
namespace {

TEST(ParseByteRange, Table) {
  struct Case {
    std::string text;
    bool ok;
    ByteRange r;
    std::string cause;  // "" for no cause check
  };
  // Both ends count, so "5-5" is one byte. In the last two rows either the length or the first
  // number itself exceeds 64 signed bits.
  const Case cases[] = {
      {"", true, {0, -1}, ""},
      {"-", true, {0, -1}, ""},
      {"0-99", true, {0, 100}, ""},
      {"10-", true, {10, -1}, ""},
      {"-100", true, {-1, 100}, ""},
      {"5-5", true, {5, 1}, ""},
      {"10-9", false, {}, "first > last"},
      {"1-2-3", false, {}, ""},
      {"12", false, {}, ""},
      {"a-b", false, {}, ""},
      {"0-9223372036854775807", false, {}, "range too large"},
      {"99999999999999999999-", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseByteRange(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.r) << c.text;
      // Accepted rows end here, as only a failed result has an error to read.
      continue;
    }
    auto e = errors::asError(r.error());
    EXPECT_EQ(e->Op(), "byte range");
    EXPECT_EQ(e->Fields().Get("bytes").first.text(), c.text);
    if (!c.cause.empty()) {
      EXPECT_EQ(errors::message(e->Cause()), c.cause);
    }
  }
}

TEST(ErrorPatterns, Match) {
  EXPECT_TRUE(std::regex_search("Get \"x\": stopped after 10 redirects", redirectsErrorRe()));
  EXPECT_FALSE(std::regex_search("stopped after 10 redirects, then more", redirectsErrorRe()));
  EXPECT_TRUE(std::regex_search("Get \"ftp://x\": unsupported protocol scheme \"ftp\"", schemeErrorRe()));
  EXPECT_FALSE(std::regex_search("connection refused", schemeErrorRe()));
}

}  // namespace
}  // namespace vyn::util::httputil
