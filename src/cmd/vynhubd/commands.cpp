// The run operations of init, genesis-read, genesis-update, attach, wallet create and version.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "eth/accounts/keystore.hpp"
#include "eth/api/marshal.hpp"
#include "eth/common/hex.hpp"
#include "eth/crypto/node_key.hpp"
#include "src/cmd/config_commands.hpp"
#include "src/cmd/vynhubd/daemon.hpp"
#include "src/cmd/vynhubd/wallet.hpp"
#include "src/log/log.hpp"
#include "src/server/console.hpp"
#include "src/server/dev.hpp"
#include "src/server/genesis.hpp"
#include "src/version/version.hpp"

namespace vyn::cmd::vynhubd {

namespace fs = std::filesystem;

// Takes the genesis either from an encoded block or from the separate genesis settings and passes
// it to InitNode with the node configuration of the data folder. The mode and both reset settings
// are read first, so a value that cannot be parsed returns before InitNode is called.
errors::Result<void> runInit(Context& c, const std::vector<std::string>& args) {
  auto dev = modeDev(args, "init");
  if (!dev) return std::unexpected(dev.error());
  auto reset = c.reg.getBool("node.reset");
  if (!reset) return std::unexpected(errors::Str(reset.error()));
  auto force = c.reg.getBool("node.reset_force");
  if (!force) return std::unexpected(errors::Str(force.error()));
  std::string encBlock = c.reg.getString("enc_block");
  server::GenesisConfig gc;
  // An encoded block wins: when enc_block is not empty, only EncBlock is filled and
  // SetGenesisConfig is not called, so the separate genesis settings and the dev mode have no
  // effect on gc.
  if (!encBlock.empty()) {
    gc.EncBlock = encBlock;
  } else {
    auto g = server::SetGenesisConfig(c.reg, *dev);
    if (!g) return std::unexpected(g.error());
    gc = *g;
  }
  auto nc = server::SetDefaultNodeConfig(c.reg.getString("node.datadir"));
  if (!nc) return std::unexpected(nc.error());
  return server::InitNode(gc, *nc, *reset, *force);
}

// Prints the stored genesis block to standard output as a heading line followed by indented JSON.
// The ordered JSON type keeps config, hash and header in the order in which they are added.
errors::Result<void> runReadGenesisBlock(Context& c, const std::vector<std::string>&) {
  auto nc = server::SetDefaultNodeConfig(c.reg.getString("node.datadir"));
  if (!nc) return std::unexpected(nc.error());
  // Reading only: a data folder that was never initialised is left as it is (no lock file, no node key).
  std::error_code ec;
  if (!fs::exists(nc->instanceDir() / "chaindata", ec))
    return std::unexpected(errors::E("ReadGenesisBlockDB", errors::K::NotExist, "reason",
                                     "no chain database: initialise the data folder with 'vynhubd init' first",
                                     "db_path", (nc->instanceDir() / "chaindata").string()));
  // Has to be set before Node::create is given the configuration.
  nc->persistNodeKey = false;
  auto node = eth::node::Node::create(*nc);
  if (!node) return std::unexpected(errors::Str(node.error().message));
  // The lambda gathers the early returns in one place, so the node is closed after a failure as
  // well as after success. The database handle is local to it and is therefore gone before the
  // close.
  auto result = [&]() -> errors::Result<void> {
    auto db = (*node)->openDatabase("chaindata", 0, 0);
    if (!db) return std::unexpected(errors::Str(db.error().message));
    auto g = server::ReadGenesisBlockDB(**db);
    if (!g) return std::unexpected(g.error());
    nlohmann::ordered_json out;
    out["config"] = g->config.toJson();
    out["hash"] = g->hash.hex();
    out["header"] = eth::api::headerJson(g->header);
    std::cout << "genesis block\n" << out.dump(1) << "\n";
    return {};
  }();
  (void)(*node)->close();
  return result;
}

errors::Result<void> runUpdateGenesis(Context& c, const std::vector<std::string>& args) {
  static const auto fail = errors::Template("runUpdateGenesis", errors::K::Invalid);
  std::string dataDir = c.reg.getString("node.datadir");
  std::string path = args.empty() ? "" : args[0];
  // Catches a missing argument and also an argument that is an empty string, which the parser
  // counts as given.
  if (path.empty()) return std::unexpected(fail("reason", "must supply path to genesis JSON file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fail("reason", "Failed to read genesis file", errors::Str("open " + path + ": " + std::strerror(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  auto g = eth::core::Genesis::parse(ss.str());
  if (!g) return std::unexpected(fail("reason", "invalid genesis file", errors::Str(g.error().message)));
  auto nc = server::SetDefaultNodeConfig(dataDir);
  if (!nc) return std::unexpected(nc.error());
  return server::InitNodeWithGenesis(*g, *nc);
}

errors::Result<void> runAttachConsole(Context& c, const std::vector<std::string>& args) {
  std::string endpoint = args.empty() || args[0].empty() ? "http://localhost:8545" : args[0];
  std::string dataDir = c.reg.getString("node.datadir");
  std::string exec = c.reg.getString("node.exec");
  std::error_code ec;
  if (!dataDir.empty() && !fs::exists(dataDir, ec))
    return std::unexpected(errors::Str("'datadir' path does not exist: " + dataDir));
  if (dataDir.empty()) dataDir = server::DefaultDataDir();
  auto client = eth::rpc::dial(endpoint);
  if (!client) return std::unexpected(errors::Str(client.error().message));
  // Some transports connect only at the first call: ask the node for its modules first, so that a console
  // or a statement never runs against nothing.
  if (endpoint != "stdio") {
    if (auto probe = (*client)->call("rpc_modules", {}); !probe) {
      (*client)->close();
      return std::unexpected(errors::Str("cannot reach a node at " + endpoint + ": " + probe.error().message));
    }
  }
  // The result is kept in a variable so that the client is closed before returning, whether or not
  // the console succeeded.
  auto ok = server::StartConsole(*client, dataDir, exec);
  (*client)->close();
  return ok;
}

// Execute reads the configuration before it calls this, so a configuration file that cannot be
// read ends the command before the version is printed.
errors::Result<void> runVersion(Context&, const std::vector<std::string>&) {
  std::cout << version::Full() << "\n";
  return {};
}

// Collects the wallet settings, fills the gaps from defaults, prepares the keystore folder and
// then creates the accounts. The folder must be new or empty, so existing key files are never
// mixed with the new ones.
errors::Result<void> runWalletCreate(Context& c, const std::vector<std::string>& args) {
  WalletSettings w;
  w.kmsAccount = c.reg.getString("node.kms_account");
  w.kmsPassphrase = c.reg.getString("node.kms_passphrase");
  auto dev = modeDev(args, "wallet create");
  if (!dev) return std::unexpected(dev.error());
  if (*dev && w.kmsAccount.empty()) w.kmsAccount = "1";
  w.mnemonic = c.reg.getString("hdwallet.mnemonic");
  w.passphrase = c.reg.getString("hdwallet.passphrase");
  w.nodePassphrase = c.reg.getString("node.node_passphrase");
  w.nodeAccount = c.reg.getString("node.node_account");
  auto nodekey = c.reg.getBool("node.nodekey");
  if (!nodekey) return std::unexpected(errors::Str(nodekey.error()));
  w.nodeKey = *nodekey;
  auto count = util::settings::parseUint64(c.reg.getString("hdwallet.accounts"));
  if (!count) return std::unexpected(errors::Str(count.error()));
  w.accounts = *count;
  // Both branches let the general passphrase stand in for a missing node or KMS passphrase. Dev
  // mode must fill the general one first, because the other two copy it: with only a node
  // passphrase x given, the general and KMS passphrases become kPassword and the node keeps x.
  if (!*dev) {
    if (w.kmsPassphrase.empty()) w.kmsPassphrase = w.passphrase;
    if (w.nodePassphrase.empty()) w.nodePassphrase = w.passphrase;
  } else {
    if (w.passphrase.empty()) w.passphrase = server::dev::kPassword;
    if (w.kmsPassphrase.empty()) w.kmsPassphrase = w.passphrase;
    if (w.nodePassphrase.empty()) w.nodePassphrase = w.passphrase;
    if (w.mnemonic.empty()) w.mnemonic = server::dev::kMnemonic;
  }
  auto& lg = log::Default();
  // Runs after the fallbacks, so it judges the values that will really be used.
  warnEmptyPassphrases(w.passphrase, w.nodePassphrase, w.kmsPassphrase);

  eth::node::Config nc;
  if (auto ok = server::CheckDataDirParam(c.reg.getString("node.datadir"), nc); !ok) return ok;
  w.keydir = fs::path(nc.dataDir) / "keystore";
  w.scryptN = *dev ? server::dev::kScryptN : eth::node::kStandardScryptN;
  w.scryptP = eth::node::kStandardScryptP;
  lg.Info("keystore", "dir", w.keydir.string());
  std::error_code ec;
  // The overloads with an error code do not throw. If exists fails it returns false, and the
  // creation attempt then reports the cause; if is_empty fails it also returns false, so a folder
  // that cannot be read is refused like a full one.
  if (!fs::exists(w.keydir, ec)) {
    fs::create_directories(w.keydir, ec);
    // Key folders hold the node's secrets: owner only.
    if (!ec) fs::permissions(w.keydir, fs::perms::owner_all, ec);
    if (ec) return std::unexpected(errors::Str("mkdir " + w.keydir.string() + ": " + ec.message()));
  } else if (!fs::is_empty(w.keydir, ec)) {
    lg.Warn("target keystore directory is not empty", "keydir", w.keydir.string());
    return std::unexpected(errors::Str("cannot create mnemonic wallet in non-empty keystore directory: '" + w.keydir.string() + "'"));
  }
  auto ks = CreateWalletAccounts(w);
  if (!ks) return std::unexpected(ks.error());
  lg.Info("Available accounts");
  auto accounts = (*ks)->Accounts();
  for (size_t i = 0; i < accounts.size(); ++i)
    lg.Info("account[" + std::to_string(i) + "]", "TargetAddr", eth::toHex0x(accounts[i].address.view()));
  return {};
}

}  // namespace vyn::cmd::vynhubd
