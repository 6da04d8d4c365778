/*
 * Reads comma-separated records one at a time from a stream, with strict quoting. Next pulls
 * physical lines through getLine, taking more when a quoted field spans them, and splits them into
 * fields. The reader keeps the line count for error messages and the field count that later
 * records must match.
 */
#include "src/util/csv/csv.hpp"

#include <sstream>

namespace vyn::util::csv {

bool Reader::getLine(std::string& line) {
  if (!std::getline(in_, line)) return false;
  ++line_;
  // Dropping the carriage return here also turns CRLF inside a quoted field into a plain newline.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::expected<std::optional<Row>, std::string> Reader::Next() {
  std::string line;
  // Blank lines are skipped between records only; inside quotes getLine is called directly, so
  // they are kept.
  do {
    if (!getLine(line)) return std::optional<Row>();
  } while (line.empty());
  // Kept apart from line_, which moves on when a quoted field spans lines.
  const size_t start = line_;
  std::vector<std::string> rec;
  std::string field;
  size_t i = 0;
  auto fail = [&](const std::string& what) {
    return std::unexpected("parse error on line " + std::to_string(line_) + ", column " + std::to_string(i + 1) + ": " +
                           what);
  };
  while (true) {
    field.clear();
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) {
          // A quoted field goes on over the line end.
          std::string next;
          if (!getLine(next)) return fail("extraneous or missing \" in quoted field");
          field += '\n';
          line = std::move(next);
          i = 0;
          continue;
        }
        char c = line[i++];
        if (c != '"') {
          field += c;
          continue;
        }
        // A doubled quote stands for one: "a""b" in the input yields a"b.
        if (i < line.size() && line[i] == '"') {
          field += '"';
          ++i;
          continue;
        }
        break;  // closing quote
      }
      if (i < line.size() && line[i] != ',') return fail("extraneous or missing \" in quoted field");
    } else {
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"') return fail("bare \" in non-quoted field");
        field += line[i++];
      }
    }
    rec.push_back(field);
    if (i >= line.size()) break;
    ++i;  // the comma
    // A trailing comma opens one more, empty field: a, gives two fields.
    if (i >= line.size()) {
      rec.emplace_back();
      break;
    }
  }
  // While fields_ is 0 the record sets the width: after a,b a lone c fails.
  if (fields_ == 0) fields_ = rec.size();
  else if (rec.size() != fields_)
    return std::unexpected("record on line " + std::to_string(start) + ": wrong number of fields");
  return std::optional<Row>(std::move(rec));
}

std::expected<std::vector<Row>, std::string> ReadAll(std::string_view text) {
  std::istringstream in{std::string(text)};
  Reader r(in);
  std::vector<Row> rows;
  while (true) {
    auto rec = r.Next();
    if (!rec) return std::unexpected(rec.error());
    // An empty optional is the end of input, distinct from the error above.
    if (!*rec) return rows;
    rows.push_back(std::move(**rec));
  }
}

}  // namespace vyn::util::csv
