/*
 * Turns the exception in flight into a short text, hands reports to a replaceable sink, and reruns
 * a loop that was left by an exception. runLoop gets its text through guarded, which calls
 * escapedText while the exception is still current.
 */
#include "eth/common/boundary.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <new>

namespace eth {

namespace {

void toStderr(std::string_view where, std::string_view what) {
  std::fprintf(stderr, "%.*s: exception: %.*s\n", int(where.size()), where.data(), int(what.size()), what.data());
}

// Atomic, so the sink can be swapped while other threads report; setEscapeSink stores toStderr for
// null, so a loaded pointer can be called unchecked.
std::atomic<EscapeSink> gSink{toStderr};

}  // namespace

std::string escapedText() noexcept {
  // A bare throw with no current exception would end the process, hence this test first.
  if (!std::current_exception()) return "no exception";
  try {
    try {
      // Rethrows so that the catch clauses sort by type; bad_alloc must precede its base
      // std::exception. The outer try catches a failure to build the returned string.
      throw;
    } catch (const std::bad_alloc&) {
      return "std::bad_alloc";
    } catch (const std::exception& e) {
      const char* w = e.what();
      std::string_view text = w ? std::string_view(w) : std::string_view();
      if (text.size() > kMaxEscapedText) return std::string(text.substr(0, kMaxEscapedText)) + "...";
      return std::string(text);
    } catch (...) {
      return "non-standard exception";
    }
  } catch (...) {
    return {};  // out of memory for the text itself
  }
}

void setEscapeSink(EscapeSink sink) { gSink.store(sink ? sink : toStderr); }

void reportEscape(std::string_view where, std::string_view what) noexcept {
  try {
    gSink.load()(where, what);
  } catch (...) {
    // a sink that throws after all: the report is lost, the boundary holds
  }
}

void runLoop(std::string_view where, const std::function<void()>& run) {
  for (;;) {
    bool ended = guarded(
        [&] {
          run();
          return true;
        },
        [&](const std::string& what) {
          reportEscape(where, what);
          return false;
        });
    if (ended) return;
  }
}

}  // namespace eth
