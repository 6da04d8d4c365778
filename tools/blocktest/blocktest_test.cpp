/*
 * Runs the block test runner over the conformance fixtures, then checks that the runner itself can
 * fail. The second test first shows that an unaltered fixture passes, then changes one expectation
 * at a time and looks for the matching reason in the reported failure. Both tests skip when the
 * fixtures are absent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "eth/common/test_fixtures.hpp"
#include "tools/blocktest/runner.hpp"

namespace vyn::tools::blocktest {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> suite() {
  auto dir = eth::testing::ethtestsDir();
  if (!dir || !fs::is_directory(*dir / "BlockchainTests")) return std::nullopt;
  return *dir / "BlockchainTests";
}

// Every blockchain test of the conformance suite: refused blocks, head and post-state.
TEST(BlockTests, BlockchainTestsPass) {
  auto dir = suite();
  if (!dir) GTEST_SKIP() << "no conformance fixtures (BlockchainTests)";
  Summary s = runPaths({*dir});
  // Skipped tests are only printed; they do not fail the run.
  for (const auto& [what, why] : s.skipped) std::printf("skipped %s: %s\n", what.c_str(), why.c_str());
  for (const auto& f : s.failures) ADD_FAILURE() << f;
  std::printf("%zu passed, %zu failed\n", s.passed, s.failed);
  EXPECT_EQ(s.failed, 0u);
  // Without this, a directory in which no test ran would count as success, since zero tests also
  // means zero failures.
  EXPECT_GT(s.passed, 0u);
}

// The runner notices wrong expectations: each altered copy of a passing test fails with the named reason.
TEST(BlockTests, RunnerReportsMismatches) {
  auto dir = suite();
  if (!dir) GTEST_SKIP() << "no conformance fixtures (BlockchainTests)";
  const fs::path file = *dir / "InvalidBlocks" / "bcUncleTest" / "oneUncleGeneration7.json";
  ASSERT_TRUE(fs::exists(file)) << file;
  const nlohmann::json original = eth::testing::loadJson(file);
  // A single entry makes begin().key() the test's name and lets the counts below be exact.
  ASSERT_EQ(original.size(), 1u);
  const std::string name = original.begin().key();
  Summary good = runFile(file);
  ASSERT_EQ(good.passed, 1u);

  // Keys into the fixture's postState. They must match its spelling: operator[] would add an
  // absent key and erase would ignore it, so a case would no longer alter what it names.
  const std::string miner = "0x8888f1f195afa192cfee860698584c030f4c9db1";
  const std::string sender = "0xa94f5374fce5edbc8e2a8697c15331677e6ebf0b";
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> alter;
    // Part of the expected failure text, not the whole of it. Block numbers in it count from one:
    // altering blocks[0] is reported as block 1.
    const char* message;
  } cases[] = {
      {"head", [](auto& t) { t["lastblockhash"] = "0x" + std::string(64, '1'); }, "last block"},
      {"balance", [&](auto& t) { t["postState"][miner]["balance"] = "0x01"; }, "balance"},
      {"nonce", [&](auto& t) { t["postState"][sender]["nonce"] = "0x01"; }, "nonce"},
      {"storage", [&](auto& t) { t["postState"][sender]["storage"]["0x01"] = "0x01"; }, "storage"},
      {"missing account", [](auto& t) { t["postState"]["0x" + std::string(40, '7')] = t["postState"].begin().value(); }, "missing"},
      {"account beyond", [&](auto& t) { t["postState"].erase(miner); }, "state root"},
      {"valid block said invalid", [](auto& t) { t["blocks"][0]["expectException"] = "InvalidStateRoot"; }, "block 1 imported"},
      {"invalid block said valid", [](auto& t) { t["blocks"].back().erase("expectException"); }, "block 9 refused"},
      {"genesis", [](auto& t) { t["genesisBlockHeader"]["hash"] = "0x" + std::string(64, '2'); }, "genesis hash"},
  };
  eth::testing::TempDir tmp("blocktest");
  for (const auto& c : cases) {
    // A fresh copy each round keeps alterations from adding up, so a failure belongs to one case.
    nlohmann::json doc = original;
    c.alter(doc[name]);
    const fs::path bad = tmp.path() / "altered.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // runFile reads it. Each round overwrites the same file.
    std::ofstream(bad) << doc.dump();
    Summary s = runFile(bad);
    EXPECT_EQ(s.passed, 0u) << c.name;
    // Has to stop the test on a mismatch, because failures[0] is read next.
    ASSERT_EQ(s.failures.size(), 1u) << c.name;
    EXPECT_NE(s.failures[0].find(c.message), std::string::npos) << c.name << ": " << s.failures[0];
  }
}

}  // namespace
}  // namespace vyn::tools::blocktest
