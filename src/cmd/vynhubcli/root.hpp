#pragma once
// The root of vynhubcli: the command tree with the admin tree (and the trees to come), the settings read
// before every command (configuration file, environment and flags in one registry), logging, and the two
// commands under the root: version and get-commit.
#include <string>
#include <vector>

#include "src/cmd/cli.hpp"
#include "src/errors/errors.hpp"

namespace vyn::cmd::vynhubcli {

// Runs the command the arguments name and answers the exit status: 0, or 1 after an error, which is
// written as "Error: <text>" as the last line on the error stream (after the usage for command-line errors)
// and logged.
int Execute(int argc, char** argv, Tool& tool);

errors::Result<void> runVersion(Tool& t, const std::vector<std::string>& args);
errors::Result<void> runGetCommit(Tool& t, const std::vector<std::string>& args);

}  // namespace vyn::cmd::vynhubcli
