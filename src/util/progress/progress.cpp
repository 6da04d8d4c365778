/*
 * Draws a progress display by rewriting one terminal line after a carriage return. Counter changes
 * go to atomics and then to draw, which skips redraws that come too soon; Print and Done force
 * one. The first draw registers the bar as active, so that PrintAboveActive can find it, and Done
 * or the destructor unregisters it. Where both locks are held, activeMu is taken before mu_.
 */
#include "src/util/progress/progress.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace vyn::util::progress {

namespace {
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// The display drawing now (at most one per process: the last one drawn that is not done).
std::mutex activeMu;
Bar* active = nullptr;

void setActive(Bar* b) {
  std::lock_guard lk(activeMu);
  active = b;
}
// Clears only the bar still registered, so one that finishes late does not unregister a bar drawn
// after it.
void clearActive(Bar* b) {
  std::lock_guard lk(activeMu);
  if (active == b) active = nullptr;
}

// 3 seconds give "0:03" and 7203 give "2:00:03"; a negative span counts as zero.
std::string clockText(std::chrono::steady_clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", (long long)(s / 3600), (long long)(s / 60 % 60), (long long)(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
  return buf;
}
}  // namespace

bool PrintAboveActive(std::string_view line) {
  std::lock_guard lk(activeMu);  // held while printing: the display cannot finish meanwhile
  if (active == nullptr) return false;
  // Print redraws while activeMu is held. An active bar already has shown_ set, so that draw does
  // not call setActive, which would lock activeMu a second time.
  active->Print(line, nullptr);
  return true;
}

bool IsTerminal(int fd) {
  if (!::isatty(fd)) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

Bar::Bar(std::string label, uint64_t total) : Bar(std::move(label), total, stderr, IsTerminal(2)) {}

Bar::Bar(std::string label, uint64_t total, std::FILE* out, bool enabled, Clock clock)
    : label_(std::move(label)), total_(total), out_(out), enabled_(enabled && out), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  start_ = clock_();
}

Bar::~Bar() {
  Done();
  clearActive(this);
}

void Bar::Add(uint64_t n) {
  done_.fetch_add(n);
  draw(false);
}

void Bar::Set(uint64_t done) {
  done_.store(done);
  draw(false);
}

void Bar::SetTotal(uint64_t total) {
  total_.store(total);
  draw(false);
}

std::string Bar::Line() const {
  uint64_t done = done_.load(), total = total_.load();
  std::string line = label_ + "  " + std::to_string(done);
  if (total > 0) {
    line += "/" + std::to_string(total);
    // Rounds down: 40 of 250 gives 16, 2 of 3 gives 66.
    uint64_t pct = done >= total ? 100 : done * 100 / total;
    line += "  " + std::to_string(pct) + "%";
  }
  line += "  " + clockText(clock_() - start_);
  // draw calls this with mu_ held, so the detail function must not advance or print on the same
  // bar.
  if (detail_) line += "  " + detail_();
  return line;
}

void Bar::draw(bool force) {
  if (!enabled_) return;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    auto now = clock_();
    // A width of 0 means nothing is on the line yet, so the first draw does not wait.
    if (!force && lastWidth_ > 0 && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    std::string line = Line();
    // Blanks over what is left of a longer earlier line.
    size_t width = line.size();
    if (width < lastWidth_) line.append(lastWidth_ - width, ' ');
    // Stored without the blanks, so the next line of equal length gets no padding.
    lastWidth_ = width;
    std::fputc('\r', out_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    first = !shown_;
    shown_ = true;
  }
  // Outside the drawing lock: PrintAboveActive takes the registry's lock before this one.
  if (first) setActive(this);
}

void Bar::Print(std::string_view line, std::FILE* whenQuiet) {
  if (!enabled_) {
    if (whenQuiet) {
      std::fwrite(line.data(), 1, line.size(), whenQuiet);
      std::fputc('\n', whenQuiet);
      std::fflush(whenQuiet);
    }
    return;
  }
  {
    std::lock_guard lk(mu_);
    // Over the display line: the text, blanks up to the display's width, then the display again below.
    std::fputc('\r', out_);
    std::fwrite(line.data(), 1, line.size(), out_);
    if (line.size() < lastWidth_) std::fwrite(std::string(lastWidth_ - line.size(), ' ').data(), 1, lastWidth_ - line.size(), out_);
    std::fputc('\n', out_);
    // The display moves to a fresh line, with nothing left to cover.
    lastWidth_ = 0;
  }
  draw(true);
}

void Bar::Done() {
  if (!enabled_) return;
  // Forced, so that counts the throttle held back still appear.
  draw(true);
  {
    std::lock_guard lk(mu_);
    // A second call, such as the destructor's after an explicit Done, writes no second line end.
    if (finished_) return;
    finished_ = true;
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  clearActive(this);
}

}  // namespace vyn::util::progress
