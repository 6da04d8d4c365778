#pragma once
// Command-line flags of a command parser, declared from a table and read back as settings (settings.hpp).
// The parser is kept out of this header: only the command that parses includes it.
#include <memory>
#include <string>

#include "src/util/settings/settings.hpp"

namespace CLI {
class App;
}

namespace vyn::util::settings {

struct FlagSpec {
  std::string name;     // long name: --name
  char shorthand = 0;   // -x, 0 when none
  Type type = Type::Text;
  Json def;             // default (string, bool, integer, or list of strings)
  std::string help;
};

// Declares the flag on a command and returns its record, filled while the command line is parsed. Booleans
// take no value (--flag) or an attached one (--flag=false); lists take comma-separated items and may repeat;
// numbers and durations are checked while parsing.
std::shared_ptr<Flag> addFlag(CLI::App& cmd, FlagSpec spec);

// The text of a value check for a flag of that type: empty when acceptable.
std::string checkFlagValue(Type type, const std::string& text);

}  // namespace vyn::util::settings
