#pragma once
// The number of the calling task (thread). Every thread gets its own number on first use, counted up from 1
// and never handed out again, so per-task state keyed by it cannot pass from a finished thread to a new one
// (std::thread::id values are reused by the platform).
#include <cstdint>

namespace vyn::util::syncutil {

int64_t TaskID();

}  // namespace vyn::util::syncutil
