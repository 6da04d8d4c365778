#pragma once
// A console table in a box of ASCII lines: a header row, then the rows, each cell centred in its column and a
// rule between rows.
//
//   util::table::Table t({"ACCOUNT", "BALANCE(ethers)"});
//   t.Append({"0xAb..", "1.500000"});
//   out << t.Render();
//
//   +---------+-----------------+
//   | ACCOUNT | BALANCE(ethers) |
//   +---------+-----------------+
//   | 0xAb..  |    1.500000     |
//   +---------+-----------------+
//
// Widths count UTF-8 code points, so texts of one script line up; a row with fewer cells than the header is
// padded with empty cells, one with more is cut to the header's width.
#include <string>
#include <vector>

namespace vyn::util::table {

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void Append(std::vector<std::string> row);
  size_t Rows() const { return rows_.size(); }
  // The whole table, every line ended by "\n".
  std::string Render() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace vyn::util::table
