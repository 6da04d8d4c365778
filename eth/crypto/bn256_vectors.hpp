#pragma once
// Test helper: the curve vectors committed in tests/vectors (written by tests/vectors/curves.mjs from an
// independent implementation), one case a line, fields separated by spaces, '#' lines are comments.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace eth::testing {

struct VectorLine {
  int line = 0;
  std::vector<std::string> fields;
};

// The lines of tests/vectors/<name>; empty when the file cannot be read.
inline std::vector<VectorLine> readCurveVectors(const std::string& name) {
  std::vector<VectorLine> out;
  std::ifstream in(std::string(VYN_SOURCE_DIR) + "/tests/vectors/" + name);
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    VectorLine v{n, {}};
    for (std::string f; fields >> f;) v.fields.push_back(f == "-" ? "" : f);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace eth::testing
