#pragma once
// For test programs: where the conformance fixtures live, and loading their JSON. The environment variable
// VYN_ETHTESTS wins over the folder the build was configured with.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace eth::testing {

inline std::optional<std::filesystem::path> ethtestsDir() {
  std::string dir;
  if (const char* e = std::getenv("VYN_ETHTESTS"); e && *e) dir = e;
#ifdef VYN_ETHTESTS_DIR
  if (dir.empty()) dir = VYN_ETHTESTS_DIR;
#endif
  if (dir.empty() || !std::filesystem::is_directory(dir)) return std::nullopt;
  return std::filesystem::path(dir);
}

inline nlohmann::json loadJson(const std::filesystem::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

// Every *.json below dir, sorted, so runs are reproducible.
inline std::vector<std::filesystem::path> jsonFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace eth::testing

// Skips the current test when the fixtures are absent.
#define VYN_REQUIRE_ETHTESTS(var)                                                         \
  auto var##_opt = ::eth::testing::ethtestsDir();                                         \
  if (!var##_opt) GTEST_SKIP() << "conformance fixtures not found (set VYN_ETHTESTS)"; \
  const std::filesystem::path var = *var##_opt
