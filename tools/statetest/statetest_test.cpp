#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tools/statetest/runner.hpp"

namespace vyn::tools::statetest {
namespace {

namespace fs = std::filesystem;

fs::path suite() {
  const char* env = std::getenv("VYN_ETHTESTS");
  return fs::path(env && *env ? env : VYN_ETHTESTS_DIR) / "GeneralStateTests";
}

// Every Istanbul vector of the conformance suite: state root and logs hash.
TEST(StateTests, GeneralStateTestsPass) {
  if (!fs::exists(suite())) GTEST_SKIP() << "no conformance fixtures at " << suite();
  Options opts;
  opts.threads = 2;
  // 2^32-1 BLAKE2b rounds: most of a minute on its own, so left to the statetest program.
  opts.exclude = {{"CALLBlake2f_MaxRounds", "2^32-1 BLAKE2b rounds take most of a minute; run by build/bin/statetest"}};
  Summary s = runPaths({suite()}, opts);
  for (const auto& [what, why] : s.skipped) std::printf("skipped %s: %s\n", what.c_str(), why.c_str());
  for (const auto& f : s.failures) ADD_FAILURE() << f;
  std::printf("%zu passed, %zu failed\n", s.passed, s.failed);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_GT(s.passed, 0u);
}

// The runner itself notices a wrong expectation: a copy of a vector with its root altered fails.
TEST(StateTests, RunnerReportsMismatches) {
  if (!fs::exists(suite())) GTEST_SKIP() << "no conformance fixtures at " << suite();
  const fs::path file = suite() / "VMTests" / "vmArithmeticTest" / "add.json";
  ASSERT_TRUE(fs::exists(file)) << file;
  Summary good = runFile(file);
  EXPECT_GT(good.passed, 0u);
  EXPECT_EQ(good.failed, 0u);

  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pos = text.find("\"hash\"");
  ASSERT_NE(pos, std::string::npos);
  pos = text.find("0x", pos);
  text[pos + 2] = text[pos + 2] == '0' ? '1' : '0';
  fs::path bad = fs::temp_directory_path() / ("vyn-statetest-" + std::to_string(::getpid()) + ".json");
  std::ofstream(bad) << text;
  Summary s = runFile(bad);
  fs::remove(bad);
  EXPECT_EQ(s.failed, 1u);
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_NE(s.failures[0].find("state root"), std::string::npos) << s.failures[0];
}

}  // namespace
}  // namespace vyn::tools::statetest
