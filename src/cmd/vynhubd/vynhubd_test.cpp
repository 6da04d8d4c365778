// The vynhubd program as its users run it: commands, settings from flags, environment and files, and a
// development node that seals and stops on an interrupt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "eth/accounts/keystore.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/core/genesis.hpp"
#include "eth/rpc/client.hpp"
#include "eth/types/transaction.hpp"
#include "src/cmd/help_testing.hpp"
#include "src/server/api/apis.hpp"
#include "src/server/console.hpp"
#include "src/server/dev.hpp"
#include "src/cmd/vynhubd/testing.hpp"
#include "tests/fakes/alert_receiver.hpp"
#include "tests/fakes/http_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vyn::cmd::vynhubd::testing;


TEST(Vynhubd, VersionIsOneLine) {
  Sandbox sb;
  auto r = sb.run({"version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^main@[0-9a-f]{40} \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n$"))) << r.out;
  // No configuration file: the folder is made, and every folder made on the way, owner only (the file may
  // hold passphrases); nothing is read.
  for (const fs::path& made : {sb.home() / ".tamrin", sb.home() / ".tamrin" / "vynhubd"})
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
}

TEST(Vynhubd, ArgumentsModesAndLoggingSettings) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in standard error
  };
  const Case cases[] = {
      {{"init", "prod"}, 1, "Error: only 'init dev' is supported right now"},
      {{"start", "prod"}, 1, "Error: only 'start dev' is supported right now"},
      {{"wallet", "create", "prod"}, 1, "Error: only 'wallet create dev' is supported right now"},
      {{"config", "enc_block", "prod"}, 1, "Error: only 'enc_block dev' is supported right now"},
      {{"init", "dev", "extra"}, 1, "Error: "},
      {{"version", "extra"}, 1, "Error: "},
      {{"attach"}, 1, "Error: "},
      {{"--verbosity", "6", "version"}, 1, "Error: bad verbosity level"},
      {{"--log-rotate", "version"}, 1, "Error: log-rotator file path is required, provide using 'log-file' flag"},
      {{"attach", "ftp://host/x"}, 1, "Error: no known transport for URL scheme \"ftp\""},
      {{"genesis-update", ""}, 1, "must supply path to genesis JSON file"},
      {{"--datadir", "/no/such/dir", "config", "enode"}, 1, "'datadir' path does not exist: /no/such/dir"},
      {{"config", "genesis"}, 1, "Error: enc_block is NOT provided"},
      {{"config", "genesis", "--enc-block", "%%%"}, 1, "Error: "},
      {{"config"}, 0, ""},
      {{"wallet"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << line << "\n" << r.err;
  }
  auto help = sb.run({"config"});
  EXPECT_NE(help.out.find("enc_block"), std::string::npos);

  // A file that is not a genesis.
  std::ofstream(sb.root() / "bad.json") << "not json";
  auto r = sb.run({"--datadir", sb.data().string(), "genesis-update", (sb.root() / "bad.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid genesis file"), std::string::npos) << r.err;
  // The data folder has no node folder yet.
  r = sb.run({"--datadir", sb.data().string(), "config", "enode"});
  EXPECT_EQ(r.status, 1);
}

// Help lists every flag a command takes: its own, then, under their own heading, those of the commands above
// it (the root's, which every command accepts after its name too), and says what they do.
TEST(Vynhubd, HelpListsOwnAndInheritedFlags) {
  Sandbox sb;
  const std::vector<std::string> rootFlags = {"--config", "--datadir", "--verbosity", "--log-file", "--log-rotate"};
  struct Case {
    std::vector<std::string> cmd;
    std::vector<std::string> own, inherited;
    std::vector<std::string> says;  // texts of the help, its lines joined
  };
  const Case cases[] = {
      {{"start"},
       {"--rpcport", "--vynport", "--port", "--node-account", "--svc-config-timeout", "--max-answer-bytes"},
       rootFlags,
       {"Bytes of answers being built for all JSON-RPC and GraphQL requests together; past it the answer that grows "
        "is refused (\"response too large\")"}},
      {{"wallet", "create"}, {"--mnemonic", "--passphrase", "--accounts"}, rootFlags, {}},
      {{"init"}, {"--validators", "--reset"}, rootFlags, {}},
      {{"config", "enode"}, {"--help"}, rootFlags, {}},
      {{"config"}, {"--help"}, rootFlags, {}},
      {{}, rootFlags, {}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.cmd) line += a + " ";
    SCOPED_TRACE(line);
    auto r = sb.run(cat(c.cmd, {"--help"}));
    ASSERT_EQ(r.status, 0) << r.err;
    vyn::cmd::testing::ExpectFlagsListed(r.out, c.own, c.inherited);
    const std::string joined = std::regex_replace(r.out, std::regex("\\s+"), " ");
    for (const auto& text : c.says) EXPECT_NE(joined.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST(Vynhubd, ConfigFileChoiceAndEnvironment) {
  Sandbox sb;
  fs::create_directories(sb.root() / "etc");
  std::ofstream(sb.root() / "etc" / "daemon.toml") << "[node]\nverbosity = 3\n";
  auto r = sb.run({"--config", (sb.root() / "etc" / "daemon.toml").string(), "version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // daemon.json comes first in the search order, so it is the file read.
  std::ofstream(sb.root() / "etc" / "daemon.json") << R"({"node": {"verbosity": 6}})";
  r = sb.run({"--config", (sb.root() / "etc" / "daemon.toml").string(), "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad verbosity level"), std::string::npos);
  r = sb.run({"--config", (sb.root() / "etc" / "missing.toml").string(), "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to read config file - "), std::string::npos);

  // The default file in the home folder, with a setting that cannot be converted.
  fs::create_directories(sb.home() / ".tamrin" / "vynhubd");
  std::ofstream(sb.home() / ".tamrin" / "vynhubd" / "config.toml") << "[hdwallet]\naccounts = \"word\"\n";
  r = sb.run({"--datadir", sb.data().string(), "wallet", "create", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("strconv.ParseUint: parsing \"word\": invalid syntax"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("reading from default config file"), std::string::npos);
  // A value that is no number names its key and the file it came from.
  std::ofstream(sb.home() / ".tamrin" / "vynhubd" / "config.toml") << "[node]\nrpcport = \"x\"\n";
  r = sb.run({"--datadir", sb.data().string(), "start", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(setting node.rpcport, from the configuration file " +
                       (sb.home() / ".tamrin" / "vynhubd" / "config.toml").string() + ")"),
            std::string::npos)
      << r.err;
  fs::remove(sb.home() / ".tamrin" / "vynhubd" / "config.toml");

  sb.env["NODE_VERBOSITY"] = "6";
  EXPECT_EQ(sb.run({"version"}).status, 1);
  sb.env["NODE_VERBOSITY"] = "";  // empty: unset
  EXPECT_EQ(sb.run({"version"}).status, 0);
}

TEST(Vynhubd, WalletInitGenesisReadAndEncBlock) {
  Sandbox sb;
  std::string dd = sb.data().string();
  auto r = sb.run({"--datadir", dd, "genesis-read"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("item does not exist"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'vynhubd init'"), std::string::npos) << r.err;
  // A read makes nothing: no node folder, lock or node identity.
  EXPECT_FALSE(fs::exists(sb.data() / "vynhubd"));
  r = sb.run({"--datadir", dd, "init", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("keydir:" + dd + "/keystore is empty: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'vynhubd wallet create dev'"), std::string::npos) << r.err;

  r = sb.run({"--datadir", dd, "wallet", "create", "dev"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err.find("has not been specified"), std::string::npos);
  EXPECT_NE(r.err.find("account[9]"), std::string::npos);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fs::status(sb.data() / "keystore").permissions() & fs::perms::all, fs::perms::owner_all);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sb.data() / "keystore")) ++files;
  EXPECT_EQ(files, 10u);
  r = sb.run({"--datadir", dd, "wallet", "create", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create mnemonic wallet in non-empty keystore directory"), std::string::npos);

  auto enc = sb.run({"--datadir", dd, "config", "enc_block", "dev"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::string block = enc.out.substr(0, enc.out.find('\n'));
  auto genesisJson = sb.run({"config", "genesis", "--enc-block", block});
  ASSERT_EQ(genesisJson.status, 0) << genesisJson.err;
  auto g = eth::core::Genesis::parse(genesisJson.out);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->alloc.size(), 10u);

  r = sb.run({"--datadir", dd, "init", "dev"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  r = sb.run({"--datadir", dd, "genesis-read", "/some/other/folder"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("genesis block\n", 0), 0u);
  auto j = nlohmann::json::parse(r.out.substr(14));
  EXPECT_EQ(j["hash"], g->hash()->hex());
  EXPECT_EQ(j["config"]["chainId"], 955101);
  r = sb.run({"--datadir", dd, "init", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("database currently exists"), std::string::npos);
  r = sb.run({"--datadir", dd, "config", "enode"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{128}\n")));
}

// A wallet from a given mnemonic outside the development mode: the accounts are those of the mnemonic and the
// node key is written owner-only beside the keystore. Passphrases left out are warned about, loudly, and the
// keys are encrypted with the empty text, as the operator asked.
TEST(Vynhubd, WalletCreateFromMnemonicWarnsAboutEmptyPassphrases) {
  Sandbox sb;
  std::string dd = sb.data().string();
  const std::string mnemonic = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  auto r = sb.run({"--datadir", dd, "wallet", "create", "--mnemonic", mnemonic, "-n", "2", "--kms-account", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t general = r.err.find("'passphrase' has not been specified and will be the empty string"),
               node = r.err.find("'node-passphrase' has not been specified and will be the empty string"),
               kms = r.err.find("'kms-passphrase' has not been specified and will be the empty string");
  ASSERT_NE(kms, std::string::npos) << r.err;
  EXPECT_TRUE(general < node && node < kms) << r.err;
  auto ks = std::make_shared<eth::accounts::KeyStore>(sb.data() / "keystore", 16384, 1);
  ASSERT_EQ(ks->Accounts().size(), 2u);
  EXPECT_TRUE(ks->GetDecryptedKey(ks->Accounts()[0], ""));

  Sandbox other;
  dd = other.data().string();
  r = other.run({"--datadir", dd, "wallet", "create", "--mnemonic", mnemonic, "-n", "2", "-p", "secret", "--nodekey",
                 "--kms-account", "1"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err.find("has not been specified"), std::string::npos);
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
  EXPECT_EQ(r.err.find("abandon"), std::string::npos);
  // The addresses ethers derives for this mnemonic at m/44'/60'/0'/0/0 and /1.
  EXPECT_NE(r.err.find("0x9858effd232b4033e47d90003d41ec34ecaeda94"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x6fac4d18c912343bf86fa7049364dd4e424ab9c0"), std::string::npos) << r.err;
  auto key = other.data() / "vynhubd" / "nodekey";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A start on a folder that holds a wallet but no chain fails, says to run init, and leaves nothing behind
// that would make init refuse; an empty keystore is named as such.
TEST(Vynhubd, FailedStartLeavesTheFolderReadyForInit) {
  Sandbox sb;
  const std::string dd = sb.data().string();
  auto r = sb.run({"--datadir", dd, "start", "--rpcport", "0", "--port", "0", "--vynport", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds no chain: initialise it first with 'vynhubd init'"), std::string::npos) << r.err;
  ASSERT_EQ(sb.run({"--datadir", dd, "wallet", "create", "dev"}).status, 0);
  r = sb.run({"--datadir", dd, "start", "--passphrase", "test", "--rpcport", "0", "--port", "0", "--vynport", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'vynhubd init'"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(sb.data() / "vynhubd" / "chaindata"));
  r = sb.run({"--datadir", dd, "init", "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Started without the keystore's passphrase: the error names the account and the flags that give it.
  r = sb.run({"--datadir", dd, "start", "--rpcport", "0", "--port", "0", "--vynport", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: unlock node account 0x3d6c75A5b56eE5C3613fAc4eC49b3Cef8A21C2D4: could not decrypt key "
                       "with given password (give its passphrase with --node-passphrase, or --passphrase for all "
                       "accounts)"),
            std::string::npos)
      << r.err;
  r = sb.run({"--datadir", dd, "start", "-p", "test", "--kms-account", "1", "--kms-passphrase", "wrong", "--rpcport", "0",
              "--port", "0", "--vynport", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unlock KMS account 0x4252Ae3e0F94cF2a09DDAEC46DA79Ef1bace166c: could not decrypt key with given "
                       "password (give its passphrase with --kms-passphrase, or --passphrase for all accounts)"),
            std::string::npos)
      << r.err;

  // An initialised folder whose keystore was emptied: the node account cannot be "ordinal 0 of 0".
  Sandbox bare;
  ASSERT_EQ(bare.run({"--datadir", bare.data().string(), "wallet", "create", "dev"}).status, 0);
  ASSERT_EQ(bare.run({"--datadir", bare.data().string(), "init", "dev"}).status, 0);
  fs::remove_all(bare.data() / "keystore");
  fs::create_directories(bare.data() / "keystore");
  r = bare.run({"--datadir", bare.data().string(), "start", "--passphrase", "test", "--rpcport", "0", "--port", "0",
                "--vynport", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds no account: create the node's accounts with 'vynhubd wallet create'"), std::string::npos)
      << r.err;
}

// What commands print for scripts is alone on standard output, even with a configuration file that makes
// the log warn; the log on standard error carries no colour codes when it is no terminal.
TEST(Vynhubd, ValuesForScriptsAloneOnStandardOutput) {
  Sandbox sb;
  const std::string dd = sb.data().string();
  fs::create_directories(sb.home() / ".tamrin" / "vynhubd");
  std::ofstream(sb.home() / ".tamrin" / "vynhubd" / "config.toml") << "[node]\nverbosity = 3\n";
  ASSERT_EQ(sb.run({"--datadir", dd, "wallet", "create", "dev"}).status, 0);
  auto enc = sb.run({"--datadir", dd, "config", "enc_block", "dev"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_TRUE(std::regex_match(enc.out, std::regex("[A-Za-z0-9+/]+=*\n"))) << enc.out;
  EXPECT_NE(enc.err.find("reading from default config file"), std::string::npos) << enc.err;
  EXPECT_EQ(enc.err.find('\x1b'), std::string::npos) << enc.err;
  const std::string block = enc.out.substr(0, enc.out.size() - 1);
  auto init = sb.run({"--datadir", dd, "init", "--enc-block", block});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "");
  auto gen = sb.run({"config", "genesis", "--enc-block", block});
  ASSERT_EQ(gen.status, 0);
  EXPECT_TRUE(eth::core::Genesis::parse(gen.out)) << gen.out;
  auto enode = sb.run({"--datadir", dd, "config", "enode"});
  EXPECT_TRUE(std::regex_match(enode.out, std::regex("[0-9a-f]{128}\n"))) << enode.out;
  auto version = sb.run({"version"});
  EXPECT_TRUE(std::regex_match(version.out, std::regex("main@\\S+ \\S+\n"))) << version.out;

  // A usage mistake shows the usage and then the error; any other error is the error alone.
  auto usage = sb.run({"init", "dev", "extra"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_NE(usage.err.find("Usage: vynhubd init"), std::string::npos) << usage.err;
  EXPECT_TRUE(std::regex_search(usage.err, std::regex("\nError: [^\n]*\n$"))) << usage.err;
  auto runtime = sb.run({"attach", "ftp://host/x"});
  EXPECT_EQ(runtime.status, 1);
  EXPECT_EQ(runtime.err.find("Usage:"), std::string::npos) << runtime.err;
  EXPECT_TRUE(std::regex_search(runtime.err, std::regex("Error: no known transport for URL scheme \"ftp\"\n$")))
      << runtime.err;
}

// Numbers that do not read, ports out of range, durations without a unit and intervals too short for their
// task stop the start before anything listens, with the setting and where its value came from; nothing
// wraps into another port.
TEST(Vynhubd, BadNumbersStopTheStartBeforeAnythingListens) {
  Sandbox sb;
  const fs::path file = sb.root() / "etc" / "daemon.toml";
  const std::string fromFile = "from the configuration file " + file.string() + ")";
  fs::create_directories(file.parent_path());
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> flags;  // after "start dev"
    std::string toml;                // the configuration file's [node] table; empty: no file
    std::string error;
  };
  const Case cases[] = {
      {{{"NODE_PORT", "40304.5"}}, {}, "", "strconv.ParseInt: parsing \"40304.5\": invalid syntax"},
      {{{"NODE_NETWORKID", "-1"}}, {}, "", "strconv.ParseUint: parsing \"-1\""},
      {{{"NODE_NETWORKID", "1e6"}}, {}, "", "strconv.ParseUint: parsing \"1e6\""},
      {{}, {"--rpcport", "100586"}, "",
       "port 100586 is out of range 0-65535 (setting node.rpcport, from the flag --rpcport)"},
      {{}, {"--vynport", "100588"}, "",
       "port 100588 is out of range 0-65535 (setting node.vynport, from the flag --vynport)"},
      {{}, {"--port", "65536"}, "", "port 65536 is out of range 0-65535 (setting node.port, from the flag --port)"},
      {{{"NODE_WSPORT", "70000"}}, {}, "",
       "port 70000 is out of range 0-65535 (setting node.wsport, from the environment variable NODE_WSPORT)"},
      {{}, {}, "rpcport = 70000", "port 70000 is out of range 0-65535 (setting node.rpcport, " + fromFile},
      {{}, {}, "rpcport = -5", "port -5 is out of range 0-65535 (setting node.rpcport, " + fromFile},
      {{}, {}, "vynport = 65536", "port 65536 is out of range 0-65535 (setting node.vynport, " + fromFile},
      {{}, {}, "pool_monitor_interval = 1",
       "time: missing unit in duration \"1\" (setting node.pool_monitor_interval, " + fromFile},
      {{}, {}, "pool_monitor_interval = \"100ms\"",
       "interval 100ms is below the least of 1s (setting node.pool_monitor_interval, " + fromFile},
      {{}, {}, "idle_timeout = 30", "time: missing unit in duration \"30\" (setting node.idle_timeout, " + fromFile},
      {{}, {"--write-timeout", "500ms"}, "",
       "interval 500ms is below the least of 1s (setting node.write_timeout, from the flag --write-timeout)"},
      {{{"NODE_WRITE_TIMEOUT", "0s"}}, {}, "", "invalid value \"0s\" for --write-timeout: at least 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sb.env = c.env;
    std::vector<std::string> args = {"--datadir", sb.data().string()};
    if (!c.toml.empty()) {
      std::ofstream(file) << "[node]\n" << c.toml << "\n";
      args.insert(args.end(), {"--config", file.string()});
    }
    args.insert(args.end(), {"start", "dev"});
    // A node started by mistake takes a free RPC port, unless the case sets that port itself.
    const bool ownRpcPort = std::find(c.flags.begin(), c.flags.end(), "--rpcport") != c.flags.end() ||
                            c.toml.find("rpcport") != std::string::npos;
    if (!ownRpcPort) args.insert(args.end(), {"--rpcport", "0"});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = sb.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: " + c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("HTTP JSON-RPC"), std::string::npos);
  }
}


// The development validator's first transaction (nonce 0), of value wei to development account 5, sent raw;
// the call's answer.
std::string sendTransfer(const std::string& url, uint64_t value) {
  auto key = *eth::PrivateKey::fromHex(vyn::server::dev::kAccounts[0].key);
  eth::Transaction tx;
  tx.nonce = 0;
  tx.gasPrice = eth::uint256(1000000000);
  tx.gas = 21000;
  tx.to = eth::HexToAddress(vyn::server::dev::kAccounts[5].address);
  tx.value = eth::uint256(value);
  auto signedTx = eth::Signer::eip155(955101).sign(tx, key);
  if (!signedTx) return "error: " + signedTx.error().message;
  return rpc(url, "eth_sendRawTransaction", {"\"" + eth::toHex0x(signedTx->encode()) + "\""});
}

TEST(Vynhubd, DevelopmentNodeSealsAndStopsOnInterrupt) {
  Sandbox sb;
  // The RPC port from the environment; the flag would win over it (and the file loses to both).
  sb.env["NODE_NETWORKID"] = "955101";
  Daemon d(sb, cat({"--datadir", sb.data().string(), "start", "dev", "--port", "0", "--vynport", "0", "--rpcport", "0"}, {}));
  std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << d.out() << d.err();
  EXPECT_NE(d.out().find("funded development account: " + std::string(vyn::server::dev::kValidator)), std::string::npos);
  // The node's own service runs beside the chain: the development KMS key, its key service and its database.
  EXPECT_NE(d.await(std::regex("STARTING key service")), "") << d.out();
  EXPECT_NE(d.out().find("initialized TRUSTED AUTH provider"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(sb.data() / "vynhubd" / "vyn-data"));
  EXPECT_EQ(rpc(url, "net_version"), "\"955101\"");
  EXPECT_EQ(rpc(url, "eth_chainId"), "\"0xe92dd\"");
  EXPECT_EQ(rpc(url, "eth_blockNumber"), "\"0x0\"");
  // The validator's key is unlocked for sealing only: it signs nothing over HTTP.
  EXPECT_NE(rpc(url, "eth_sign", {"\"" + std::string(vyn::server::dev::kValidator) + "\"", "\"0x00\""}).find("error"), std::string::npos);

  auto sent = sendTransfer(url, 1234);
  ASSERT_EQ(sent.find("error"), std::string::npos) << sent;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (rpc(url, "eth_blockNumber") == "\"0x0\"" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rpc(url, "eth_blockNumber"), "\"0x1\"");
  EXPECT_EQ(d.stop(SIGINT), 0) << d.err();
  EXPECT_NE(d.await(std::regex("STOPPING key service"), 10s), "") << d.out();

  // Started again on the same folder: the chain is there, and a flag wins over the environment.
  sb.env["NODE_RPCPORT"] = "1";
  Daemon again(sb, {"--datadir", sb.data().string(), "start", "dev", "--port", "0", "--vynport", "0", "--rpcport", "0"});
  url = again.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << again.err();
  EXPECT_EQ(rpc(url, "eth_blockNumber"), "\"0x1\"");
  EXPECT_EQ(again.stop(SIGTERM), 0);
}

// WebSocket on the HTTP port is served by the HTTP listener whenever both addresses name the same interface:
// with the defaults, HTTP on 127.0.0.1 and WebSocket on "localhost".
TEST(Vynhubd, WebSocketSharesTheHttpPortOnTheSameInterface) {
  Sandbox sb;
  const std::string port = std::to_string(eth::testing::freePort());
  Daemon d(sb, {"--datadir", sb.data().string(), "start", "dev", "--port", "0", "--vynport", "0", "--rpcport", port,
                "--ws", "--wsport", port});
  const std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << d.out() << d.err();
  EXPECT_EQ(url, "http://127.0.0.1:" + port);
  const std::string ws = d.await(std::regex("WebSocket: +(ws://\\S+)"));
  EXPECT_EQ(ws, "ws://localhost:" + port) << d.out();
  EXPECT_EQ(rpc(url, "eth_chainId"), "\"0xe92dd\"");
  auto c = eth::rpc::dialWebSocket(ws);
  ASSERT_TRUE(c) << c.error().message;
  auto id = (*c)->call("eth_chainId", {});
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "\"0xe92dd\"");
  (*c)->close();
  EXPECT_EQ(d.stop(SIGINT), 0) << d.err();
}

TEST(Vynhubd, DevelopmentNodeServesTheVynNamespace) {
  // The console's method table and the service's APIs name the same 42 methods.
  std::set<std::string> console, served;
  for (const auto& api : vyn::server::VynConsoleApis())
    for (const auto& m : api.methods) console.insert(m.name);
  for (const auto& api : vyn::server::api::VynApiMethods()) served.insert(api.methods.begin(), api.methods.end());
  EXPECT_EQ(console.size(), 42u);
  EXPECT_EQ(console, served);

  Sandbox sb;
  Daemon d(sb, {"--datadir", sb.data().string(), "start", "dev", "--port", "0", "--vynport", "0", "--rpcport", "0"});
  std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << d.err();
  EXPECT_NE(rpc(url, "rpc_modules").find("\"vyn\":\"1.0\""), std::string::npos);
  // Every method is there: too many parameters are refused by the server, never "does not exist".
  const std::vector<std::string> tooMany(12, "\"x\"");
  for (const auto& m : served) {
    auto r = rpc(url, "vyn_" + m, tooMany);
    EXPECT_EQ(r.find("does not exist"), std::string::npos) << m << ": " << r;
    EXPECT_NE(r.find("error"), std::string::npos) << m << ": " << r;
  }
  EXPECT_NE(rpc(url, "vyn_nope").find("does not exist"), std::string::npos);
  // Peer management is not offered over HTTP unless listed there.
  EXPECT_NE(rpc(url, "admin_peers").find("does not exist"), std::string::npos);
  EXPECT_EQ(rpc(url, "net_peerCount"), "\"0x0\"");

  // attach: a statement's value alone on standard output; a statement that throws, or no node at the
  // address, fails the command.
  auto value = sb.run({"attach", url, "--exec", "eth.blockNumber"});
  EXPECT_EQ(value.status, 0) << value.err;
  EXPECT_TRUE(std::regex_match(value.out, std::regex("\\d+\n"))) << value.out;
  // A string prints as a JSON string, so a script reads back exactly what the statement gave.
  auto text = sb.run({"attach", url, "--exec", "JSON.stringify({a: 1}) + '\\n'"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "\"{\\\"a\\\":1}\\n\"\n");
  auto thrown = sb.run({"attach", url, "--exec", "no.such.thing"});
  EXPECT_EQ(thrown.status, 1);
  EXPECT_NE(thrown.err.find("Error: "), std::string::npos) << thrown.err;
  auto nobody = sb.run({"attach", "http://127.0.0.1:" + std::to_string(eth::testing::freePort()), "--exec", "1"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("cannot reach a node at http://127.0.0.1:"), std::string::npos) << nobody.err;
  EXPECT_EQ(nobody.out, "");

  EXPECT_EQ(rpc(url, "vyn_whenBlock", {"\"0\""}), "0");
  EXPECT_EQ(rpc(url, "vyn_whenBlock", {"\"abc\""}), "error: strconv.ParseInt: parsing \"abc\": invalid syntax");
  EXPECT_EQ(rpc(url, "vyn_whenBlock", {"\"9223372036854775808\""}),
            "error: strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(rpc(url, "vyn_getKMSPublicKey").substr(0, 5), "\"kepk");
  EXPECT_EQ(rpc(url, "vyn_flushChannels", {"\"test\\n\""}), "error: ADMIN AUTH failure - invalid passphrase");
  EXPECT_EQ(rpc(url, "vyn_flushChannels", {"\"test\""}), "0");
  auto view = rpc(url, "vyn_getContract", {"\"0x00000000000000000000000000000000000000aa\"", "\"Ownable\""});
  EXPECT_NE(view.find("\"auth_version\":2"), std::string::npos) << view;
  EXPECT_NE(view.find("\"owner\":\"[UNDEFINED]\""), std::string::npos) << view;
  EXPECT_NE(rpc(url, "vyn_getContract", {"\"0x00000000000000000000000000000000000000aa\"", "\"thing\""})
                .find("contract_type provided is INVALID : thing."),
            std::string::npos);

  // Guessing the admin password in a batch: each call is a guess. With the wrong one above, ten are judged
  // in all and the rest refused unjudged; then the right password too, for this client, until the window
  // has passed. Refusals are logged with the client and the method, never with the password.
  {
    auto c = eth::rpc::dialHttp(url);
    ASSERT_TRUE(c);
    std::vector<eth::rpc::BatchElem> batch;
    for (int i = 0; i < 40; ++i) batch.push_back({"vyn_flushChannels", {"\"guess-" + std::to_string(i) + "\""}});
    ASSERT_TRUE((*c)->batchCall(batch));
    (*c)->close();
    int judged = 0, refused = 0;
    for (const auto& e : batch) {
      ASSERT_FALSE(e.result);
      judged += e.result.error().message == "ADMIN AUTH failure - invalid passphrase";
      refused += e.result.error().message == "ADMIN AUTH failure - too many failed attempts, try again later";
    }
    EXPECT_EQ(judged, 9);
    EXPECT_EQ(refused, 31);
  }
  EXPECT_EQ(rpc(url, "vyn_flushChannels", {"\"test\""}),
            "error: ADMIN AUTH failure - too many failed attempts, try again later");
  EXPECT_NE(d.await(std::regex("ADMIN AUTH refused - too many failed attempts")), "") << d.out() << d.err();
  const std::string logged = d.out() + d.err();
  EXPECT_NE(logged.find("ADMIN AUTH failure - invalid passphrase"), std::string::npos);
  EXPECT_NE(logged.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(logged.find("guess-"), std::string::npos);
  EXPECT_EQ(d.stop(SIGINT), 0) << d.err();
}

// A development node started with another account than the validator runs without sealing and says so. Its
// pool monitor finds the transaction that nobody seals and alerts the receiver, once for the episode.
TEST(Vynhubd, PoolMonitorAlertsAPoolThatDoesNotDrain) {
  vyn::tests::fakes::AlertReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  Sandbox sb;
  sb.env["NODE_POOL_MONITOR_INTERVAL"] = "1s";  // the least the monitor takes
  Daemon d(sb, {"--datadir", sb.data().string(), "start", "dev", "--node-account", "7", "--port", "0", "--vynport", "0",
                "--rpcport", "0", "--enable-pool-monitor", "--pool-monitor-alert-url", receiver.Url(),
                "--pool-monitor-alert-msg", "node7"});
  std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << d.out();
  EXPECT_NE(d.await(std::regex("sealing: +no, the node account is not a validator of this chain")), "") << d.out();
  EXPECT_NE(d.await(std::regex("POOL MONITOR: enabled")), "") << d.out();

  auto sent = sendTransfer(url, 1);
  ASSERT_EQ(sent.find("error"), std::string::npos) << sent;

  ASSERT_TRUE(receiver.WaitFor(1, std::chrono::milliseconds(60000))) << d.out();
  auto alert = receiver.Received().front();
  EXPECT_EQ(alert.method, "PUT");
  EXPECT_EQ(alert.contentType, "application/json");
  EXPECT_EQ(nlohmann::json::parse(alert.body)["text"],
            "node7: found one or more (likely) STUCK ACCOUNT(s): " + std::string(vyn::server::dev::kValidator));
  EXPECT_EQ(rpc(url, "eth_blockNumber"), "\"0x0\"");
  // Later checks of the same episode warn again but send nothing.
  EXPECT_TRUE(d.awaitCount("POOL MONITOR: found one or more likely 'stuck' accounts", 3)) << d.out();
  EXPECT_EQ(receiver.Received().size(), 1u);
  EXPECT_EQ(d.stop(SIGINT), 0) << d.out();
}

// An interrupt while the pool monitor's alert waits on a receiver that never answers: the monitor's stop ends
// the request at once (its time limit is 10 s), so the node's ordered stop (status 0, no forced exit) takes
// well under two seconds, and the last resort of the process's stop never comes into it. The alert cut off is
// logged in one line: no stack is looked up on the way out (the first lookup reads the program's debug
// information, which nothing has read before, and takes seconds on a loaded machine).
TEST(Vynhubd, AnInterruptEndsTheAlertInFlightAtOnce) {
  vyn::tests::fakes::AlertReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  ASSERT_TRUE(receiver.SetFault("silent"));
  Sandbox sb;
  sb.env["NODE_POOL_MONITOR_INTERVAL"] = "1s";
  Daemon d(sb, {"--datadir", sb.data().string(), "start", "dev", "--node-account", "7", "--port", "0", "--vynport", "0",
                "--rpcport", "0", "--enable-pool-monitor", "--pool-monitor-alert-url", receiver.Url()});
  const std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << d.out();
  auto sent = sendTransfer(url, 1);
  ASSERT_EQ(sent.find("error"), std::string::npos) << sent;
  ASSERT_TRUE(receiver.Server().AwaitHeld(1, 90s)) << d.out();
  const auto stopping = std::chrono::steady_clock::now();
  const int status = d.stop(SIGINT);
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_EQ(status, 0) << d.out();
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << d.out();
  EXPECT_NE(d.await(std::regex("FAILED PUT TO ALERT URL[^\n]*operation cancelled[^\n]*\n"), 10s), "") << d.out();
  EXPECT_FALSE(std::regex_search(d.out(), std::regex(R"(\n\t\S+\.(cpp|hpp):\d+)"))) << d.out();
  EXPECT_EQ(d.out().find("forced exit"), std::string::npos) << d.out();
}

TEST(Vynhubd, AContractReportingHugeCountsCannotStallTheNode) {
  Sandbox sb;
  Daemon d(sb, {"--datadir", sb.data().string(), "start", "dev", "--port", "0", "--vynport", "0", "--rpcport", "0"});
  std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << d.err();

  // A contract whose every answer is 0xffffffffff (each count it reports is 2^40 - 1): its creation code
  // returns the 14-byte runtime 64ffffffffff60005260206000f3.
  auto key = *eth::PrivateKey::fromHex(vyn::server::dev::kAccounts[0].key);
  eth::Transaction tx;
  tx.gasPrice = eth::uint256(1000000000);
  tx.gas = 200000;
  tx.data = *eth::fromHex("6d64ffffffffff60005260206000f3600052600e6012f3");
  auto signedTx = eth::Signer::eip155(955101).sign(tx, key);
  ASSERT_TRUE(signedTx);
  auto hash = rpc(url, "eth_sendRawTransaction", {"\"" + eth::toHex0x(signedTx->encode()) + "\""});
  ASSERT_EQ(hash.find("error"), std::string::npos) << hash;
  std::string receipt = "null";
  for (auto until = std::chrono::steady_clock::now() + 60s; receipt == "null" && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    receipt = rpc(url, "eth_getTransactionReceipt", {hash});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(receipt, m, std::regex("\"contractAddress\":\"(0x[0-9a-fA-F]{40})\""))) << receipt;
  const std::string contract = m[1].str();

  // Its inspection ends at once with the bound's error; the node answers meanwhile and afterwards.
  std::atomic<bool> done{false};
  std::string view;
  std::jthread inspect([&] {
    view = rpc(url, "vyn_getContract", {"\"" + contract + "\"", "\"baseAccessControlGroup\""});
    done = true;
  });
  for (auto until = std::chrono::steady_clock::now() + 60s; !done && std::chrono::steady_clock::now() < until;) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc(url, "eth_blockNumber").substr(0, 3), "\"0x");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(done) << "vyn_getContract did not return";
  EXPECT_NE(view.find("more than the 10000 that are read"), std::string::npos) << view;
  EXPECT_EQ(rpc(url, "eth_blockNumber").substr(0, 3), "\"0x");
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(d.stop(SIGINT), 0) << d.err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

}  // namespace
