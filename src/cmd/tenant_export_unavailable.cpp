// The tenant export command's place in the tree, until the export engine is part of this build.
#include "src/cmd/tenant.hpp"

namespace vyn::cmd {

void addTenantExportCommand(Tree& tree, Command& tenant) {
  tree.add(tenant, {"export", "export [definition files, comma-separated]", "export tenant data based on definition file",
                    "", "vynhubcli tenant export [definition files, comma-separated] --ethurl http://127.0.0.1:8545 --space ispcXXX --keyfile <KEYSTORE-FILE> --passphrase <PASSPHRASE>",
                    1, 1, [](Tool&, const std::vector<std::string>&) -> errors::Result<void> {
                      return std::unexpected(errors::Str("tenant export is not available in this build of vynhubcli"));
                    }});
}

}  // namespace vyn::cmd
