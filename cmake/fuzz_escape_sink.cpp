// Linked into every fuzz program (libFuzzer targets and the replay programs of the normal suite): an
// exception that reaches a boundary of outside input is a finding, not a served request. The boundaries
// answer such an escape with an internal error and a report; in these programs the report ends the run on
// the input that caused it, so the fuzzer keeps that input and the replay names it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "eth/common/boundary.hpp"

namespace {

[[noreturn]] void abortOnEscape(std::string_view where, std::string_view what) {
  std::fprintf(stderr, "fuzz: an exception escaped to the boundary of %.*s: %.*s\n", int(where.size()), where.data(),
               int(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

const bool kInstalled = [] {
  eth::setEscapeSink([](std::string_view where, std::string_view what) { abortOnEscape(where, what); });
  return true;
}();

}  // namespace
