#pragma once
// Where a program's root logger writes: coloured lines on standard output (or standard error), plain lines appended to one file,
// or plain lines to a file that rotates by size; and the level filter set from a verbosity of 0 to 5.
#include <expected>
#include <string>
#include <string_view>

#include "src/log/core/level.hpp"

namespace vyn::log {

struct OutputConfig {
  int verbosity = 3;       // 0 fatal only, 1 error, 2 warning, 3 info, 4 debug, 5 trace
  std::string file;        // empty: standard output
  bool rotate = false;     // rotate the file by size (needs file)
  int maxSizeMB = 10;      // 0: the rotating writer's own default
  int maxAgeDays = 3;      // 0: no limit
  int maxBackups = 3;      // 0: no limit
  bool compress = false;   // gzip rotated files
  bool color = true;       // colours on the terminal stream
  bool toStderr = false;   // without a file: standard error instead of standard output
};

// The level that passes at a verbosity; "bad verbosity level" outside 0..5.
std::expected<core::Level, std::string> LevelOfVerbosity(int verbosity);

// Installs the output as the root logger's handler. Errors: "bad verbosity level", "log-rotator file path is
// required, provide using 'log-file' flag". A single file that cannot be opened ends the process with
// "error setting logger file" and the reason (ExitFatal).
std::expected<void, std::string> SetupRootOutput(const OutputConfig& cfg);

// Whether colours suit standard output: standard error is a terminal and TERM is not "dumb".
bool ColorTerminal();

// Writes "Fatal: <msg>" and a line end to standard error, and to standard output too when that is another
// file, and exits with status 1.
[[noreturn]] void ExitFatal(std::string_view msg);

}  // namespace vyn::log
