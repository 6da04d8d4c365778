#pragma once
// A fixed table between one-byte codes and their text prefixes, checked when the program is compiled:
// every prefix has the table's length and no code or prefix appears twice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vyn::format::id {

struct PrefixRow {
  uint8_t code;
  std::string_view prefix;
  std::string_view name;  // descriptive name, may be empty
};

template <size_t N>
struct PrefixTable {
  std::array<PrefixRow, N> rows;
  size_t prefixLen;

  constexpr std::optional<uint8_t> code(std::string_view prefix) const {
    for (const auto& r : rows)
      if (r.prefix == prefix) return r.code;
    return std::nullopt;
  }
  // The prefix of a code; empty when the code has none.
  constexpr std::string_view prefix(uint8_t code) const {
    for (const auto& r : rows)
      if (r.code == code) return r.prefix;
    return {};
  }
  constexpr const PrefixRow* row(uint8_t code) const {
    for (const auto& r : rows)
      if (r.code == code) return &r;
    return nullptr;
  }
  constexpr bool consistent() const {
    for (size_t i = 0; i < N; ++i) {
      if (rows[i].prefix.size() != prefixLen) return false;
      for (size_t j = i + 1; j < N; ++j)
        if (rows[i].code == rows[j].code || rows[i].prefix == rows[j].prefix) return false;
    }
    return true;
  }
};

}  // namespace vyn::format::id
