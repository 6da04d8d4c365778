/*
 * Joins two character arrays defined by the build into one text, kept in a function-local static
 * so that concurrent first calls are safe and the returned reference stays valid.
 */
#include "src/version/version.hpp"

namespace vyn::version {

namespace data {
extern const char kCommit[];
extern const char kBuildTime[];
}  // namespace data

std::string_view Commit() { return data::kCommit; }
std::string_view BuildTime() { return data::kBuildTime; }

const std::string& Full() {
  static const std::string full = "main@" + std::string(Commit()) + " " + std::string(BuildTime());
  return full;
}

}  // namespace vyn::version
