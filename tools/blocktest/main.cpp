// blocktest DIR... : imports the blocks of every blockchain test below the given folders and ends with the
// line "N passed, M failed".
#include <cstdio>
#include <string>

#include "tools/blocktest/runner.hpp"

// Exit status 0 means no failure was counted, 1 that at least one was, and 2 that no path was
// given. Skipped tests are printed but do not change the status.
int main(int argc, char** argv) {
  const char* usage = "Usage: blocktest [-v] [--network NAME] DIR...\n";
  vyn::tools::blocktest::Options opts;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v" || a == "--verbose") {
      opts.verbose = true;
    } else if (a == "--network" && i + 1 < argc) {
      // The name is taken from the next argument, and ++i steps past it so that it is not read
      // again as a path.
      opts.network = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::printf("%s", usage);
      return 0;
    } else {
      paths.emplace_back(a);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "Error: no folder given\n%s", usage);
    return 2;
  }
  auto sum = vyn::tools::blocktest::runPaths(paths, opts);
  // Filled only with -v; otherwise this loop prints nothing.
  for (const auto& r : sum.refusals) std::printf("refused %s\n", r.c_str());
  for (const auto& [what, why] : sum.skipped) std::printf("skipped %s: %s\n", what.c_str(), why.c_str());
  for (const auto& f : sum.failures) std::printf("FAIL %s\n", f.c_str());
  std::printf("%zu passed, %zu failed\n", sum.passed, sum.failed);
  return sum.failed == 0 ? 0 : 1;
}
