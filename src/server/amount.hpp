#pragma once
// Amounts of ether as people write them ("200ether", "1.5 gwei") and their count of wei.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::server {

// Removes all white space and splits at the first letter: ("200", "ether"). A text without any letter gives
// an empty number and the whole text as unit.
std::pair<std::string, std::string> ToAmtAndUnit(std::string_view amount);

// The decimal count of wei of number × unit. Units (any letter case): "" and wei 1; kwei, ada, kilowei 10^3;
// mwei, babbage, megawei 10^6; gwei, shannon, gigawei 10^9; szabo, micro, microether 10^12; finney, milli,
// milliether 10^15; ether 10^18; kilo, kiloether, einstein 10^21; mega, megaether 10^24; giga, gigaether
// 10^27; tera, teraether 10^30. The number is read as a binary floating-point number with a 64-bit
// mantissa (decimal with optional fraction and exponent, or with a 0x, 0o or 0b prefix) and the product cut
// at the decimal point. Errors: "invalid unit : <unit>", "web3:failed to parse the given number <error>".
std::expected<std::string, std::string> ToWei(std::string_view number, std::string_view unit);

}  // namespace vyn::server
