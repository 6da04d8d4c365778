/*
 * Runs Bar against temporary files and mostly compares the exact bytes written, carriage returns
 * and padding included. A clock moved by hand decides which draws the throttle lets through. The
 * test with eight threads uses the real clock, so the draws in between vary and only the count,
 * the final figures and the line end are checked.
 */
#include "src/util/progress/progress.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vyn::util::progress::Bar;

struct Captured {
  std::FILE* f = std::tmpfile();
  ~Captured() { std::fclose(f); }
  // Reads from the start up to the end of the file, so a stream can be written to again after a
  // first read, as quiet is.
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

TEST(Progress, DrawsOnATerminalThrottledAndEndsTheLine) {
  Captured out;
  auto now = std::chrono::steady_clock::time_point{};
  {
    Bar bar("deleting versions", 250, out.f, true, [&] { return now; });
    bar.Add(40);  // first draw
    bar.Add(10);  // within 100 ms: not drawn
    now += 3s;
    bar.Add(50);
    EXPECT_EQ(bar.Line(), "deleting versions  100/250  40%  0:03");
    bar.SetTotal(0);  // within 100 ms of the last draw: shown with the next one
    EXPECT_EQ(bar.Line(), "deleting versions  100  0:03");
    bar.SetTotal(250);
    now += 2h;
    bar.Set(300);  // more than the total shows 100%
    EXPECT_EQ(bar.Line(), "deleting versions  300/250  100%  2:00:03");
    now += 1s;
    // The line shrinks from 41 to 31 characters, so ten blanks follow; the destructor's draw has
    // equal width and adds none.
    bar.SetTotal(0);  // a shorter line blanks the rest of the longer one
  }  // the destructor finishes the line
  std::string s = out.text();
  EXPECT_EQ(s,
            "\rdeleting versions  40/250  16%  0:00"
            "\rdeleting versions  100/250  40%  0:03"
            "\rdeleting versions  300/250  100%  2:00:03"
            "\rdeleting versions  300  2:00:04          "
            "\rdeleting versions  300  2:00:04\n");
}

TEST(Progress, LinesPrintedAboveTheDisplay) {
  Captured out, quiet;
  auto now = std::chrono::steady_clock::time_point{};
  {
    Bar bar("batches", 2, out.f, true, [&] { return now; });
    bar.Add();
    // The text has 11 characters and the display 23, so 12 blanks come before the line end. The
    // last copy of the display line comes from the destructor.
    bar.Print("deleted 100", quiet.f);
  }
  EXPECT_EQ(out.text(), "\rbatches  1/2  50%  0:00\rdeleted 100            \n\rbatches  1/2  50%  0:00\rbatches  1/2  50%  0:00\n");
  EXPECT_EQ(quiet.text(), "");
  Bar off("batches", 2, out.f, false);
  off.Print("to the other stream", quiet.f);
  EXPECT_EQ(quiet.text(), "to the other stream\n");
}

TEST(Progress, QuietWhenNotATerminal) {
  Captured out;
  {
    Bar bar("keys", 3, out.f, false);
    bar.Add();
    bar.Done();
    EXPECT_EQ(bar.Count(), 1u);
  }
  EXPECT_EQ(out.text(), "");
  // A pipe or a file is no terminal.
  EXPECT_FALSE(vyn::util::progress::IsTerminal(fileno(out.f)));
}

TEST(Progress, CountsFromManyTasks) {
  Captured out;
  Bar bar("rows", 8000, out.f, true);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) bar.Add();
    });
  for (auto& t : ts) t.join();
  // Called after the joins, so the forced last draw sees all 8000.
  bar.Done();
  EXPECT_EQ(bar.Count(), 8000u);
  std::string s = out.text();
  EXPECT_NE(s.find("rows  8000/8000  100%"), std::string::npos);
  EXPECT_EQ(s.back(), '\n');
}

}  // namespace
