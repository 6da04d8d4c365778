#pragma once
// The daemon's "config" commands: the node id of the node key, the enc-block of genesis parameters, and the
// genesis of an enc-block. Each writes its result to standard output.
#include <ostream>
#include <string>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/util/settings/settings.hpp"

namespace vyn::cmd {

// config enode: the 128 hex digits of the public key in <datadir>/vynhubd/nodekey.
errors::Result<void> runGetEnode(const util::settings::Registry& reg, const std::vector<std::string>& args, std::ostream& out);
// config enc_block [dev]: enc_block as given, else the enc-block built from the genesis settings and keystore.
errors::Result<void> runGetEncBlock(const util::settings::Registry& reg, const std::vector<std::string>& args, std::ostream& out);
// config genesis: the genesis JSON of enc_block, indented with tabs.
errors::Result<void> runGetGenesis(const util::settings::Registry& reg, const std::vector<std::string>& args, std::ostream& out);

// The mode argument: none, or "dev"; another fails with "only '<what> dev' is supported right now".
errors::Result<bool> modeDev(const std::vector<std::string>& args, const std::string& what);

}  // namespace vyn::cmd
