#pragma once
// Comma-separated records read one at a time from a stream (RFC 4180 with the usual leniencies): fields may
// be quoted with '"' ("" stands for a quote inside, and a quoted field may hold commas and line breaks),
// blanks belong to the fields, records end with LF or CRLF, empty lines are skipped, and every record must
// have as many fields as the first. Records read before a bad one stay valid for the caller.
//
// The one CSV reader of the system: the admin commands read their input files with it record by record, the
// local geolocation tables whole.
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::util::csv {

using Row = std::vector<std::string>;

class Reader {
 public:
  explicit Reader(std::istream& in) : in_(in) {}
  // The next record; none at the end. Errors name the line: "record on line 3: wrong number of fields",
  // "parse error on line 2, column 5: bare \" in non-quoted field", "... extraneous or missing \" in quoted
  // field".
  std::expected<std::optional<Row>, std::string> Next();

 private:
  bool getLine(std::string& line);

  std::istream& in_;
  size_t line_ = 0;
  size_t fields_ = 0;  // of the first record
};

// Every record of the text, or the first error.
std::expected<std::vector<Row>, std::string> ReadAll(std::string_view text);

}  // namespace vyn::util::csv
