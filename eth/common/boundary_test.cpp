/*
 * Checks that an escaped exception becomes a fallback value plus a short text, and that reports
 * reach whichever sink is installed. The sink is process-wide and record appends to one shared
 * list, so the tests that install it put stderr back afterwards.
 */
#include "eth/common/boundary.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace eth {
namespace {

TEST(Boundary, AnyEscapedExceptionBecomesTheFallbackWithAShortText) {
  struct Case {
    const char* what;
    std::function<int()> handler;
    std::string text;  // "": the handler's own value comes back
  };
  // Must outlive the cases, as one handler captures it by reference. Its 1000 characters come back
  // as the first 200 followed by "...".
  const std::string longText(1000, 'x');
  const std::vector<Case> cases = {
      {"value", [] { return 7; }, ""},
      {"std exception", []() -> int { throw std::out_of_range("stod"); }, "stod"},
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"int", []() -> int { throw 42; }, "non-standard exception"},
      {"text literal", []() -> int { throw "boom"; }, "non-standard exception"},
      {"long what is cut", [&]() -> int { throw std::runtime_error(longText); },
       std::string(kMaxEscapedText, 'x') + "..."},
  };
  for (const auto& c : cases) {
    std::string seen;
    int v = guarded(c.handler, [&](const std::string& what) {
      seen = what;
      return -1;
    });
    // Only the row that returns normally has an empty text: it expects 7 and an untouched seen;
    // the others expect the fallback -1.
    EXPECT_EQ(v, c.text.empty() ? 7 : -1) << c.what;
    EXPECT_EQ(seen, c.text) << c.what;
  }
  // Void handlers too.
  bool failed = false;
  // With a void handler the fallback returns nothing either, so a flag shows that it ran.
  guarded([] { throw std::logic_error("x"); }, [&](const std::string&) { failed = true; });
  EXPECT_TRUE(failed);
  // Called outside a catch block, where no exception is current.
  EXPECT_EQ(escapedText(), "no exception");
}

std::vector<std::string> gReports;
// Copies both views into a new string, because the text behind them need not outlive the call.
void record(std::string_view where, std::string_view what) { gReports.push_back(std::string(where) + "|" + std::string(what)); }

TEST(Boundary, ReportsGoToTheInstalledSink) {
  setEscapeSink(record);
  reportEscape("precompile 0x..fd", "boom");
  // Null restores the stderr sink, so the next report must not appear in gReports.
  setEscapeSink(nullptr);
  reportEscape("to stderr", "not recorded");
  EXPECT_EQ(gReports, std::vector<std::string>{"precompile 0x..fd|boom"});
}

// A unit that throws is reported once with where it ran and its short text; a loop whose handler throws is
// run again until it ends by itself.
TEST(Boundary, UnitsAndLoopsReportEachEscapeOnceAndGoOn) {
  // Drops what another test left in the shared list, since the whole list is compared below.
  gReports.clear();
  setEscapeSink(record);
  int v = boundary("route /x", []() -> int { throw std::runtime_error("bad"); }, [] { return -1; });
  EXPECT_EQ(v, -1);
  EXPECT_EQ(boundary("route /y", [] { return 7; }, [] { return -1; }), 7);
  int runs = 0;
  runLoop("a connection handler", [&] {
    // Runs 1 and 2 throw and the third returns, which ends the loop: three runs, two reports.
    if (++runs < 3) throw 42;
  });
  setEscapeSink(nullptr);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(gReports, (std::vector<std::string>{"route /x|bad", "a connection handler|non-standard exception",
                                                "a connection handler|non-standard exception"}));
}

}  // namespace
}  // namespace eth
