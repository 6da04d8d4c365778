/*
 * Turns an OutputConfig into the root logger's handler and level, and ends the process when output
 * cannot be set up. SetupRootOutput picks one of three writers, wraps it in a handler and hands
 * that to the root logger as its last step, so an error return leaves the logger as it was.
 * AppendFile serves the plain file, while RotatingFile takes over when rotation is on.
 */
#include "src/log/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "src/log/handlers/console.hpp"
#include "src/log/handlers/text.hpp"
#include "src/log/log.hpp"
#include "src/log/rotate.hpp"

namespace vyn::log {

namespace {

// Appends whole lines to an open file.
class AppendFile final : public core::Writer {
 public:
  // Takes ownership of fd, which must be open; the destructor closes it.
  explicit AppendFile(int fd) : fd_(fd) {}
  ~AppendFile() override { ::close(fd_); }
  errors::Err Write(std::string_view data) override {
    // Held across the whole loop, so a line that needs several write calls is not mixed with
    // another thread's.
    std::lock_guard g(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::E("write log file", errors::K::IO, "reason", std::strerror(errno));
      }
      // write may take only part of the data: 60 of 100 bytes leaves 40 for the next pass.
      data.remove_prefix(size_t(n));
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

std::expected<core::Level, std::string> LevelOfVerbosity(int v) {
  static const core::Level levels[] = {core::FatalLevel, core::ErrorLevel, core::WarnLevel,
                                       core::InfoLevel,  core::DebugLevel, core::TraceLevel};
  // Must come before the lookup, since v indexes the table directly.
  if (v < 0 || v > 5) return std::unexpected(std::string("bad verbosity level"));
  return levels[v];
}

std::expected<void, std::string> SetupRootOutput(const OutputConfig& cfg) {
  auto level = LevelOfVerbosity(cfg.verbosity);
  if (!level) return std::unexpected(level.error());
  core::HandlerPtr h;
  if (cfg.rotate) {
    if (cfg.file.empty()) return std::unexpected(std::string("log-rotator file path is required, provide using 'log-file' flag"));
    FileConfig fc;
    fc.Filename = cfg.file;
    fc.MaxSize = cfg.maxSizeMB;
    fc.MaxAge = cfg.maxAgeDays;
    fc.MaxBackups = cfg.maxBackups;
    fc.Compress = cfg.compress;
    // RotatingFile opens its file at the first Write, so a bad path shows up there and not as an
    // error here.
    h = handlers::text::New(std::make_shared<RotatingFile>(fc));
  } else if (!cfg.file.empty()) {
    int fd = ::open(cfg.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) ExitFatal(std::string("error setting logger file ") + "open " + cfg.file + ": " + std::strerror(errno));
    h = handlers::text::New(std::make_shared<AppendFile>(fd));
  } else {
    auto c = handlers::console::New(cfg.toStderr ? core::Stderr() : core::Stdout());
    c->WithColor(cfg.color);
    h = c;
  }
  Default().Redirect(std::move(h), *level);
  return {};
}

bool ColorTerminal() {
  const char* term = std::getenv("TERM");
  return ::isatty(2) && !(term && std::string_view(term) == "dumb");
}

void ExitFatal(std::string_view msg) {
  // _Exit below does not flush stdio buffers, so pending output is pushed out first and lands
  // ahead of the message.
  std::fflush(nullptr);
  std::string line = "Fatal: " + std::string(msg) + "\n";
  (void)!::write(2, line.data(), line.size());
  struct stat so{}, se{};
  // The same device and inode mean both streams go to one place, such as a terminal, and the
  // message is written once. With standard output sent to a file they differ, and both get it.
  if (::fstat(1, &so) == 0 && ::fstat(2, &se) == 0 && (so.st_dev != se.st_dev || so.st_ino != se.st_ino))
    (void)!::write(1, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace vyn::log
