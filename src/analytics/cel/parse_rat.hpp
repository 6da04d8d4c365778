#pragma once
// parseRat: a text read as an exact rational number and rounded once to the nearest 64-bit float.
#include <optional>
#include <string_view>

#include "src/analytics/cel/env.hpp"

namespace vyn::analytics::cel {

// The nearest double (ties to even, subnormals and overflow to infinity as IEEE 754 rounds) of an exact
// rational written as an integer, a decimal fraction, either with an exponent ("-1.25e-3"), or a fraction
// of decimal integers ("1/3"); an optional sign in front. Nothing else is accepted: no spaces, no
// infinities, no exponents beyond one million in size.
std::optional<double> ParseRat(std::string_view text);

// The expression function parseRat(string) -> double, overload "parse_rat_double": every double quote of
// the text is removed first; a text that does not read (or is empty, or the argument is no text) gives null.
Overload ParseRatOverload();
inline constexpr const char* kParseRat = "parseRat";

}  // namespace vyn::analytics::cel
