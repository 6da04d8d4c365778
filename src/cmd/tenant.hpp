#pragma once
// The tenant tree of the administrators' tool: prepares a tenant's usage library and the day's usage
// partition (ensure-part), prints what the chain and the daemon know of a tenant (info), deploys tenant
// contracts (deploy), changes their group lists and helper contracts or removes them (modify), and exports
// the tenant's data (export). Results are written to standard error, one line each.
#include <string>
#include <vector>

#include "src/cmd/cli.hpp"

namespace vyn::cmd {

void AddTenantCommands(Tree& tree);

// Registers the export command under the tenant group (its own flags included). The tree's persistent flags
// fabric-url, max-workers and from-block, which only the export reads, are registered by AddTenantCommands.
void addTenantExportCommand(Tree& tree, Command& tenant);

using TenantArgs = std::vector<std::string>;

errors::Result<void> runEnsurePartition(Tool& t, const TenantArgs& args);
errors::Result<void> runInfo(Tool& t, const TenantArgs& args);
errors::Result<void> runDeploy(Tool& t, const TenantArgs& args);
errors::Result<void> runModify(Tool& t, const TenantArgs& args);

// The address of the TST token that modify tst-mint mints on (key tenant.tst_address).
inline constexpr const char* kDefaultTstAddress = "0xEDA0813B6087443dB2A5bc9F63f9E01F31943e71";

}  // namespace vyn::cmd
