/*
 * Looks up encryption schemes in one small table, by number for the name and hash format, and by
 * name when parsing.
 */
#include "src/format/encryption/encryption.hpp"

#include <array>

namespace vyn::format::encryption {
namespace {

struct Row {
  uint8_t scheme;
  std::string_view name;
  uint8_t format;
};
// Scheme numbers must run from 0 without gaps, since IsValid accepts any value below the row
// count; a fourth row would make 3 valid.
constexpr std::array<Row, 3> kRows{{{0, "", 0}, {1, "none", 0}, {2, "cgck", 1}}};

}  // namespace

std::string Scheme::String() const {
  for (const auto& r : kRows)
    if (r.scheme == value) return std::string(r.name);
  return {};
}

uint8_t Scheme::HashFormat() const {
  for (const auto& r : kRows)
    if (r.scheme == value) return r.format;
  return 0;
}

bool IsValid(Scheme s) { return s.value < kRows.size(); }

errors::Result<Scheme> FromString(std::string_view str) {
  for (const auto& r : kRows)
    if (r.name == str) return Scheme{r.scheme};
  return std::unexpected(
      errors::E("parse scheme", errors::K::Invalid, "reason", "invalid scheme", "scheme", str));
}

}  // namespace vyn::format::encryption
