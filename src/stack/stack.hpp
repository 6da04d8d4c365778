#pragma once
// Call-stack capture and symbolisation for the current thread. Capture copies raw return addresses only;
// names, files and lines are looked up later, when a stack is printed.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vyn::stack {

// Most addresses Callers returns.
inline constexpr std::size_t kMaxDepth = 512;

// One resolved frame.
struct Frame {
  std::string function;    // demangled, fully qualified function name ("" when unknown)
  std::uintptr_t entry{};  // entry address of the function (0 when unknown)
  std::string file;        // source file path ("" when unknown)
  int line{};              // source line (0 when unknown)
  std::uintptr_t pc{};     // the return address the frame was resolved from

  bool operator==(const Frame& o) const {
    return entry == o.entry && function == o.function && file == o.file && line == o.line;
  }
};

// The calling thread's return addresses, innermost first, at most kMaxDepth of them, starting `skip` levels
// above Callers' own frame (skip 0 starts with an address inside Callers itself).
std::vector<std::uintptr_t> Callers(int skip);

// Resolves addresses into frames in the same order, leaving out the first address (always the frame of the
// function that captured them). An address inside inlined code gives one frame per inlined function,
// innermost first, followed by the function that holds the code.
std::vector<Frame> TraceFrom(std::span<const std::uintptr_t> addresses);

// How many times TraceFrom has looked addresses up in this process. The first lookup reads the program's debug
// information (seconds for a large program on a loaded machine): paths that must not, such as the stop, can be
// checked to leave this alone.
std::uint64_t Resolutions();

}  // namespace vyn::stack
