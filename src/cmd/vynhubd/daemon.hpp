#pragma once
// The command tree of vynhubd: init, genesis-read, genesis-update, start, attach, wallet create, version and
// config (enode, enc_block, genesis), with their flags bound to settings keys, the configuration file and the
// logging set-up that run before every command.
#include <memory>
#include <string>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/server/node_service.hpp"
#include "src/util/settings/settings.hpp"

namespace vyn::cmd::vynhubd {

// Everything one invocation shares: the settings and the node service to host (none until it is built).
struct Context {
  util::settings::Registry reg;
  server::NodeServiceFactory nodeService;
};

// Runs the command named by the arguments; returns the process exit status (0, or 1 after an error, which
// is printed as "Error: <text>" with the command's usage and logged).
int Execute(int argc, char** argv, Context& ctx);

// Interrupt and termination signals are taken from the first moment of the process (a pre-initialization
// function of the program, before the shared libraries' initializers and before any thread starts): a handler,
// set whatever disposition was inherited, that tells the start's watcher, so that one that comes at any moment
// of a start is never lost. Execute gives every other command the dispositions the process was started with,
// and with them a signal that came meanwhile.
void holdStopSignals();
void releaseStopSignals();

// Run operations.
errors::Result<void> runInit(Context& c, const std::vector<std::string>& args);
errors::Result<void> runReadGenesisBlock(Context& c, const std::vector<std::string>& args);
errors::Result<void> runUpdateGenesis(Context& c, const std::vector<std::string>& args);
errors::Result<void> runStart(Context& c, const std::vector<std::string>& args);
errors::Result<void> runAttachConsole(Context& c, const std::vector<std::string>& args);
errors::Result<void> runWalletCreate(Context& c, const std::vector<std::string>& args);
errors::Result<void> runVersion(Context& c, const std::vector<std::string>& args);

// The text of an error as a person reads it (without the call stack).
std::string errorText(const errors::Err& e);

}  // namespace vyn::cmd::vynhubd
