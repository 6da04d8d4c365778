#pragma once
// User-agent parsing with the uap-core rule set (Debian package uap-core): the YAML file of
// user_agent_parsers, os_parsers and device_parsers, each a list of regular expressions with optional
// replacements ("$1".."$9" name capture groups). The first matching rule of each list wins. Expressions
// run on RE2, whose matching time is linear in the input, so hostile user-agent texts cannot stall a run.
// Results are kept in an LRU cache, since the user agents of a usage log repeat.
#include <memory>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::analytics::useragent {

inline constexpr std::string_view kDefaultRegexes = "/usr/share/uap-core/regexes.yaml";

struct Agent {
  std::string family = "Other";
  std::string major, minor, patch;
};
struct OS {
  std::string family = "Other";
  std::string major, minor, patch, patchMinor;
};
struct Device {
  std::string family = "Other";
  std::string brand, model;
};
struct Client {
  Agent agent;
  OS os;
  Device device;
};

class Parser {
 public:
  // Loads a regexes file; fails (Invalid) when it does not read or an expression does not compile.
  static errors::Result<std::shared_ptr<const Parser>> Load(const std::string& path = std::string(kDefaultRegexes));
  static errors::Result<std::shared_ptr<const Parser>> FromYaml(std::string_view yaml);
  // The rules of kDefaultRegexes, loaded once per process (compiling them takes a fraction of a second);
  // a failed load is returned to every caller.
  static errors::Result<std::shared_ptr<const Parser>> Shared();
  ~Parser();

  Client Parse(std::string_view userAgent) const;

  struct Rules;

 private:
  Parser();
  std::unique_ptr<Rules> rules_;
};

}  // namespace vyn::analytics::useragent
