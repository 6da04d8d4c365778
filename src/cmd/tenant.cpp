// The tenant tree: its commands, texts, argument rules and flags.
#include "src/cmd/tenant.hpp"

#include "src/cmd/eth_settings.hpp"

namespace vyn::cmd {

using util::settings::FlagSpec;
using util::settings::Type;

// Builds the tenant branch of the command tree: a group node with no handler of its own and, below
// it, a node for each command with its texts, its least and greatest argument counts and its
// handler. The handlers index their arguments relying on these counts, so a count lowered here
// needs a matching check there. Flags are bound to settings keys, and the handlers look values up
// by key, not by flag name, so a key changed here must change there too.
void AddTenantCommands(Tree& tree) {
  const std::string conn = " --ethurl http://127.0.0.1:8545 --space ispcXXX";
  const std::string key = " --keyfile <KEYSTORE-FILE> --passphrase <PASSPHRASE>";
  auto& tenant = tree.add(tree.root(), {"tenant", "tenant", "tenant specific commands", "", "", 0, 0, nullptr});
  addETHDefaultFlags(tree, tenant, "tenant");
  tree.flag(tenant, FlagSpec{"fabric-url", 0, Type::Text, "http://localhost:8008", "content network url"}, "tenant.fabric_url");
  tree.flag(tenant, FlagSpec{"max-workers", 0, Type::Int, 10, "max concurrent workers"}, "tenant.max_workers");
  tree.flag(tenant, FlagSpec{"from-block", 0, Type::Int64, -1, "reset starting block marker for tenant"},
            "tenant.from_block");
  tree.flag(tenant, FlagSpec{"fabric-timeout", 0, Type::Int, 120,
                             "seconds a content node may leave a request unanswered before the export gives up"},
            "tenant.fabric_timeout");

  // Children in name order, as the help lists them.
  tree.add(tenant, {"deploy", "deploy <tenant name> <tenant admin address> [tenant group address]",
                    "deploy a tenant contract and optionally attach to existing tenant elements", "",
                    "vynhubcli tenant deploy <tenant name> <tenant admin address> [tenant group address]" + conn + key,
                    2, 3, runDeploy});
  auto& ensure = tree.add(
      tenant, {"ensure-part", "ensure-part <tenant ID> <ALL or node address or ID> <NOW, TOMORROW or partition time in milliseconds>",
               "ensure tenant library and day partition exists and is accessible", "",
               "vynhubcli tenant ensure-part <tenant ID> <ALL or node address or ID> <NOW, TOMORROW or partition time in milliseconds>" +
                   conn + key,
               3, 3, runEnsurePartition});
  // This key is spelled with a hyphen, unlike its neighbours with underscores; runEnsurePartition
  // reads exactly this spelling. The empty default means the daemon is asked for the library
  // instead.
  tree.flag(ensure, FlagSpec{"usage-lib", 0, Type::Text, "", "vyn lib ID of the tenant usage library"}, "tenant.usage-lib");

  // The export command lives with the export engine; it is mounted here.
  addTenantExportCommand(tree, tenant);

  // The example shows no key options because runInfo only reads and signs nothing.
  tree.add(tenant, {"info", "info <tenant ID or address>", "get information about a specific tenant", "",
                    "vynhubcli tenant info <tenant ID or address>" + conn, 1, 1, runInfo});
  // Only the address and the operation are required here. What follows differs by operation, so
  // runModify checks those counts itself.
  auto& modify = tree.add(
      tenant, {"modify", "modify <tenant address> <operation> [operation parameters]",
               "modify a tenant contract, adding or removing contract data elements",
               "Operations: kill | tst-mint <tst amount> <to addr> | tst-deploy <supply cap> <tst name> <tst symbol> |\n"
               "add-group <groups id> <group addr> | add-consumer | remove-groups <groups id> | deploy-mint-helper",
               "vynhubcli tenant modify <tenant address> <operation> [operation parameters]" + conn + key, 2, 64, runModify});
  tree.flag(modify, FlagSpec{"tst-address", 0, Type::Text, kDefaultTstAddress, "address of the TST (vyn token) contract"},
            "tenant.tst_address");
}

}  // namespace vyn::cmd
