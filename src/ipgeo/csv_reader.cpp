/*
 * Splits CSV text into rows in one pass, with i as the read position and line as the count for
 * error texts. The outer loop takes one row at a time, the middle one its fields, and the inner
 * ones the characters. The first malformed field or row ends the read, and no rows are returned.
 */
#include "src/ipgeo/csv_reader.hpp"

namespace vyn::ipgeo {

std::expected<std::vector<CsvRow>, std::string> ReadCsv(std::string_view text) {
  std::vector<CsvRow> rows;
  size_t i = 0, line = 1;
  const size_t n = text.size();
  // A CR counts as a line end only before LF or as the last character; elsewhere it is data.
  auto atLineEnd = [&](size_t p) { return p >= n || text[p] == '\n' || (text[p] == '\r' && p + 1 < n && text[p + 1] == '\n') || (text[p] == '\r' && p + 1 == n); };
  while (i < n) {
    // Empty lines are skipped.
    if (text[i] == '\n') {
      ++i, ++line;
      continue;
    }
    if (text[i] == '\r' && (i + 1 == n || text[i + 1] == '\n')) {
      i += (i + 1 == n) ? 1 : 2;
      ++line;
      continue;
    }
    // Kept because line breaks inside quoted fields advance line before the row ends.
    const size_t rowLine = line;
    CsvRow row;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        const size_t col = i;
        ++i;
        for (;;) {
          if (i >= n) return std::unexpected("record on line " + std::to_string(rowLine) + ": extraneous or missing \" in quoted-field");
          char c = text[i];
          if (c == '"') {
            // A doubled quote is one quote of data: "a""b" reads as a"b.
            if (i + 1 < n && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            // After the closing quote only a comma or the row's end may follow, so "a"b fails.
            if (i < n && text[i] != ',' && !atLineEnd(i))
              return std::unexpected("parse error on line " + std::to_string(line) + ", column " + std::to_string(col + 1) +
                                     ": extraneous or missing \" in quoted-field");
            break;
          }
          if (c == '\n') ++line;
          field.push_back(c);
          ++i;
        }
      } else {
        while (i < n && text[i] != ',' && !atLineEnd(i)) {
          if (text[i] == '"')
            return std::unexpected("parse error on line " + std::to_string(line) + ": bare \" in non-quoted-field");
          field.push_back(text[i++]);
        }
      }
      row.push_back(std::move(field));
      // A comma promises another field even if nothing follows: a,b, has three fields, the last
      // empty.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // End of the row.
      if (i < n && text[i] == '\r') ++i;
      if (i < n && text[i] == '\n') ++i;
      ++line;
      break;
    }
    if (!rows.empty() && row.size() != rows.front().size())
      return std::unexpected("record on line " + std::to_string(rowLine) + ": wrong number of fields");
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vyn::ipgeo
