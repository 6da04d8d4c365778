#pragma once
// The tenant tree of the administrators' tool: commands on one tenant of a content space. Its options
// apply to every subcommand: the connection settings under "tenant" (tenant.ethurl, tenant.space and the
// key settings), fabric-url (tenant.fabric_url), max-workers (tenant.max_workers) and from-block
// (tenant.from_block).
#include "src/cmd/cli.hpp"

namespace vyn::cmd {

// Hangs the tenant group with its subcommands under the root.
void AddTenantCommands(Tree& tree);

// Registers the export command under the tenant group (its own flags included). The tree's persistent flags
// fabric-url, max-workers and from-block, which only the export reads, are registered by AddTenantCommands.
void addTenantExportCommand(Tree& tree, Command& tenant);

}  // namespace vyn::cmd
