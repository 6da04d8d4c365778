/*
 * Looks up the package logger once and keeps it, already during static initialisation.
 */
#include "src/util/multiqueue/multiqueue.hpp"

namespace vyn::util::multiqueue {

const log::Log& Logger() {
  static const log::Log& lg = log::Get("/tamrin/util/multiqueue");
  return lg;
}

namespace {
[[maybe_unused]] const bool started = (Logger(), true);
}  // namespace

}  // namespace vyn::util::multiqueue
