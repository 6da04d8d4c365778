// The tenant tree: its commands, texts, argument rules and options.
#include "src/cmd/tenant.hpp"

#include "src/cmd/eth_settings.hpp"
#include "src/cmd/tenant_export.hpp"

namespace vyn::cmd {

using util::settings::FlagSpec;
using util::settings::Type;

void AddTenantCommands(Tree& tree) {
  auto& tenant = tree.add(tree.root(), {"tenant", "tenant", "tenant specific commands", "", "", 0, 0, nullptr});
  addETHDefaultFlags(tree, tenant, "tenant");
  tree.flag(tenant, FlagSpec{"fabric-url", 0, Type::Text, "http://127.0.0.1:8008", "content network url"}, "tenant.fabric_url");
  tree.flag(tenant, FlagSpec{"max-workers", 0, Type::Int, 10, "max concurrent workers"}, "tenant.max_workers");
  tree.flag(tenant, FlagSpec{"from-block", 0, Type::Int64, -1, "reset starting block marker for tenant"}, "tenant.from_block");

  tree.add(tenant, {"export", "export [definition files, comma-separated]", "export tenant data based on definition file", "",
                    "vynhubcli tenant export usage.json,events.json --ethurl http://localhost:8545 --keyfile <KEYSTORE-FILE> "
                    "--passphrase <PASSPHRASE> --space ispcXXX",
                    1, 1, runExport});
}

}  // namespace vyn::cmd
