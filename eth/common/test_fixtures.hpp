#pragma once
// For test programs: where the conformance fixtures live, loading their JSON, and temporary folders. The environment variable
// VYN_ETHTESTS wins over the folder the build was configured with.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>
#include <algorithm>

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

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    path_ = std::filesystem::temp_directory_path() / ("vyn-" + tag + "-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace eth::testing

// Skips the current test when the fixtures are absent.
#define VYN_REQUIRE_ETHTESTS(var)                                                         \
  auto var##_opt = ::eth::testing::ethtestsDir();                                         \
  if (!var##_opt) GTEST_SKIP() << "conformance fixtures not found (set VYN_ETHTESTS)"; \
  const std::filesystem::path var = *var##_opt
