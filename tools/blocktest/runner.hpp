#pragma once
// Runner of the conformance blockchain tests: each test's genesis and pre-state, a run of blocks (some of
// them to be refused) imported one by one through the chain, and the expected head and post-state.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vyn::tools::blocktest {

struct Options {
  std::string network = "Istanbul";
  // Also list every refused block with the exception the test names and the error the chain gave.
  bool verbose = false;
  // Tests to leave out of this run (test names), with the reason; they are listed as skipped.
  std::vector<std::pair<std::string, std::string>> exclude;
};

struct Summary {
  size_t passed = 0;
  size_t failed = 0;
  std::vector<std::string> failures;                          // "file test: what went wrong"
  std::vector<std::pair<std::string, std::string>> skipped;  // test, and why
  std::vector<std::string> refusals;                          // verbose: "file test block N (expected): error"
};

// Runs every test of one file.
Summary runFile(const std::filesystem::path& file, const Options& opts = {});
// Runs every *.json file below the given folders (or the files themselves), in a stable order.
Summary runPaths(const std::vector<std::filesystem::path>& paths, const Options& opts = {});

// Tests that are never run, each with its reason.
const std::vector<std::pair<std::string, std::string>>& skipList();

}  // namespace vyn::tools::blocktest
