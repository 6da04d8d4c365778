/*
 * Turns settings of the daemon into one printed value per command: a node id, an enc-block or a
 * genesis. Each run function checks its inputs in turn, hands back the first failure as an error,
 * and writes to the stream only as its last step before success, so a failed command leaves no
 * partial result there.
 */
#include "src/cmd/config_commands.hpp"

#include <filesystem>

#include "eth/common/hex.hpp"
#include "eth/crypto/node_key.hpp"
#include "src/server/genesis.hpp"

namespace vyn::cmd {

namespace fs = std::filesystem;

// The answer tells whether dev mode was asked for: no argument gives false, "dev" gives true. Only
// the first argument is looked at.
errors::Result<bool> modeDev(const std::vector<std::string>& args, const std::string& what) {
  if (args.empty()) return false;
  if (args[0] != "dev") return std::unexpected(errors::Str("only '" + what + " dev' is supported right now"));
  return true;
}

errors::Result<void> runGetEnode(const util::settings::Registry& reg, const std::vector<std::string>&, std::ostream& out) {
  eth::node::Config nc;
  if (auto ok = server::CheckDataDirParam(reg.getString("node.datadir"), nc); !ok) return ok;
  fs::path inst = fs::path(nc.dataDir) / "vynhubd";
  std::error_code ec;
  (void)fs::status(inst, ec);
  if (ec) return std::unexpected(errors::Str("stat " + inst.string() + ": " + ec.message()));
  auto key = eth::readNodeKeyFile(inst / "nodekey");
  if (!key) return std::unexpected(errors::Str(key.error().message));
  auto pub = key->publicKey();
  // The first byte of the public key marks its encoding and is not part of the id, so 65 bytes
  // become 64, or 128 hex digits.
  out << eth::toHex(eth::BytesView(pub).subspan(1)) << "\n";
  return {};
}

errors::Result<void> runGetEncBlock(const util::settings::Registry& reg, const std::vector<std::string>& args, std::ostream& out) {
  std::string enc = reg.getString("enc_block");
  // Checked before enc_block is used, so a wrong mode word fails even when the setting already
  // holds the answer.
  auto dev = modeDev(args, "enc_block");
  if (!dev) return std::unexpected(dev.error());
  if (!enc.empty()) {
    out << enc << "\n";
    return {};
  }
  auto gc = server::SetGenesisConfig(reg, *dev);
  if (!gc) return std::unexpected(gc.error());
  auto nc = server::SetDefaultNodeConfig(reg.getString("node.datadir"));
  if (!nc) return std::unexpected(nc.error());
  auto eb = server::CreateEncBlock(*gc, *nc);
  if (!eb) return std::unexpected(eb.error());
  out << eb->text << "\n";
  return {};
}

errors::Result<void> runGetGenesis(const util::settings::Registry& reg, const std::vector<std::string>&, std::ostream& out) {
  std::string enc = reg.getString("enc_block");
  if (enc.empty()) return std::unexpected(errors::Str("enc_block is NOT provided"));
  auto g = server::GetGenesis(enc);
  if (!g) return std::unexpected(g.error());
  out << g->toJson().dump(1, '\t') << "\n";
  return {};
}

}  // namespace vyn::cmd
