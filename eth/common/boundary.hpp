#pragma once
// Boundaries around the handlers of outside input. Where a request, a route, a contract log or a precompiled
// contract's input is handled, an exception that escapes the handler (a std exception, bad_alloc, or a value
// of any other type) must fail that one piece of work, be reported once, and leave the process serving:
//
//   KeyReply reply = eth::guarded([&] { return route(r); }, [&](const std::string& what) {
//     lg.Error("key route failed with an exception", "route", pattern, "error", what);
//     return TextReply(500, "internal server error");
//   });
//
// The report names where it happened (method, route, contract) and the exception's short text, never the
// input the handler was given.
#include <cxxabi.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace eth {

// Longest text escapedText gives; a longer what() is cut, as it may quote the input.
inline constexpr size_t kMaxEscapedText = 200;

// Inside a catch block: a short text of the exception being handled: "what()" of a std exception (cut to
// kMaxEscapedText bytes), "std::bad_alloc" for an allocation failure, "non-standard exception" for a value of
// another type. Never throws ("" when even that text cannot be made).
std::string escapedText() noexcept;

// Runs f and returns its value; when an exception escapes f, returns onEscape(escapedText()) instead.
// A thread's cancellation unwinds on.
template <class F, class OnEscape>
auto guarded(F&& f, OnEscape&& onEscape) -> std::invoke_result_t<F&> {
  try {
    return std::invoke(f);
  } catch (::abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::invoke(onEscape, escapedText());
  }
}

// Where the chain library reports an escaped exception (it has no logger of its own): one line on stderr by
// default; a program may send the reports to its log instead. The sink must not throw.
using EscapeSink = void (*)(std::string_view where, std::string_view what);
void setEscapeSink(EscapeSink sink);  // nullptr: back to stderr
void reportEscape(std::string_view where, std::string_view what) noexcept;

// The boundary of one unit of outside work (see eth/rpc/runtime.hpp): runs f and returns its value; when an
// exception escapes f, reports it once as `where` (reportEscape) and returns onEscape() instead. The report
// holds where it happened and the exception's short text, never the input.
template <class F, class OnEscape>
auto boundary(std::string_view where, F&& f, OnEscape&& onEscape) -> std::invoke_result_t<F&> {
  return guarded(std::forward<F>(f), [&](const std::string& what) {
    reportEscape(where, what);
    return std::invoke(onEscape);
  });
}

// Runs an event loop under the boundary: `run` returns when the loop has ended; a handler that throws out of
// it is reported as `where` and the loop is run again (a connection's handler never ends its thread).
void runLoop(std::string_view where, const std::function<void()>& run);


}  // namespace eth
