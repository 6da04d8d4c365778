#pragma once
// Runner of the conformance state tests: each vector's pre-state, one transaction, and the expected state
// root and logs hash after it under the Istanbul rules.
#include <filesystem>
#include <string>
#include <vector>

namespace vyn::tools::statetest {

struct Options {
  std::string fork = "Istanbul";
  unsigned threads = 1;
  bool trace = false;  // every instruction to stderr (use with one file and one thread)
  // Vectors to leave out of this run (names of tests), with the reason; they are listed as skipped.
  std::vector<std::pair<std::string, std::string>> exclude;
};

struct Summary {
  size_t passed = 0;
  size_t failed = 0;
  std::vector<std::string> failures;                          // "file test [index]: what differs"
  std::vector<std::pair<std::string, std::string>> skipped;  // file or vector, and why
};

// Runs one file of state tests.
Summary runFile(const std::filesystem::path& file, const Options& opts = {});
// Runs every *.json file below the given folders (or the files themselves), in a stable order.
Summary runPaths(const std::vector<std::filesystem::path>& paths, const Options& opts = {});

// Files and vectors that are not run, each with its reason (a file name relative to the suite's root or a
// test name).
const std::vector<std::pair<std::string, std::string>>& skipList();

}  // namespace vyn::tools::statetest
