#pragma once
// Number and string texts in the exact shapes other tools read and write: shortest round-trip floats in the
// default print form ("%v": 1e+06, 1e-05, 0.5) and in the JSON form (exponent only outside [1e-6, 1e21)),
// and JSON string quoting with optional HTML-safe escapes.
#include <cstdint>
#include <string>
#include <string_view>

namespace vyn::util::jsonutil {

// The default print form of a double: shortest digits that read back to the same value, in exponent form
// ("1e+06", "1.5e-07") when the decimal exponent is below -4 or at least 6, else plain ("123456", "0.001");
// "+Inf", "-Inf", "NaN" for non-finite values.
std::string formatFloatV(double v);
void appendFloatV(std::string& out, double v);

// The standard text of a duration of ns nanoseconds: "0s"; below one second a single unit ("ns", "µs",
// "ms") with a decimal fraction ("1.5µs"); from one second up hours, minutes and seconds ("1h0m0s", "1m30s",
// "2.5s"); a leading "-" when negative.
std::string formatDuration(std::int64_t ns);
void appendDuration(std::string& out, std::int64_t ns);

// The JSON number text of a double: shortest digits, plain unless the magnitude is below 1e-6 or at least
// 1e21 ("1e-07", "1e+21"). The caller rejects non-finite values.
void appendFloatJSON(std::string& out, double v);

// Appends s as a JSON string. Invalid UTF-8 bytes become U+FFFD; U+2028 and U+2029 are escaped; with
// htmlEscape, "<", ">" and "&" are written as \u003c, \u003e and \u0026.
void appendQuoted(std::string& out, std::string_view s, bool htmlEscape = true);
std::string quote(std::string_view s, bool htmlEscape = true);

}  // namespace vyn::util::jsonutil
