#pragma once
// Time stamps in the RFC 3339 form ("2024-03-01T12:00:00+01:00", "2024-03-01T11:00:00Z").
#include <cstdint>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::server::ethxplorer {

// The time in the machine's local time zone, with its offset ("Z" for a zero offset), whole seconds.
std::string FormatRFC3339Local(int64_t unixSeconds);

// Seconds since the Unix epoch of "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)" (the fraction is dropped; "t"
// and "z" are taken as well). Failure: `parsing time "<text>": <what is wrong>`.
errors::Result<int64_t> ParseRFC3339(std::string_view text);

}  // namespace vyn::server::ethxplorer
