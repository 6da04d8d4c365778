#pragma once
// A one-line progress display for long-running commands ("deleting versions  40/250  16%  0:03"). It draws
// only when its stream is a terminal, so output piped into a file or another program stays clean; it redraws
// at most every 100 ms however often it is advanced, and may be advanced from several tasks at once.
//
//   util::progress::Bar bar("reading balances", accounts.size());
//   for (...) { ...; bar.Add(1); }
//   bar.Done();   // final state, then a line end; also run by the destructor
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vyn::util::progress {

// Whether the file descriptor is a terminal whose TERM is not "dumb".
bool IsTerminal(int fd);

// Writes a line above the display that is being drawn, if there is one (the display drawn last by a Bar
// that is not done). False, and nothing written, when there is none: the caller then writes the line itself.
// A program's log output goes through this so that its lines never land on the display's line.
bool PrintAboveActive(std::string_view line);

class Bar {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // total 0: unknown (the display shows the count only). Writes to standard error when it is a terminal.
  Bar(std::string label, uint64_t total);
  // Writes to out when enabled; the clock is injectable for tests.
  Bar(std::string label, uint64_t total, std::FILE* out, bool enabled, Clock clock = {});
  ~Bar();
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  void Add(uint64_t n = 1);
  void Set(uint64_t done);
  void SetTotal(uint64_t total);
  // Text drawn after the figures ("rows 1200  850 rows/s"), asked for each time the line is drawn. Set it
  // before the display is advanced from other tasks.
  void SetDetail(std::function<std::string()> detail) { detail_ = std::move(detail); }
  // Writes a line of text above the display (or, when the display is off, to the given stream).
  void Print(std::string_view line, std::FILE* whenQuiet);
  // Draws the final state and ends the line. Later calls do nothing.
  void Done();

  bool Enabled() const { return enabled_; }
  uint64_t Count() const { return done_.load(); }
  // The line as it would be drawn now (without the carriage return).
  std::string Line() const;

 private:
  void draw(bool force);

  std::string label_;
  std::atomic<uint64_t> total_;
  std::atomic<uint64_t> done_{0};
  std::FILE* out_;
  bool enabled_;
  Clock clock_;
  std::function<std::string()> detail_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;  // drawing
  std::chrono::steady_clock::time_point lastDraw_{};
  size_t lastWidth_ = 0;
  bool finished_ = false;
  bool shown_ = false;  // registered as the active display
};

}  // namespace vyn::util::progress
