/*
 * Compares text, console and raw lines byte for byte and counts the lines written by several
 * threads. The fixture puts a fake clock into utc::nowFn, so time moves only when a test changes
 * clockMs. Entries go through a core::Logger into a BufferWriter, whose content is then compared.
 */
#include <gtest/gtest.h>

#include <thread>

#include "src/errors/errors.hpp"
#include "src/log/core/writer.hpp"
#include "src/log/handlers/console.hpp"
#include "src/log/handlers/raw.hpp"
#include "src/log/handlers/text.hpp"

using namespace vyn;
using namespace vyn::log;

namespace {

std::atomic<int64_t> clockMs{1767323045500};  // 2026-01-02T03:04:05.500Z
utc::UTC fakeNow() { return utc::UTC::UnixMilli(clockMs.load()); }

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = utc::nowFn.load();
    // Set again for each test, because the console test moves the clock.
    clockMs = 1767323045500;
    utc::nowFn.store(&fakeNow);
  }
  // Puts the saved clock back, so the fake one does not outlast the test.
  void TearDown() override { utc::nowFn.store(saved_); }
  utc::NowFn saved_;
};

}  // namespace

TEST_F(LineTest, TextGoldenLines) {
  auto w = std::make_shared<core::BufferWriter>();
  core::Logger lg(handlers::text::New(w), core::TraceLevel);
  lg.Info("started", "logger", "/a/b", "n", 1);
  // Both "error" fields reach the handler; the later one is printed, and it moves behind k=v.
  lg.WithField("error", "first").Warn("failed", "error", errors::Str("second"), "k", "v");
  lg.Error("nil error", "error", nullptr);
  // Padding does not cut, so a message longer than 25 characters is printed whole.
  lg.Trace("a message that is longer than the column");
  lg.Debug("d");
  EXPECT_EQ(w->String(),
            "2026-01-02T03:04:05.500Z INFO  started                   logger=/a/b n=1\n"
            "2026-01-02T03:04:05.500Z WARN  failed                    k=v error=second\n"
            "2026-01-02T03:04:05.500Z ERROR nil error                \n"
            "2026-01-02T03:04:05.500Z TRACE a message that is longer than the column\n"
            "2026-01-02T03:04:05.500Z DEBUG d                        \n");
}

TEST_F(LineTest, ConsoleGoldenLines) {
  auto w = std::make_shared<core::BufferWriter>();
  // The handler takes its start time from the fake clock here, so it must be made before the clock
  // moves.
  auto h = handlers::console::New(w);
  core::Logger lg(h, core::TraceLevel);
  clockMs += 3200;
  h->WithColor(false);
  lg.Info("hello", "a", 1, "b", "x");
  // 3.200 plus 12345 seconds gives 12348.200, one digit more than the column is wide.
  clockMs += 12345 * 1000LL;
  lg.Error("late");
  lg.Debug("dbg");
  EXPECT_EQ(w->String(),
            "   3.200       hello                a=1 b=x\n"
            " 12348.200 ERR!  late                \n"
            " 12348.200 DBG   dbg                 \n");
  w->Reset();
  h->WithColor(true);
  lg.Info("c", "k", "v");
  EXPECT_EQ(w->String(), " 12348.200 \x1b[0;34m     \x1b[0m c                    k=\x1b[0;34mv\x1b[0m\n");
  w->Reset();
  // Handing an entry straight to Line bypasses both the logger and the writer.
  core::Entry e;
  e.level = core::FatalLevel;
  e.message = "f";
  EXPECT_EQ(h->Line(e), " 12348.200 \x1b[1;31mFATL \x1b[0m f                   \n");
}

TEST_F(LineTest, RawGoldenLines) {
  auto w = std::make_shared<core::BufferWriter>();
  core::Logger lg(handlers::raw::New(w), core::InfoLevel);
  // The "logger" field is left out, and of the two "raw" values only the first is printed.
  lg.WithField("logger", "/x").Info("req", "raw", "GET / HTTP/1.1", "n", 2, "raw", "second");
  lg.Info("empty", "raw", "");
  lg.Info("num", "raw", 5);
  EXPECT_EQ(w->String(),
            "2026-01-02T03:04:05.500Z req                       n=2\nGET / HTTP/1.1\n\n"
            "2026-01-02T03:04:05.500Z empty                    \n"
            "2026-01-02T03:04:05.500Z num                      \n5\n\n");
}

TEST_F(LineTest, ConcurrentLinesDoNotInterleave) {
  auto w = std::make_shared<core::BufferWriter>();
  auto h = handlers::console::New(w);
  core::Logger lg(h, core::InfoLevel);
  {
    // The threads are joined when this vector goes out of scope, so the buffer is complete before
    // it is read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      ts.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) lg.Info("m", "t", t, "i", i);
      });
    }
    // Switches colour during the logging; neither form adds a newline, so 4 threads with 100
    // entries each still give 400 lines.
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) h->WithColor(i % 2 == 0);
    });
  }
  std::string out = w->String();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = out.find('\n', p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 400u);
}
