#pragma once
// Reading a whole file with plain system calls (no stream state, interrupted reads resumed).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "eth/common/error.hpp"

namespace eth {

// The file's bytes. A file that does not exist is an error of kind NotFound ("open <path>: <reason>"); one
// larger than maxBytes is refused as soon as more has been read ("read <path>: larger than <what> can be").
Result<std::string> readWholeFile(const std::filesystem::path& p, size_t maxBytes = SIZE_MAX,
                                  std::string_view what = "the limit");

}  // namespace eth
