#pragma once
// Encryption schemes of content parts, and the content hash format each maps to.
#include <cstdint>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::format::encryption {

struct Scheme {
  uint8_t value = 0;
  constexpr Scheme() = default;
  constexpr Scheme(uint8_t v) : value(v) {}  // NOLINT: schemes are bytes
  constexpr operator uint8_t() const { return value; }

  // Its name; "" for 0 and for undefined values.
  std::string String() const;
  // Its content hash format (0 unencrypted, 1 AES-128/AFGH); 0 for undefined values.
  uint8_t HashFormat() const;
  bool operator==(const Scheme&) const = default;
};

inline constexpr Scheme UNKNOWN{0};
inline constexpr Scheme None{1};
inline constexpr Scheme ClientGen{2};

// Whether the scheme is one of the defined ones (0, 1, 2).
bool IsValid(Scheme s);

// The scheme of a name (case-sensitive); "" gives 0. Other texts fail (op "parse scheme").
errors::Result<Scheme> FromString(std::string_view str);

}  // namespace vyn::format::encryption
