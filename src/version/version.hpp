#pragma once
// The version text of both programs: "main@", the 40-digit commit of the source, a blank, and the build time
// in UTC ("main@0123...cdef 2024-05-01T12:00:00Z"). Commit and time are written by the build.
#include <string>
#include <string_view>

namespace vyn::version {

std::string_view Commit();
std::string_view BuildTime();
// Formed once, at first use.
const std::string& Full();

}  // namespace vyn::version
