// The tenant tree: its commands, texts, argument rules and flags.
#include "src/cmd/tenant.hpp"

#include "src/cmd/eth_settings.hpp"

namespace vyn::cmd {

using util::settings::FlagSpec;
using util::settings::Type;

void AddTenantCommands(Tree& tree) {
  auto& tenant = tree.add(tree.root(), {"tenant", "tenant", "tenant specific commands", "", "", 0, 0, nullptr});
  addETHDefaultFlags(tree, tenant, "tenant");
  tree.flag(tenant, FlagSpec{"fabric-url", 0, Type::Text, "http://localhost:8008", "content network url"}, "tenant.fabric_url");
  tree.flag(tenant, FlagSpec{"max-workers", 0, Type::Int, 10, "max concurrent workers"}, "tenant.max_workers");
  tree.flag(tenant, FlagSpec{"from-block", 0, Type::Int64, -1, "reset starting block marker for tenant"},
            "tenant.from_block");

  // The export command lives with the export engine; it is mounted here.
  addTenantExportCommand(tree, tenant);
}

}  // namespace vyn::cmd
