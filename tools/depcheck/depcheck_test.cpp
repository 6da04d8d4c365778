/*
 * Tests the checker on small trees written to disk, then on the real repository. Each synthetic
 * test starts from one tree that has no problems, changes a file or two, and compares the complete
 * list of problems, so both a missing report and an extra one fail the test. The trees go through
 * the same scan and check as the tool, which covers the CMake parsing and line numbering along
 * with the rules.
 */
#include "tools/depcheck/depcheck.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace depcheck {
namespace {

namespace fs = std::filesystem;

// A small repository in a temporary folder.
class Repo {
 public:
  // The process id keeps test processes running at the same time apart, and the counter does so
  // for several trees within one process.
  Repo() : root_(fs::temp_directory_path() / ("vyn-depcheck-" + std::to_string(getpid()) + "-" + std::to_string(n_++))) {
    fs::create_directories(root_);
  }
  // Runs when the test's scope ends, also after a failed EXPECT, so no folder is left in the
  // temporary directory.
  ~Repo() { fs::remove_all(root_); }
  Repo& file(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    // Opening truncates, so writing to an existing path replaces that file; the breaches below
    // rely on this. The temporary stream is closed at the end of the statement, so the text is on
    // disk before scan reads it.
    std::ofstream(root_ / path) << text;
    return *this;
  }
  std::vector<std::string> problems() const { return check(scan(root_)); }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

// A sound little tree: eth/b uses eth/a, src/c uses both, and a test of src/c uses a test-only module and a
// test kit of tests/ (directly and through the folder's test fixture header).
Repo& sound(Repo& r) {
  // Besides the plain dependencies, the tree holds cases the checker must accept: external
  // targets, an include without a folder, a comment before the call, arguments over two lines,
  // words after TEST_ENV, and a CMakeLists.txt whose call is not vyn_module and so makes no
  // module.
  return r.file("eth/a/CMakeLists.txt", "vyn_module(DEPS OpenSSL::Crypto)\n")
      .file("eth/a/a.hpp", "#pragma once\n#include <vector>\n#include \"a_impl.hpp\"\n")
      .file("eth/b/CMakeLists.txt", "# b\nvyn_module(DEPS eth_a\n           Threads::Threads)\n")
      .file("eth/b/b.cpp", "#include \"eth/b/b.hpp\"\n#include \"eth/a/a.hpp\"\n")
      .file("src/c/CMakeLists.txt", "vyn_module(DEPS eth_a eth_b TEST_DEPS vyn_t tests_k TEST_ENV X=1)\n")
      .file("src/c/c.hpp", "#include \"eth/a/a.hpp\"\n#include \"eth/b/b.hpp\"\n")
      .file("src/c/c_test.cpp", "#include \"src/c/c.hpp\"\n#include \"src/t/t.hpp\"\n#include \"src/c/testing.hpp\"\n")
      .file("src/c/testing.hpp", "#include \"tests/k/k.hpp\"\n")
      .file("tests/k/CMakeLists.txt", "vyn_module()\n")
      .file("tests/k/k.hpp", "")
      .file("src/t/CMakeLists.txt", "vyn_module()\n")
      .file("src/t/t.hpp", "")
      .file("tests/x/CMakeLists.txt", "vyn_program(NAME x SOURCES main.cpp)\n");
}

TEST(DepCheck, SoundTreePasses) {
  Repo r;
  sound(r);
  EXPECT_EQ(r.problems(), std::vector<std::string>{});
  EXPECT_EQ(moduleName("src/format/id"), "vyn_format_id");
  EXPECT_EQ(moduleName("eth/p2p/ethproto"), "eth_p2p_ethproto");
}

// Each case gives one change to the tree and the one line it must produce. Line numbers count
// blank lines too: in the first case the include comes after an include and an empty line, hence
// ":3".
TEST(DepCheck, EachBreachNamesFileIncludeAndFix) {
  struct Case {
    const char* name;
    std::function<void(Repo&)> breach;
    std::string want;
  } cases[] = {
      {"include without DEPS entry",
       [](Repo& r) { r.file("eth/b/extra.cpp", "#include <string>\n\n#include \"eth/t/t.hpp\"\n").file("eth/t/CMakeLists.txt", "vyn_module()\n"); },
       "eth/b/extra.cpp:3 includes \"eth/t/t.hpp\": add eth_t to DEPS in eth/b/CMakeLists.txt"},
      {"test include without TEST_DEPS entry",
       [](Repo& r) { r.file("eth/a/a_test.cpp", "#include \"eth/b/b.hpp\"\n"); },
       "eth/a/a_test.cpp:1 includes \"eth/b/b.hpp\": add eth_b to TEST_DEPS (or DEPS) in eth/a/CMakeLists.txt"},
      {"a test-only module in DEPS",
       [](Repo& r) { r.file("src/c/CMakeLists.txt", "vyn_module(DEPS eth_a eth_b vyn_t TEST_DEPS tests_k)\n"); },
       "src/c/CMakeLists.txt lists vyn_t in DEPS, but no file of src/c outside its tests includes it: move it to TEST_DEPS"},
      {"a DEPS entry nothing includes",
       [](Repo& r) { r.file("eth/b/CMakeLists.txt", "vyn_module(DEPS eth_a vyn_t)\n"); },
       "eth/b/CMakeLists.txt lists vyn_t in DEPS, but no file of eth/b outside its tests includes it: remove it"},
      {"a TEST_DEPS entry no test includes",
       [](Repo& r) { r.file("eth/b/CMakeLists.txt", "vyn_module(DEPS eth_a TEST_DEPS vyn_t)\n"); },
       "eth/b/CMakeLists.txt lists vyn_t in TEST_DEPS, but no test of eth/b includes it: remove it"},
      {"the chain library including system code",
       [](Repo& r) { r.file("eth/a/a.cpp", "#include \"src/t/t.hpp\"\n"); },
       "eth/a/a.cpp:1 includes \"src/t/t.hpp\": the chain library (eth/) includes no system code, tests or tools"},
      {"system code including a test kit",
       [](Repo& r) { r.file("src/t/t.cpp", "#include \"tests/kit/kit.hpp\"\n"); },
       "src/t/t.cpp:1 includes \"tests/kit/kit.hpp\": system code (src/) includes no tests or tools"},
      {"a header of a folder that is no module",
       [](Repo& r) { r.file("eth/b/b.hpp", "#include \"eth/nowhere/x.hpp\"\n"); },
       "eth/b/b.hpp:1 includes \"eth/nowhere/x.hpp\": eth/nowhere is not a module (it has no vyn_module CMakeLists.txt)"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so one breach cannot show up in the next.
    Repo r;
    sound(r);
    c.breach(r);
    // The expected list has exactly one entry, so a breach must not draw a second complaint. A
    // test of eth/a including eth/b, for example, must not be reported as a cycle, although eth_b
    // lists eth_a in its DEPS.
    EXPECT_EQ(r.problems(), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(DepCheck, CyclesAreFound) {
  Repo r;
  sound(r);
  // a -> b -> a, each include declared.
  r.file("eth/a/CMakeLists.txt", "vyn_module(DEPS eth_b)\n").file("eth/a/a.cpp", "#include \"eth/b/b.hpp\"\n");
  // Both includes are declared, so the cycle is the only problem. The walk starts at eth_a, the
  // first name in order, and src/c, which depends on both modules, does not make the cycle appear
  // again.
  EXPECT_EQ(r.problems(),
            std::vector<std::string>{"module cycle: eth_a -> eth_b -> eth_a (break it in the DEPS of these modules)"});
}

// The repository itself keeps the rule.
TEST(DepCheck, SourceTreeKeepsTheRule) {
  // VYN_SOURCE_DIR has to come from the build as a string literal with the repository's path.
  const fs::path root = VYN_SOURCE_DIR;
  Tree t = scan(root);
  // A wrong root would give an empty tree, in which check finds nothing; requiring two known
  // modules keeps that from passing.
  ASSERT_TRUE(t.modules.contains("eth/common") && t.modules.contains("src/errors")) << "no modules found in " << root;
  auto problems = check(t);
  // All breaches are joined into the failure message, so one run shows everything there is to fix.
  std::string all;
  for (const auto& p : problems) all += "  " + p + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " breaches of the dependency rule:\n" << all;
}

}  // namespace
}  // namespace depcheck
