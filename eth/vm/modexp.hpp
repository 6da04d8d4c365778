#pragma once
// Modular exponentiation of big-endian byte strings for the modexp precompile, interruptible: a long run
// (a large exponent or modulus) looks at an abort flag between its multiplication steps.
#include <atomic>
#include <optional>

#include "eth/common/bytes.hpp"

namespace eth::vm {

// base^exp mod mod as mod.size() big-endian bytes (all zero when mod is zero); none once abort (when given)
// is raised. A run that takes more than about a millisecond looks at the flag at least every millisecond or
// so; a shorter one is done in one piece.
std::optional<Bytes> modexp(BytesView base, BytesView exp, BytesView mod, const std::atomic<bool>* abort);
// The same always in steps, whatever the size (what a long run does; for checks against other libraries).
std::optional<Bytes> modexpInSteps(BytesView base, BytesView exp, BytesView mod, const std::atomic<bool>* abort);

}  // namespace eth::vm
