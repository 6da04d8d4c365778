#pragma once
// Reading comma-separated tables (RFC 4180): fields may be quoted with '"' ("" stands for a quote inside),
// rows end with LF or CRLF, empty lines are skipped, and every row must have as many fields as the first.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::ipgeo {

using CsvRow = std::vector<std::string>;

// All rows of the text; fails with a text naming the line ("record on line 3: wrong number of fields").
std::expected<std::vector<CsvRow>, std::string> ReadCsv(std::string_view text);

}  // namespace vyn::ipgeo
