#pragma once
// Bounds on what contracts report about themselves.
#include <cstdint>

namespace vyn::ethutils {

// The most entries read from a list whose length a contract reports (versions, members, groups, libraries
// ...). A contract can claim any length, so a longer list is refused rather than walked one call at a time.
inline constexpr uint64_t kMaxListEntries = 10000;

}  // namespace vyn::ethutils
