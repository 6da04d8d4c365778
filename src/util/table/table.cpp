#include "src/util/table/table.hpp"

#include <algorithm>

namespace vyn::util::table {

namespace {

// Code points of UTF-8 text: every byte that is not a continuation byte.
size_t width(const std::string& s) {
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Line ends and tabs would break the box: they show as blanks.
std::string oneLine(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

}  // namespace

void Table::Append(std::vector<std::string> row) {
  row.resize(header_.size());
  for (auto& c : row) c = oneLine(std::move(c));
  rows_.push_back(std::move(row));
}

std::string Table::Render() const {
  std::vector<size_t> w(header_.size(), 0);
  for (size_t i = 0; i < header_.size(); ++i) w[i] = width(header_[i]);
  for (const auto& r : rows_)
    for (size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], width(r[i]));

  std::string rule = "+";
  for (size_t cw : w) rule += std::string(cw + 2, '-') + "+";
  rule += "\n";

  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (size_t i = 0; i < w.size(); ++i) {
      const std::string& c = cells[i];
      size_t pad = w[i] - width(c);
      // Centred; an odd blank goes to the right.
      out += " " + std::string(pad / 2, ' ') + c + std::string(pad - pad / 2, ' ') + " |";
    }
    return out + "\n";
  };

  std::string out = rule + line(header_) + rule;
  for (const auto& r : rows_) out += line(r) + rule;
  return out;
}

}  // namespace vyn::util::table
