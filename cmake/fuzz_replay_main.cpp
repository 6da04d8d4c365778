// Replays every kept input of a module's fuzz targets (seeds and regression files) through the normal
// build, so a regression fails the suite without a fuzzing campaign.
//
//   <module>_fuzz                      every input of every target
//   <module>_fuzz TARGET [FILE...]     one target: the given files, or its whole folder
//
// An input that crashes ends the program with the sanitizer's or the signal's report after the line naming
// it; an exception that leaves the target, or an input slower than VYN_FUZZ_REPLAY_SECONDS (default 60),
// counts as a failure.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmake/fuzz_replay.hpp"

namespace fs = std::filesystem;

namespace {

char gCurrent[4096];

void onFatal(int sig) {
  const char* head = "fuzz replay: fatal signal on input ";
  (void)!write(2, head, std::strlen(head));
  (void)!write(2, gCurrent, std::strlen(gCurrent));
  (void)!write(2, "\n", 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::vector<fs::path> inputsOf(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (e.is_regular_file() && !name.starts_with(".") && name != "README.md") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs one input; false (with a line on stderr) when it failed.
bool replay(const vyn::fuzz::Target& t, const fs::path& file, double limitSeconds) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", t.name, file.c_str());
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::snprintf(gCurrent, sizeof gCurrent, "%s (%s)", file.c_str(), t.name);
  const auto start = std::chrono::steady_clock::now();
  try {
    // A copy of exactly the input's size, so a read past its end is seen by the sanitizers.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() ? data.size() : 1]);
    std::copy(data.begin(), data.end(), exact.get());
    t.run(exact.get(), data.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s: exception left the target: %s\n", t.name, file.c_str(), e.what());
    return false;
  } catch (...) {
    std::fprintf(stderr, "%s: %s: a non-std exception left the target\n", t.name, file.c_str());
    return false;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (took > limitSeconds) {
    std::fprintf(stderr, "%s: %s: took %.1f s (limit %.0f s)\n", t.name, file.c_str(), took, limitSeconds);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, onFatal);
  double limit = 60;
  if (const char* s = std::getenv("VYN_FUZZ_REPLAY_SECONDS"); s && *s) limit = std::atof(s);
  const std::string only = argc > 1 ? argv[1] : "";
  int passed = 0, failed = 0, targets = 0;
  for (size_t i = 0; i < vyn::fuzz::kTargetCount; ++i) {
    const auto& t = vyn::fuzz::kTargets[i];
    if (!only.empty() && only != t.name) continue;
    ++targets;
    std::vector<fs::path> files;
    if (argc > 2) {
      for (int a = 2; a < argc; ++a) files.emplace_back(argv[a]);
    } else {
      files = inputsOf(t.inputs);
      if (files.empty()) {
        std::fprintf(stderr, "%s: no inputs in %s (every target keeps at least one seed)\n", t.name, t.inputs);
        ++failed;
        continue;
      }
    }
    int ok = 0;
    for (const auto& f : files) {
      if (replay(t, f, limit)) ++ok;
      else ++failed;
    }
    passed += ok;
    std::printf("%s: %d of %zu inputs\n", t.name, ok, files.size());
  }
  if (targets == 0) {
    std::fprintf(stderr, "fuzz replay: no target named %s\n", only.c_str());
    return 2;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
