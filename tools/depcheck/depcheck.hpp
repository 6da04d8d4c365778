#pragma once
// The one-way dependency rule, checked on the source tree. Every folder below eth/, src/, tests/ and tools/
// whose CMakeLists.txt calls vyn_module is a module; its files may include headers of the modules its DEPS
// names (its tests also those of TEST_DEPS), and its DEPS and TEST_DEPS name only modules it includes. The
// chain library (eth/) includes no system code (src/), tests or tools; system code includes no tests or
// tools. The modules and their DEPS form no cycle.
//
//   auto problems = depcheck::check(depcheck::scan(root));   // each: one line naming file, include and fix
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace depcheck {

struct Include {
  std::string file;    // repository-relative path of the including file
  int line = 0;
  std::string target;  // the quoted path, e.g. "eth/rlp/rlp.hpp"
  bool fromTest = false;  // the including file is a test or a header only tests include
};

struct Module {
  std::string dir;   // "eth/p2p/ethproto"
  std::string name;  // "eth_p2p_ethproto", "vyn_format_id" for src/format/id
  std::vector<std::string> deps, testDeps;  // as listed, external targets included
  std::vector<Include> includes;            // quoted includes of the folder's own files
};

struct Tree {
  std::map<std::string, Module> modules;  // by folder
};

// The target name of a module folder: "/" becomes "_", and "src_" becomes "vyn_".
std::string moduleName(const std::string& dir);

// Reads every module of the repository at root: its CMakeLists.txt and the #include lines of its files
// (*.cpp, *.hpp, *.h, *.c, *.inc directly in the folder).
Tree scan(const std::filesystem::path& root);

// Every breach of the rule, one line each, sorted.
std::vector<std::string> check(const Tree& tree);

}  // namespace depcheck
