#pragma once
// The multiqueue package keeps only its logger in this system.
#include "src/log/log.hpp"

namespace vyn::util::multiqueue {

// The package logger ("/tamrin/util/multiqueue").
const log::Log& Logger();

}  // namespace vyn::util::multiqueue
