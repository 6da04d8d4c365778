#pragma once
// Test support for both programs' help: which flags a help text lists as the command's own and which under the
// heading of the flags it takes from the commands above it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace vyn::cmd::testing {

// Each of own listed before the "Global Options" heading and not after it, each of inherited after it; the
// heading only when something is inherited, and no help flag under it.
inline void ExpectFlagsListed(const std::string& help, const std::vector<std::string>& own,
                              const std::vector<std::string>& inherited) {
  const size_t heading = help.find("\nGlobal Options:\n");
  EXPECT_EQ(heading == std::string::npos, inherited.empty()) << help;
  const std::string ownPart = help.substr(0, heading);
  const std::string inheritedPart = heading == std::string::npos ? "" : help.substr(heading);
  auto listed = [](const std::string& text, const std::string& flag) {
    return std::regex_search(text, std::regex("\n +(-\\w,)?" + flag + "\\b"));
  };
  for (const auto& f : own) {
    EXPECT_TRUE(listed(ownPart, f)) << f << "\n" << help;
    EXPECT_FALSE(listed(inheritedPart, f)) << f << " listed twice\n" << help;
  }
  for (const auto& f : inherited) EXPECT_TRUE(listed(inheritedPart, f)) << f << "\n" << help;
  EXPECT_FALSE(listed(inheritedPart, "--help")) << help;
}

}  // namespace vyn::cmd::testing
