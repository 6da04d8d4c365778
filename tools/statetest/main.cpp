// statetest DIR... : runs every state-test file below the given folders under the Istanbul rules and ends
// with the line "N passed, M failed".
#include <cstdio>
#include <string>
#include <thread>

#include "eth/vm/rules.hpp"
#include "tools/statetest/runner.hpp"

int main(int argc, char** argv) {
  vyn::tools::statetest::Options opts;
  // hardware_concurrency may return 0 when the count is unknown, and max turns that into 1. Eight
  // cores give 3 threads, two give 2.
  opts.threads = std::max(1u, std::min(3u, std::thread::hardware_concurrency()));
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-j" || a == "--jobs") && i + 1 < argc) {
      // atoi gives 0 for text that is no number, so such a value, like 0 or a negative one, ends
      // up as 1. The default limit of 3 does not apply here.
      opts.threads = unsigned(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--trace") {
      opts.trace = true;
      // Options take effect in order, so of --trace and -j the later one sets the thread count.
      opts.threads = 1;
    } else if (a == "--fork" && i + 1 < argc) {
      opts.fork = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::printf("Usage: statetest [-j N] [--fork NAME] [--trace] DIR...\n");
      return 0;
    } else {
      paths.emplace_back(a);
    }
  }
  // Checked after all arguments are read and before any test runs. Status 2 marks a usage error,
  // while 1 means that tests failed.
  if (!eth::vm::parseRules(opts.fork)) {
    std::fprintf(stderr, "Error: unknown rule set %s\n", opts.fork.c_str());
    return 2;
  }
  if (paths.empty()) {
    std::fprintf(stderr, "Error: no folder given\nUsage: statetest [-j N] [--fork NAME] [--trace] DIR...\n");
    return 2;
  }
  auto sum = vyn::tools::statetest::runPaths(paths, opts);
  for (const auto& [what, why] : sum.skipped) std::printf("skipped %s: %s\n", what.c_str(), why.c_str());
  for (const auto& f : sum.failures) std::printf("FAIL %s\n", f.c_str());
  std::printf("%zu passed, %zu failed\n", sum.passed, sum.failed);
  return sum.failed == 0 ? 0 : 1;
}
