#pragma once
// Amounts written with web3 unit names ("1.5 ether", "1000 Gwei") in wei.
//
// The arithmetic is binary floating point, as the amounts in existing configurations were computed: the
// number is read with a 64-bit mantissa, the unit's factor is a double (so "mega" and above are not exact:
// 1 mega is 999999999999999983222784 wei), their product is rounded to 64 bits and printed with ten decimals,
// of which the integer part is the result.
#include <string>
#include <string_view>
#include <utility>

#include "src/errors/errors.hpp"

namespace vyn::ethutils {

// Wei per unit, as the nearest double of the factor (exact up to 10^21). The name is compared after
// lower-casing; unknown names give false.
std::pair<double, bool> UnitToFloat(std::string_view unit);

// The amount in wei as a decimal integer text: fractions of a wei are cut off, a negative amount keeps its
// sign. Errors: "invalid unit : <unit>" and "web3:failed to parse the given number <reason>".
errors::Result<std::string> ToWei(std::string_view number, std::string_view unit);

// The inverse: a number of wei (decimal, or with a "0x", "0o" or "0b" prefix) in the unit, divided with a
// 64-bit mantissa (rounded to nearest even) and printed with ten decimals less trailing zeros and point:
// "1500000000000000000" in ether is "1.5", 1 wei is "0". Errors as for ToWei.
errors::Result<std::string> FromWei(std::string_view number, std::string_view unit);

// Splits "100 ether" into "100" and "ether": all white space is removed, the unit starts at the first
// letter. A text without a letter has no amount and is all unit, so a bare number is refused by ToWei.
std::pair<std::string, std::string> ToAmtAndUnit(std::string_view text);

}  // namespace vyn::ethutils
