/*
 * Defines the daemon's command line, finds the command that the arguments select and runs it.
 * Flags are described in tables of rows, and each row ties a flag to a key of the settings
 * registry in the shared context, where the run functions look their values up. After parsing,
 * control passes through the configuration file and logging, the client settings, the late flag
 * bindings and finally the command's own function. This order matters, since the log setup needs
 * the configuration file and the run functions need the late bindings. Failures travel back as
 * results and end as a message on standard error and exit code 1.
 */
#include "src/cmd/vynhubd/daemon.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <pwd.h>
#include <unistd.h>

#include "src/cmd/cli.hpp"
#include "src/cmd/config_commands.hpp"
#include "src/log/log.hpp"
#include "src/log/output.hpp"
#include "src/util/settings/flags.hpp"

namespace vyn::cmd::vynhubd {

namespace fs = std::filesystem;
using util::settings::FlagSpec;
using util::settings::Json;
using util::settings::Type;

namespace {

// Says when a flag is tied to its registry key: Start while the command tree is built, PreRun just
// before the chosen command runs. Keys that several commands declare, such as node.exec for start
// and attach, use PreRun, so that only the chosen command's flag is bound to them. A key that
// readConfig needs must use Start, because readConfig runs before the late bindings.
enum class Bind { Start, PreRun };

// One table row for a flag. The three text members are plain pointers that the row does not own,
// so what they point to must live at least as long as the row is in use.
struct FlagRow {
  const char* name;
  // Zero means that the flag has no short form.
  char shorthand;
  Type type;
  // Must suit the type beside it; durations are written as text, such as "5s" or "2m0s".
  Json def;
  const char* key;
  Bind when;
  const char* help;
};

// Default of text flags that have no preset value; the run functions test for the empty string to
// see that nothing was given.
const Json kNone = Json("");
const Json kEmptyList = Json::array();

// Flags of the root command, which also work after a subcommand's name because subcommands fall
// through to their parent. These rows must all use Start: Execute walks the late bindings of the
// chosen subcommand only, so a PreRun row here would never be bound.
std::vector<FlagRow> rootFlags() {
  return {
      {"verbosity", 0, Type::Int, 3, "node.verbosity", Bind::Start,
       "Logging verbosity: 0=silent, 1=error, 2=warn, 3=info, 4=debug, 5=detail"},
      {"datadir", 0, Type::Text, kNone, "node.datadir", Bind::Start,
       "Data directory to use for chain data and default root for keystore"},
      {"log-rotate", 0, Type::Bool, false, "node.log_rotate", Bind::Start, "Enable log rotation"},
      {"log-maxsize", 0, Type::Int, 10, "node.log_maxsize", Bind::Start,
       "Provide log file size limit in megabytes to rotate logs"},
      {"log-file", 0, Type::Text, kNone, "node.log_file", Bind::Start,
       "Output log file. Full file path for single log file or for log-rotator"},
      {"log-maxage", 0, Type::Int, 3, "node.log_maxage", Bind::Start,
       "maximum number of days to retain old log files during log rotate"},
      {"log-compress", 0, Type::Bool, false, "node.log_compress", Bind::Start,
       "enable rotated log files to be compressed using gzip"},
      {"log-maxbackups", 0, Type::Int, 3, "node.log_maxbackups", Bind::Start, "maximum number of log files to retain"},
  };
}

// Flags of wallet create. The passphrase and account keys also appear in the start table and
// therefore bind late; the mnemonic, the number of accounts and nodekey belong to this table alone
// and bind at once.
std::vector<FlagRow> walletFlags() {
  return {
      {"mnemonic", 'm', Type::Text, kNone, "hdwallet.mnemonic", Bind::Start,
       "bip39 mnemonic phrase for generating a seed, which is used for hierarchical deterministic (HD) account generation"},
      {"passphrase", 'p', Type::Text, kNone, "hdwallet.passphrase", Bind::PreRun, "Passphrase to encrypt keystore files"},
      {"node-passphrase", 0, Type::Text, kNone, "node.node_passphrase", Bind::PreRun, "Passphrase for node-account"},
      {"kms-passphrase", 0, Type::Text, kNone, "node.kms_passphrase", Bind::PreRun, "Passphrase for kms-account"},
      {"kms-account", 0, Type::Text, kNone, "node.kms_account", Bind::PreRun,
       "Comma separated list of kms-accounts, can be addresses or index in keystore"},
      {"accounts", 'n', Type::Uint, 10, "hdwallet.accounts", Bind::Start, "Number of accounts to generate at startup"},
      {"node-account", 0, Type::Uint, 0, "node.node_account", Bind::PreRun,
       "Mention node-account address or index in keystore"},
      {"nodekey", 0, Type::Bool, false, "node.nodekey", Bind::Start, "To enable nodekey creation"},
  };
}

// Shared by init and config enc_block, which is why the genesis keys and enc_block bind late. The
// caller chooses the help text for validators; the row keeps only the pointer, so it should be a
// literal or something equally long-lived.
std::vector<FlagRow> genesisFlags(bool withReset, const char* validatorsHelp) {
  std::vector<FlagRow> rows = {
      {"chainId", 0, Type::Int64, 955101, "genesis.chainId", Bind::PreRun, "Chain id of the network"},
      {"amount", 0, Type::Text, kNone, "genesis.amount", Bind::PreRun, "Amount assigned to each account"},
      {"gaslimit", 0, Type::Uint, 20000000, "genesis.gaslimit", Bind::PreRun, "Gas limit for the network"},
      {"validators", 0, Type::TextList, kEmptyList, "genesis.validators", Bind::PreRun, validatorsHelp},
      {"validators-amount", 0, Type::Text, kNone, "genesis.validators_amount", Bind::PreRun, "Amount provided to validators"},
      {"enc-block", 0, Type::Text, kNone, "enc_block", Bind::PreRun, "Encoded block to start the blockchain"},
      {"epoch", 0, Type::Uint64, 1000, "genesis.epoch", Bind::PreRun, "set clique epoch"},
      {"blocktime", 0, Type::Uint64, 0, "genesis.blocktime", Bind::PreRun, "time taken to add new block"},
  };
  // Only init asks for these two. Without them --reset is an unknown option, so config enc_block
  // rejects it as a usage mistake.
  if (withReset) {
    rows.push_back({"reset", 0, Type::Bool, false, "node.reset", Bind::Start, "Overwrite existing chain data"});
    rows.push_back({"force", 0, Type::Bool, false, "node.reset_force", Bind::PreRun,
                    "With reset: delete the node database too, even though it may hold access charges not yet settled"});
  }
  return rows;
}

// Flags of start. The first six rows share their keys with wallet create or attach and bind late;
// the others bind at once. The svc-config rows are appended at the end from a shorter table,
// because their keys can be derived from their names.
std::vector<FlagRow> startFlags() {
  std::vector<FlagRow> rows = {
      {"node-account", 0, Type::Text, "0", "node.node_account", Bind::PreRun,
       "Mention node-account address or index in keystore"},
      {"kms-account", 0, Type::Text, kNone, "node.kms_account", Bind::PreRun,
       "Comma separated list of kms-accounts, can be addresses or index in keystore"},
      {"node-passphrase", 0, Type::Text, kNone, "node.node_passphrase", Bind::PreRun, "Passphrase for node-account"},
      {"kms-passphrase", 0, Type::Text, kNone, "node.kms_passphrase", Bind::PreRun, "Passphrase for kms-account"},
      {"passphrase", 'p', Type::Text, kNone, "hdwallet.passphrase", Bind::PreRun, "Passphrase of encrypt keystore files"},
      {"exec", 0, Type::Text, kNone, "node.exec", Bind::PreRun,
       "Execute JavaScript statement. The 'console' flag needs to be enabled"},
      {"networkid", 0, Type::Uint, 955101, "node.networkid", Bind::Start, "Network identifier"},
      {"addr", 0, Type::Text, kNone, "node.addr", Bind::Start, "Listening address for incoming p2p connections"},
      {"port", 0, Type::Uint, 40304, "node.port", Bind::Start, "Network p2p listening port"},
      {"nodiscover", 0, Type::Bool, true, "node.nodiscover", Bind::Start, "Disables the peer discovery mechanism"},
      {"nat", 0, Type::Text, kNone, "node.nat", Bind::Start, "ETH NAT spec"},
      {"discovery-urls", 0, Type::Text, kNone, "node.discovery_urls", Bind::Start,
       "Comma separated list of URLs for peer discovery"},
      {"identity", 0, Type::Text, kNone, "node.identity", Bind::Start, "Custom node name"},
      {"maxpeers", 0, Type::Int, 25, "node.maxpeers", Bind::Start, "Maximum number of network peers"},
      {"staticnodes", 0, Type::Text, kNone, "node.staticnodes", Bind::Start, "Comma separated enode URLs of static nodes"},
      {"trustednodes", 0, Type::Text, kNone, "node.trustednodes", Bind::Start, "Comma separated enode URLs of trusted nodes"},
      {"rpcaddr", 0, Type::Text, "127.0.0.1", "node.rpcaddr", Bind::Start, "HTTP-RPC server listening interface"},
      {"rpcport", 0, Type::Int, 8545, "node.rpcport", Bind::Start, "HTTP-RPC server listening port"},
      {"rpccorsdomain", 0, Type::Text, kNone, "node.rpccorsdomain", Bind::Start,
       "Comma separated list of domains from which to accept cross origin requests"},
      {"rpcvhosts", 0, Type::Text, "localhost", "node.rpcvhosts", Bind::Start,
       "Comma separated list of server names allowed in RPC HTTP requests"},
      {"rpcapi", 0, Type::Text, "eth,web3,net,vyn", "node.rpcapi", Bind::Start,
       "Comma separated list of API's offered over the HTTP-RPC interface"},
      {"ws", 0, Type::Bool, false, "node.ws", Bind::Start, "Enable the WS-RPC server"},
      {"wsaddr", 0, Type::Text, "localhost", "node.wsaddr", Bind::Start, "WS-RPC server listening interface"},
      {"wsport", 0, Type::Int, 8546, "node.wsport", Bind::Start, "WS-RPC server listening port"},
      {"wsapi", 0, Type::TextList, Json::array({"eth", "vyn"}), "node.wsapi", Bind::Start,
       "list of API's offered over the WS-RPC interface"},
      {"wsorigins", 0, Type::TextList, kEmptyList, "node.wsorigins", Bind::Start,
       "list of origins from which to accept websockets requests"},
      {"ipcenable", 0, Type::Bool, false, "node.ipcenable", Bind::Start, "Enable the IPC-RPC server (all apis)"},
      {"ipcpath", 0, Type::Text, kNone, "node.ipcpath", Bind::Start, "Filename for IPC socket/pipe (all apis)"},
      {"public-ipcapi", 0, Type::Text, "eth,web3,net,vyn", "node.public_ipcapi", Bind::Start,
       "Comma separated list of API's offered over the additional 'public' IPC interface"},
      {"public-ipcpath", 0, Type::Text, kNone, "node.public_ipcpath", Bind::Start,
       "Filename for IPC socket/pipe (public apis). With an empty value, the endpoint is not enabled."},
      {"graphql", 0, Type::Bool, false, "node.graphql", Bind::Start, "Enable the GraphQL server"},
      {"graphqlcorsdomain", 0, Type::Text, kNone, "node.graphqlcorsdomain", Bind::Start,
       "Comma separated list of domains from which to accept cross origin requests for graphql"},
      {"graphqlvhosts", 0, Type::Text, "localhost", "node.graphqlvhosts", Bind::Start,
       "Comma separated list of virtual hostnames from which to accept requests, accepts '*'."},
      {"allow-insecure-unlock", 0, Type::Bool, false, "node.allow_insecure_unlock", Bind::Start,
       "Allow account unlocking RPCs exposed by http"},
      {"rpc-workers", 0, Type::Int, 0, "node.rpc_workers", Bind::Start,
       "Threads for JSON-RPC calls, GraphQL requests and key-service routes that are not answered where they are read; "
       "0: one per core. Heavy work (calls past 50 ms of their own processor time or of their waits, and requests "
       "known to be large) runs on at most half of them, so light calls never wait behind it"},
      {"rpc-max-queued-calls", 0, Type::Uint64, 1024, "node.rpc_max_queued_calls", Bind::Start,
       "Calls waiting for a thread, on the light and on the heavy side each; past it callers are told the server is busy"},
      {"rpc-call-timeout", 0, Type::Duration, "5s", "node.rpc_call_timeout", Bind::Start,
       "Time limit of a JSON-RPC request (0: none)"},
      {"max-connections", 0, Type::Uint64, 1000, "node.max_connections", Bind::Start,
       "Connections each listener (HTTP, WS, IPC, key service) holds at once (0: no cap)"},
      {"fd-reserve", 0, Type::Uint64, 1024, "node.fd_reserve", Bind::Start,
       "File descriptors never taken by connections of any listener"},
      {"max-queued-bytes", 0, Type::Uint64, 16777216, "node.max_queued_bytes", Bind::Start,
       "Bytes of answers and notifications waiting for one WebSocket or IPC client, besides one larger answer; past "
       "it an answer is refused and a notification drops the client"},
      {"max-unsent-bytes", 0, Type::Uint64, 268435456, "node.max_unsent_bytes", Bind::Start,
       "Bytes of answers waiting for all clients together; past it large answers are refused"},
      {"max-inbound-bytes", 0, Type::Uint64, 134217728, "node.max_inbound_bytes", Bind::Start,
       "Bytes of unfinished requests held for all clients together (HTTP, IPC, key service); past it the clients "
       "holding the most are closed"},
      {"max-answer-bytes", 0, Type::Uint64, 67108864, "node.max_answer_bytes", Bind::Start,
       "Bytes of answers being built for all JSON-RPC and GraphQL requests together; past it the answer that grows "
       "is refused (\"response too large\")"},
      {"idle-timeout", 0, Type::Duration, "2m0s", "node.idle_timeout", Bind::Start,
       "How long an HTTP or key-service connection may wait for its next request"},
      {"header-timeout", 0, Type::Duration, "10s", "node.header_timeout", Bind::Start,
       "Time a key-service client has to send the head of a request"},
      {"write-timeout", 0, Type::Duration, "30s", "node.write_timeout", Bind::Start,
       "Time a client (HTTP, WS, IPC, key service) has to read each answer or message sent to it; one that does "
       "not is closed and what waits for it is freed (at least 1s)"},
      {"gcmode", 0, Type::Text, "full", "node.gcmode", Bind::Start,
       "Blockchain garbage collection mode ( 'full' | 'archive')"},
      {"console", 0, Type::Bool, false, "node.console", Bind::Start, "Enable to start an interactive JavaScript environment"},
      {"init-space", 0, Type::Bool, false, "node.init_space", Bind::Start,
       "Create space automatically if the node is the 0th validator"},
      {"minergasfloor", 0, Type::Uint64, 20000000, "node.minergasfloor", Bind::Start, "Gas floor for mined blocks"},
      {"minergasceil", 0, Type::Uint64, 20000000, "node.minergasceil", Bind::Start, "Gas ceiling for mined blocks"},
      {"miner-tx-timeout", 0, Type::Duration, "2s", "node.miner_tx_timeout", Bind::Start,
       "Wall time one transaction may take in a block this validator builds (with a block time, at most half of "
       "the build's share of it); a slower one is left out, kept in the pool and tried again, and dropped after "
       "three strikes (0: no limit)"},
      {"miner-period-share", 0, Type::Uint, 50, "node.miner_period_share", Bind::Start,
       "Percent of the block time one block build may take, its slowest transaction included (1 to 100)"},
      {"vynaddr", 0, Type::Text, "127.0.0.1", "node.vynaddr", Bind::Start, "Vyn service ip address"},
      {"vynport", 0, Type::Uint, 6545, "node.vynport", Bind::Start, "Vyn service port"},
      {"metrics", 0, Type::Bool, false, "node.metrics", Bind::Start, "Enable metrics collection and reporting"},
      {"influxdb", 0, Type::Bool, false, "node.influxdb", Bind::Start, "Enable metrics collection to external influxdb"},
      {"influxdb-username", 0, Type::Text, kNone, "node.influxdb_username", Bind::Start,
       "Username to authorize access to the database"},
      {"influxdb-password", 0, Type::Text, kNone, "node.influxdb_password", Bind::Start,
       "Password to authorize access to the database"},
      {"influxdb-endpoint", 0, Type::Text, "http://localhost:8086", "node.influxdb_endpoint", Bind::Start,
       "InfluxDB API endpoint"},
      {"influxdb-database", 0, Type::Text, "metrics", "node.influxdb_database", Bind::Start, "InfluxDB database name"},
      {"influxdb-tags", 0, Type::Text, "host=localhost", "node.influxdb_tags", Bind::Start,
       "Comma-separated InfluxDB tags (key/values) attached to all measurements"},
      {"enable-pool-monitor", 0, Type::Bool, false, "node.enable_pool_monitor", Bind::Start,
       "Enable internal monitoring of blockchain transaction pool"},
      {"pool-monitor-alert-url", 0, Type::Text, kNone, "node.pool_monitor_alert_url", Bind::Start,
       "URL to invoke (PUT) when blockchain trans pool appears stuck"},
      {"pool-monitor-alert-msg", 0, Type::Text, kNone, "node.pool_monitor_alert_msg", Bind::Start,
       "Message prefix for alert when blockchain trans pool appears stuck"},
      {"oauth-group-list", 0, Type::Text, kNone, "node.oauth_group_list", Bind::Start,
       "Comma separated list of group id's to enable oauth"},
  };
  // A shortened row for the service settings: the key is computed from the name, there is no short
  // form and the binding is always Start.
  struct Svc {
    const char* name;
    Type type;
    Json def;
    const char* help;
  };
  // Each name must begin with "svc-config-", since the loop below skips that many characters
  // without checking them.
  const Svc svc[] = {
      {"svc-config-default-space", Type::Text, kNone, "Default space ID for instance - in 'ispc' format"},
      {"svc-config-fabric-url", Type::Text, kNone, "Content network url"},
      {"svc-config-fabric-auth", Type::Bool, true, "Enable to use authentication to access the fabric"},
      {"svc-config-maxconk", Type::Int, 100, "Max number of conk to keep in cache"},
      {"svc-config-timeout", Type::Duration, "30s", "Default timeout when creating context"},
      {"svc-config-api-request-init-timeout", Type::Duration, "5s",
       "Timeout for api request waiting on full context initialization"},
      {"svc-config-token-request-allot", Type::Duration, "15m0s", "Validity period of a token request"},
      {"svc-config-token-expiration", Type::Duration, "24h0m0s", "Tokens expiration"},
      {"svc-config-batch-check-interval", Type::Duration, "10m0s", "Time interval to check batches"},
      {"svc-config-batch-flush-threshold", Type::Int, 1,
       "Threshold value for flushing batches, if the total transactions exceeds it"},
      {"svc-config-batch-full-flush-period", Type::Int, 10, "Time interval for flushing batches periodically"},
      {"svc-config-batch-flush-max", Type::Int, 100000, "Largest size batch to flush at once"},
      {"svc-config-log-history", Type::Int, -1, "Size of LRU cache used to filter duplicate log events"},
  };
  static std::vector<std::string> keys;  // the rows keep pointers into these
  // Room for the whole table is reserved before the first row takes a pointer. If the vector had
  // to grow in the loop, its strings would move and the c_str pointers in earlier rows could
  // dangle. Execute calls this function once, so the reserved room is enough.
  keys.reserve(std::size(svc));
  for (const auto& s : svc) {
    // Skips the 11 characters of "svc-config-" and then turns dashes into underscores. For
    // example, svc-config-batch-flush-max leaves batch-flush-max, which gives the key
    // svc_config.batch_flush_max.
    std::string key = std::string("svc_config.") + (s.name + std::string_view("svc-config-").size());
    for (auto& ch : key)
      if (ch == '-') ch = '_';
    keys.push_back(key);
    rows.push_back({s.name, 0, s.type, s.def, keys.back().c_str(), Bind::Start, s.help});
  }
  return rows;
}

using RunFn = std::function<errors::Result<void>(Context&, const std::vector<std::string>&)>;

// Ties a parser node to the function that carries it out. The parser keeps a reference to args and
// writes into it while parsing, so a Command must stay at the same address once its positional
// arguments are declared.
struct Command {
  // Not owned: the node belongs to its parent in the parser tree, or is the root itself.
  CLI::App* app = nullptr;
  std::vector<std::string> args;
  // Empty for a group such as wallet or config; Execute then prints the group's help instead of
  // running anything.
  RunFn run;
  std::vector<std::pair<std::string, std::shared_ptr<util::settings::Flag>>> preRun;  // key, flag
};

// Adds a table of flags to one command; cmd.app must already be set. This happens before the
// arguments are parsed, so Start rows are bound while their flags have not yet seen the command
// line. PreRun rows are only noted in cmd.preRun, for Execute to bind if this command is chosen.
void addFlags(Context& ctx, Command& cmd, const std::vector<FlagRow>& rows) {
  for (const auto& r : rows) {
    auto f = util::settings::addFlag(*cmd.app, FlagSpec{r.name, r.shorthand, r.type, r.def, r.help});
    if (r.when == Bind::Start) ctx.reg.bind(r.key, f);
    else cmd.preRun.emplace_back(r.key, f);
  }
}

// Prefers a HOME variable that is not empty, then the home folder in the user database. If both
// are absent the result is empty, and the path that readConfig builds from it is relative to the
// current folder.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "";
}

// The root's step before every command that runs: the configuration file, then logging.
errors::Result<void> readConfig(Context& ctx, const std::string& configFlag) {
  auto& lg = log::Default();
  if (!configFlag.empty()) {
    // The path is split into a folder and a name without its extension. For example,
    // conf/node.toml gives conf and node, while a bare node.toml gives "." and node.
    fs::path f(configFlag);
    fs::path folder = f.has_parent_path() ? f.parent_path() : fs::path(".");
    if (auto ok = ctx.reg.readInConfig(folder, f.stem().string()); !ok)
      return std::unexpected(errors::Str("failed to read config file - " + ok.error()));
  } else {
    fs::path folder = fs::path(homeDir()) / ".tamrin" / "vynhubd";
    std::error_code ec;
    // The configuration may hold passphrases: every folder made on the way is the owner's only.
    if (!fs::exists(folder, ec))
      if (auto err = makePrivateFolders(folder.string()))
        return std::unexpected(errors::Str("create config folder failed : folder = " + folder.string() + ", err = " +
                                           errors::NoTraceText(err)));
    fs::path file = folder / "config.toml";
    // A missing default file is no error: the command goes on with flags and defaults. When exists
    // cannot tell, for example because access is denied, ec is set and the read is tried anyway,
    // so that the problem is reported and not mistaken for a missing file.
    if (fs::exists(file, ec) || ec) {
      lg.Warn("reading from default config file", "filepath", file.string());
      if (auto ok = ctx.reg.readInConfig(folder, "config"); !ok)
        return std::unexpected(errors::Str("failed to read config file - " + ok.error()));
    }
  }
  // Filled only now because the log settings may come from the configuration file just read, as
  // well as from flags.
  log::OutputConfig oc;
  // Standard output carries what commands print for scripts; the log goes to standard error, coloured only
  // on a terminal.
  oc.toStderr = true;
  oc.color = log::ColorTerminal();
  oc.file = ctx.reg.getString("node.log_file");
  auto verbosity = ctx.reg.getInt("node.verbosity");
  if (!verbosity) return std::unexpected(errors::Str(verbosity.error()));
  // Values outside 0 to 5 are passed on as -1. The range is tested before the conversion to int,
  // so a very large number cannot wrap into a valid level: 3 stays 3, while 7 and -4 both become
  // -1.
  oc.verbosity = *verbosity < 0 || *verbosity > 5 ? -1 : int(*verbosity);
  auto rotate = ctx.reg.getBool("node.log_rotate");
  if (!rotate) return std::unexpected(errors::Str(rotate.error()));
  oc.rotate = *rotate;
  // The rotation settings are read only when rotation is on, so an unreadable size or age does not
  // stop a command that does not rotate its log.
  if (oc.rotate) {
    auto size = ctx.reg.getInt("node.log_maxsize");
    auto age = ctx.reg.getInt("node.log_maxage");
    auto backups = ctx.reg.getInt("node.log_maxbackups");
    auto compress = ctx.reg.getBool("node.log_compress");
    // The three numbers share one result type and can be checked in a loop, which reports the
    // first bad one in the order size, age, backups. The flag for compression has another type and
    // is checked separately. No result may be dereferenced before these checks.
    for (const auto* r : {&size, &age, &backups})
      if (!*r) return std::unexpected(errors::Str(r->error()));
    if (!compress) return std::unexpected(errors::Str(compress.error()));
    oc.maxSizeMB = int(*size);
    oc.maxAgeDays = int(*age);
    oc.maxBackups = int(*backups);
    oc.compress = *compress;
  }
  // Replaces the provisional log output that Execute set up at the start; messages logged earlier
  // in this function still went there.
  if (auto ok = log::SetupRootOutput(oc); !ok) return std::unexpected(errors::Str(ok.error()));
  return {};
}

}  // namespace

// Turns an error into the text shown to the user. A null error gives an empty string, an error
// that asError recognises gives its text without the trace, and others give their plain message.
std::string errorText(const errors::Err& e) {
  if (!e) return "";
  if (auto r = errors::asError(e)) return r->ErrorNoTrace();
  return e->Message();
}

// Returns the exit code: 0 after a successful command or when help was printed, 1 after a usage
// mistake or a failed step. The parser, the commands and the option variables are locals that stay
// alive until the chosen command has returned.
int Execute(int argc, char** argv, Context& ctx) {
  // Until the configuration says otherwise, the log goes to standard error (coloured on a terminal).
  (void)log::SetupRootOutput(log::OutputConfig{.verbosity = 5, .color = log::ColorTerminal(), .toStderr = true});

  CLI::App root{"Server daemon for Tamrin blockchain, key management and global system state", "vynhubd"};
  root.footer("");
  root.formatter(helpFormatter());  // the commands added below take it over
  std::string configFlag;
  // A plain option and not a registry key, because its value must be known before the registry can
  // read the file it names.
  root.add_option("--config", configFlag, "Config file path (default : $HOME/.tamrin/vynhubd/config.toml)");
  // Commands are held by pointer so that they stay in place while the vector grows. The references
  // returned by makeCmd and the parser's references to args both depend on this.
  std::vector<std::unique_ptr<Command>> cmds;
  // Adds a subcommand under the given parent and returns a reference to its Command, which the
  // caller uses to declare arguments and flags. The parent may itself be a subcommand, as with
  // wallet create.
  auto makeCmd = [&](CLI::App& parent, const char* name, const char* help, const char* usage, RunFn run) -> Command& {
    auto c = std::make_unique<Command>();
    c->app = parent.add_subcommand(name, help);
    // An option the subcommand does not know is offered to its parent, so "vynhubd init --datadir
    // D" works like "vynhubd --datadir D init". Nested commands pass it up one level at a time.
    c->app->fallthrough();
    c->app->footer(std::string("Usage: ") + usage);
    c->run = std::move(run);
    cmds.push_back(std::move(c));
    return *cmds.back();
  };
  // Names without leading dashes declare positional arguments. With this helper the argument may
  // be left out, and the run function then receives an empty vector.
  auto atMostOne = [](Command& c, const char* name) { c.app->add_option(name, c.args, "")->expected(0, 1); };
  // The parser refuses a missing argument before the run function is reached, but it accepts an
  // empty string, so run functions still test for that.
  auto exactlyOne = [](Command& c, const char* name) { c.app->add_option(name, c.args, "")->required()->expected(1); };

  // Exists only so that addFlags can serve the root too. It is not put in cmds, so selected()
  // returns null when the root stands alone.
  Command rootCmd;
  rootCmd.app = &root;
  addFlags(ctx, rootCmd, rootFlags());

  auto& init = makeCmd(root, "init", "Init a local blockchain.", "vynhubd init <mode> [flags]\n  e.g. vynhubd init dev | vynhubd init --validators 0x.. --validators-amount 400ether | vynhubd init --config <PATH/TO/FILE/config.toml>", runInit);
  atMostOne(init, "mode");
  addFlags(ctx, init, genesisFlags(true, "Mention array of validators address"));

  auto& gread = makeCmd(root, "genesis-read", "Read the genesis block in local blockchain.",
                        "vynhubd genesis-read [data-dir] [flags]\n  e.g. vynhubd genesis-read | vynhubd --datadir <DIR> genesis-read | vynhubd --config <PATH/TO/FILE/config.toml> genesis-read",
                        runReadGenesisBlock);
  gread.app->description(
      "Read the genesis block in local blockchain.\nRead the genesis (first) block from the DB of the local blockchain\n"
      "Default location is used if no folder path is provided.");
  atMostOne(gread, "data-dir");

  auto& gupd = makeCmd(root, "genesis-update", "Update genesis",
                       "vynhubd genesis-update <path> [flags]\n  e.g. vynhubd genesis-update genesis.json | vynhubd --datadir <DIR> genesis-update genesis.json | vynhubd --config <PATH/TO/FILE/config.toml> genesis-update genesis.json",
                       runUpdateGenesis);
  gupd.app->description("Update genesis\nUse the given JSON format genesis file and writes it as the zero'd block (i.e. genesis)");
  exactlyOne(gupd, "path");

  // The reference is used again after parsing, where start is told apart from the other commands
  // for the handling of stop signals.
  auto& start = makeCmd(root, "start", "Start the vyn-hub server.",
                        "vynhubd start <mode> [flags]\n  e.g. vynhubd start dev | vynhubd start --rpcport 8545 --node-account 0 | vynhubd start --config <PATH/TO/FILE/config.toml>",
                        runStart);
  atMostOne(start, "mode");
  addFlags(ctx, start, startFlags());

  auto& attach = makeCmd(root, "attach", "Start an interactive JavaScript environment",
                         "vynhubd attach <ip:port> [flags]\n  e.g. vynhubd attach http://127.0.0.1:8545 | vynhubd attach <DATADIR>/vynhubd/vynhubd.ipc --exec 'eth.blockNumber' | vynhubd --config <PATH/TO/FILE/config.toml> attach http://127.0.0.1:8545",
                         runAttachConsole);
  exactlyOne(attach, "endpoint");
  addFlags(ctx, attach, {{"exec", 0, Type::Text, kNone, "node.exec", Bind::PreRun, "Execute JavaScript statement"}});

  // The null function marks a group: wallet alone prints its help, and the work is done by the
  // create command attached below it.
  auto& wallet = makeCmd(root, "wallet", "wallet configuration", "vynhubd wallet [command]", nullptr);
  auto& create = makeCmd(*wallet.app, "create", "Create new vynhubd wallet.",
                         "vynhubd wallet create <mode> [flags]\n  e.g. vynhubd wallet create dev | vynhubd wallet create --mnemonic '<12 words>' -p <passphrase> | vynhubd --config <PATH/TO/FILE/config.toml> wallet create",
                         runWalletCreate);
  atMostOne(create, "mode");
  addFlags(ctx, create, walletFlags());

  auto& version = makeCmd(root, "version", "Get version information",
                          "vynhubd version [flags]\n  e.g. vynhubd version | vynhubd --config <PATH/TO/FILE/config.toml> version",
                          runVersion);
  (void)version;

  auto& config = makeCmd(root, "config", "retrieve vyn-hub configuration details.", "vynhubd config [command]", nullptr);
  // The lambda adapts a function that takes the registry and an output stream to the signature
  // that Command expects. Passing the stream here decides that the result goes to standard output,
  // apart from the log.
  auto& enode = makeCmd(*config.app, "enode", "Retrieve enode from nodeKey",
                        "vynhubd config enode [flags]\n  e.g. vynhubd --datadir <DIR> config enode | vynhubd --config <PATH/TO/FILE/config.toml> config enode",
                        [](Context& c, const std::vector<std::string>& a) { return runGetEnode(c.reg, a, std::cout); });
  (void)enode;
  auto& encBlock = makeCmd(*config.app, "enc_block", "Get encoded block",
                           "vynhubd config enc_block [mode] [flags]\n  e.g. vynhubd config enc_block dev | vynhubd config enc_block --validators 0x.. --validators-amount 400ether | vynhubd --config <PATH/TO/FILE/config.toml> config enc_block",
                           [](Context& c, const std::vector<std::string>& a) { return runGetEncBlock(c.reg, a, std::cout); });
  encBlock.app->description("Get encoded block\nCreate encoded block(enc_block) from genesis parameters provided else prints out the enc_block provided.");
  // The upper bound of 1 << 20, or 1048576, is in practice no limit: surplus arguments are not
  // refused by the parser but handed on to the run function.
  encBlock.app->add_option("mode", encBlock.args, "")->expected(0, 1 << 20);
  addFlags(ctx, encBlock, genesisFlags(false, "Mention array of validators address or index in keystore"));
  auto& genesis = makeCmd(*config.app, "genesis", "Get genesis details from enc_block provided.",
                          "vynhubd config genesis [flags]\n  e.g. vynhubd config genesis --enc-block <TEXT> | vynhubd --config <PATH/TO/FILE/config.toml> config genesis",
                          [](Context& c, const std::vector<std::string>& a) { return runGetGenesis(c.reg, a, std::cout); });
  genesis.app->add_option("args", genesis.args, "")->expected(0, 1 << 20);
  addFlags(ctx, genesis, {{"enc-block", 0, Type::Text, kNone, "enc_block", Bind::PreRun, "Encoded block to start the blockchain"}});

  // The command that the arguments select: the deepest subcommand parsed.
  auto selected = [&]() -> Command* {
    // Follows the parsed subcommands down from the root. For "wallet create dev" it goes from the
    // root to wallet to create and stops there, since dev is an argument and not a subcommand. If
    // several were parsed at one level, the first one counts.
    CLI::App* at = &root;
    while (true) {
      auto subs = at->get_subcommands();
      if (subs.empty()) break;
      at = subs.front();
    }
    // Maps the parser node back to its Command. The root has no entry, so null means that no
    // subcommand was given.
    for (auto& c : cmds)
      if (c->app == at) return c.get();
    return nullptr;
  };
  // A usage mistake gets the command's usage; any other failure only its error. The error comes last, where
  // a person looks first.
  auto usageMistake = [&](CLI::App* app, const std::string& text) {
    // The usage goes to standard error, so a script that captures standard output does not take it
    // for a result.
    std::cerr << app->help("", CLI::AppFormatMode::Normal) << "\nError: " << text << "\n";
    return 1;
  };
  auto failed = [&](const std::string& text) {
    // The error goes through the log, and so reaches a configured log file, and is also written
    // directly, which does not depend on the verbosity.
    log::Default().Error(text);
    std::cerr << "Error: " << text << "\n";
    return 1;
  };

  try {
    // The parser signals requests for help by exceptions that derive from ParseError. Their
    // handlers must come first, or asking for help would be treated as a usage mistake and end
    // with code 1.
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    Command* c = selected();
    // Help is printed before the configuration is read, so it works even when the configuration
    // file is broken.
    std::cout << (c ? c->app : &root)->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    // Asks for the command reached before the error, so that the usage shown fits what was typed;
    // without one, the root's usage is shown.
    Command* c = selected();
    return usageMistake(c ? c->app : &root, e.what());
  }
  Command* cmd = selected();
  if (cmd != &start) releaseStopSignals();  // only start takes them itself
  // This return comes before readConfig, so printing help for the root or a group does not create
  // the default configuration folder.
  if (!cmd || !cmd->run) {
    // The root or a group alone: its help.
    std::cout << (cmd ? cmd->app : &root)->help();
    return 0;
  }
  if (auto ok = readConfig(ctx, configFlag); !ok) return failed(errorText(ok.error()));
  if (auto ok = applyClientSettings(ctx.reg); !ok) return failed(errorText(ok.error()));
  // Binds the late flags of the chosen command only. For start, node.exec now refers to start's
  // own --exec and the one declared for attach stays unbound. This has to happen before run, which
  // looks these values up by key.
  for (auto& [key, flag] : cmd->preRun) ctx.reg.bind(key, flag);
  if (auto ok = cmd->run(ctx, cmd->args); !ok) return failed(errorText(ok.error()));
  return 0;
}

}  // namespace vyn::cmd::vynhubd
