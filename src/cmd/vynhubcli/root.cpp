/*
 * Turns a command line into one command run and an exit status. Execute builds the tree, parses
 * the arguments, loads the settings through readConfig and then calls the chosen command's
 * handler. The handlers for version and get-commit are here, while the admin, nft and tenant trees
 * are added by calls. Settings travel through the registry in Tool: flags are tied to keys such as
 * get_commit.ethurl, and the handlers read those keys. Logging starts on standard error and is
 * redirected once the configured verbosity and log file are known, so readConfig must run before
 * the handler.
 */
#include "src/cmd/vynhubcli/root.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>

#include "eth/abi/bind/bound.hpp"
#include "eth/common/hex.hpp"
#include "eth/types/transaction.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/cmd/nft.hpp"
#include "src/cmd/tenant.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/format/hash/hash.hpp"
#include "src/log/log.hpp"
#include "src/log/core/writer.hpp"
#include "src/log/handlers/console.hpp"
#include "src/log/output.hpp"
#include "src/server/trans/client.hpp"
#include "src/util/progress/progress.hpp"
#include "src/util/settings/flags.hpp"
#include "src/version/version.hpp"

namespace vyn::cmd::vynhubcli {

namespace fs = std::filesystem;
using util::settings::FlagSpec;
using util::settings::Type;

namespace {

std::string homeDir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // pw_dir is tested because building a std::string from a null pointer is undefined. An empty
  // result tells readConfig that no home is known.
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

// Log lines go to standard error, above a progress display when one is drawn: standard output is the
// commands' data, which scripts read.
class StderrLog final : public log::core::Writer {
 public:
  errors::Err Write(std::string_view data) override {
    std::string_view line = data;
    // The line goes to the progress display without its final newline, while the direct write
    // below passes the data unchanged.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (util::progress::PrintAboveActive(line)) return nullptr;
    return log::core::Stderr()->Write(data);
  }
};

void logToStderr(int verbosity, bool color) {
  // A verbosity with no matching level falls back to FatalLevel. Execute calls this with 5 at
  // startup, and readConfig calls it again with the configured value when no log file is set.
  auto level = log::LevelOfVerbosity(verbosity);
  auto h = log::handlers::console::New(std::make_shared<StderrLog>());
  h->WithColor(color);
  log::Default().Redirect(std::move(h), level ? *level : log::core::FatalLevel);
}

// Before every command: the configuration file, then logging.
errors::Result<void> readConfig(Tool& t, const std::string& configFlag) {
  if (!configFlag.empty()) {
    fs::path f(configFlag);
    // The path is split into a folder and a name without its extension: conf/my.toml gives conf
    // and my, and a bare my.toml gives "." and my.
    fs::path folder = f.has_parent_path() ? f.parent_path() : fs::path(".");
    if (auto ok = t.reg.readInConfig(folder, f.stem().string()); !ok)
      return std::unexpected(errors::Str("failed to read config file - " + ok.error()));
  } else {
    fs::path folder;
    if (std::string home = homeDir(); !home.empty()) {
      folder = fs::path(home) / ".tamrin" / "vynhubcli";
      std::error_code ec;
      // With the error_code overload a failed check also yields false, so an unreadable path ends
      // in the creation attempt, whose error is the one returned.
      if (!fs::exists(folder, ec))
        if (auto e = makePrivateFolders(folder.string()))
          return std::unexpected(errors::Str("create config folder failed : folder = " + folder.string() +
                                             ", err = " + errorLine(e)));
    }
    // Without a home the folder is empty, and this is config.toml in the current directory.
    fs::path file = folder / "config.toml";
    std::error_code ec;
    bool exists = fs::exists(file, ec);
    // A missing default file is fine and is skipped. Any other failure to look at it still leads
    // to the read, so the user gets an error and not silently ignored settings.
    if (exists || (ec && ec != std::errc::no_such_file_or_directory)) {
      // The startup logger is still in place here, so the configured verbosity does not yet apply
      // to this line.
      log::Default().Warn("reading from default config file", "filepath", file.string());
      if (auto ok = t.reg.readInConfig(folder.empty() ? fs::path(".") : folder, "config"); !ok)
        return std::unexpected(errors::Str("failed to read config file - " + ok.error()));
    }
  }
  log::OutputConfig oc;
  oc.file = t.reg.getString("log_file");
  auto verbosity = t.reg.getInt("verbosity");
  if (!verbosity) return std::unexpected(errors::Str(verbosity.error()));
  // Outside 1..5 only critical messages pass.
  oc.verbosity = *verbosity >= 1 && *verbosity <= 5 ? int(*verbosity) : 0;
  oc.color = log::ColorTerminal();
  setReportLevel(oc.verbosity);
  if (oc.file.empty()) {
    logToStderr(oc.verbosity, oc.color);
    return {};
  }
  if (auto ok = log::SetupRootOutput(oc); !ok) return std::unexpected(errors::Str(ok.error()));
  // Set only once the file output works; the error path in Execute uses it to decide whether to
  // log the error as well.
  t.logToFile = true;
  return {};
}

std::string localTime(uint64_t unixSeconds) {
  std::time_t tt = std::time_t(unixSeconds);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // The format takes 26 characters before the zone name for a four-digit year, which leaves 37 for
  // the name and one for the terminator. In UTC, 1700000000 gives "2023-11-14 22:13:20 +0000 UTC".
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

}  // namespace

errors::Result<void> runVersion(Tool& t, const std::vector<std::string>&) {
  *t.out << version::Full() << "\n";
  // Flushing first makes a buffered write failure, such as a full disk, show in the stream state
  // tested next.
  t.out->flush();
  if (!*t.out) return std::unexpected(errors::Str("write version: output error"));
  return {};
}

// Derives the content contract's address from the ID inside the hash, then walks that contract's
// CommitPending events over the block range and reports the first match whose sender and block can
// both be read.
errors::Result<void> runGetCommit(Tool& t, const std::vector<std::string>& args) {
  auto& lg = log::Default();
  const std::string& qhash = args.at(0);
  auto h = format::hash::FromString(qhash);
  if (!h) return std::unexpected(h.error());
  // Parsing can succeed and still yield no hash, so the pointer needs its own check before it is
  // dereferenced.
  if (!*h) return std::unexpected(errors::Str("content hash is empty: give the hash of a content version (hq__...)"));
  lg.Debug("content id from hash = " + (*h)->ID.String());
  auto addr = ethutils::IdToAddress((*h)->ID);
  if (!addr) return std::unexpected(addr.error());

  std::string url = t.reg.getString("get_commit.ethurl");
  auto from = t.reg.getInt("get_commit.from_block");
  if (!from) return std::unexpected(errors::Str(from.error()));
  auto to = t.reg.getInt("get_commit.to_block");
  if (!to) return std::unexpected(errors::Str(to.error()));
  // Must come before the casts to uint64_t, where -1 would become 18446744073709551615.
  if (*from < 0 || *to < 0) return std::unexpected(errors::Str("block numbers cannot be negative"));
  auto ec = server::trans::DialMaker(url)();
  if (!ec) return std::unexpected(ec.error());
  // Declared before the contract binding and the iterator, so on every return it is destroyed
  // after them.
  server::trans::ClientCloser closer(*ec);
  uint64_t last = uint64_t(*to);
  // Zero, the flag's default, means the current head: from 10 to 0 with the head at 500 searches
  // 10 to 500.
  if (last == 0) {
    auto head = (*ec)->headerByNumber(std::nullopt);
    if (!head) return std::unexpected(errors::Str(head.error().message));
    last = head->number;
  }
  lg.Debug("flags", "ethurl", url, "from-block", *from, "to-Block", *to);

  auto content = contracts::build::NewBaseContent(*addr, *ec);
  if (!content) return std::unexpected(errors::Str(content.error().message));
  eth::bind::FilterOpts fo;
  fo.start = uint64_t(*from);
  fo.end = last;
  auto it = content->FilterCommitPending(&fo);
  if (!it) return std::unexpected(errors::Str(it.error().message));
  bool found = false;
  while ((*it)->Next()) {
    const auto& ev = (*it)->Event;
    // The filter does not select by hash, so each event is compared here, as text, with the
    // argument exactly as given.
    if (ev.ObjectHash != qhash) continue;
    std::string txHex = eth::toHex0x(ev.Raw.txHash.view());
    auto tx = (*ec)->transactionByHash(ev.Raw.txHash);
    // Starts as the "not found" error, which stays when the lookup succeeds without a transaction;
    // a failed lookup replaces it with its own error.
    eth::Result<eth::Address> sender = std::unexpected(eth::Error("transaction not found"));
    if (tx && *tx) sender = eth::recoverSender((*tx)->first);
    else if (!tx) sender = std::unexpected(tx.error());
    if (!sender) {
      lg.Warn("getFromAddress failed", "tx", txHex, "object-hash", ev.ObjectHash, "error", sender.error().message);
      // Remembers the match although its details are unavailable, and goes on in case a later
      // event with the same hash can be resolved.
      found = true;
      continue;
    }
    auto block = (*ec)->headerByNumber(ev.Raw.blockNumber);
    if (!block) {
      lg.Warn("getBlkTime failed", "tx", txHex, "block_number", ev.Raw.blockNumber, "object-hash", ev.ObjectHash,
              "error", block.error().message);
      found = true;
      continue;
    }
    report().Info("block-info", "block-number", ev.Raw.blockNumber);
    report().Info("block-info", "tx-hash", txHex);
    report().Info("block-info", "block-timestamp", localTime(block->time));
    report().Info("block-info", "from", eth::toChecksumHex(*sender));
    report().Info("event-details", "object-hash", ev.ObjectHash);
    report().Info("event-details", "parent-address", eth::toChecksumHex(ev.ParentAddress));
    report().Info("event-details", "space-address", eth::toChecksumHex(ev.SpaceAddress));
    return {};
  }
  // Next returns false both at the end and on a failure, so the error is checked before concluding
  // anything from the search. It takes precedence even over a remembered match.
  if (auto e = (*it)->Error()) return std::unexpected(errors::Str(e->message));
  // A match that produced only warnings still counts as success.
  if (found) return {};
  return std::unexpected(errors::Str("commit hash not found in provided content"));
}

int Execute(int argc, char** argv, Tool& tool) {
  // Until the configuration says otherwise, everything is logged to standard error.
  logToStderr(5, log::ColorTerminal());

  Tree tree(tool, "vynhubcli", "Tamrin Master Client Daemon", "Client daemon for Tamrin blockchain, key management and global system state");
  Command& root = tree.root();
  tree.flag(root, FlagSpec{"verbosity", 0, Type::Int, 3, "Logging verbosity: 0=silent, 1=error, 2=warn, 3=info, 4=debug, 5=detail"},
            "verbosity");
  tree.flag(root, FlagSpec{"log-file", 0, Type::Text, "", "Output log file (absolute path)"}, "log_file");
  // The tree keeps a pointer to this string for parsing, so it must stay alive until parse has
  // returned.
  std::string configFlag;
  tree.option(root, "config", &configFlag, "Config file path");

  // Commands in name order, as the help lists them: admin, get-commit, nft, tenant, version.
  AddAdminCommands(tree);
  auto& getCommit = tree.add(root, {"get-commit", "get-commit <qhash>", "Retrieve commit hash info from block event", "",
                                    "vynhubcli get-commit hq__XXX --from-block 10 --to-block 100 --ethurl http://127.0.0.1:8545",
                                    1, 1, runGetCommit});
  // The key given last is the one runGetCommit reads; change both together.
  tree.flag(getCommit, FlagSpec{"from-block", 0, Type::Int64, 0, "starting block number"}, "get_commit.from_block");
  tree.flag(getCommit, FlagSpec{"to-block", 0, Type::Int64, 0, "to block number (default: current blockNumber)"},
            "get_commit.to_block");
  tree.flag(getCommit, FlagSpec{"ethurl", 0, Type::Text, "http://127.0.0.1:8545", "HTTP-RPC server listening interface"},
            "get_commit.ethurl");
  AddNFTCommands(tree);
  AddTenantCommands(tree);
  tree.add(root, {"version", "version", "Get version information", "", "vynhubcli version", 0, 0, runVersion});

  auto parsed = tree.parse(argc, argv);
  Command* cmd = parsed.cmd;
  if (!cmd) {
    // The parser has printed the usage and the error.
    return parsed.status;
  }
  // One line on standard error; a log file gets it too, for the record.
  auto fail = [&](const errors::Err& e) {
    std::string line = errorLine(e) + SendFailureNote(e);
    *tool.err << "Error: " << line << "\n";
    tool.err->flush();
    // Without a log file the logger writes to standard error too, and the message would appear
    // twice.
    if (tool.logToFile) log::Default().Error(line);
    return 1;
  };
  tool.configFile = configFlag;
  if (auto ok = readConfig(tool, configFlag); !ok) return fail(ok.error());
  if (auto ok = applyClientSettings(tool.reg); !ok) return fail(ok.error());
  // Only the chosen command's bindings are applied, right before its handler reads the registry.
  for (auto& [key, flag] : cmd->preRun) tool.reg.bind(key, flag);
  if (auto ok = cmd->spec.run(tool, cmd->args); !ok) return fail(ok.error());
  return 0;
}

}  // namespace vyn::cmd::vynhubcli
