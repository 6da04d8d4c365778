#pragma once
// The command tree of the administrators' tool: one Tool per process (its settings registry and the streams
// and clock the commands use), commands declared from a short spec with their argument rule, flags bound to
// settings keys either at start-up or in the command's pre-run step, and the selection of the command that
// the parsed command line names. The root (src/cmd/vynhubcli) builds the tree; each command tree (admin, and
// later nft and tenant) adds its commands through a Tree.
//
//   auto& get = tree.add(factory, {"get", "get", "Retrieve existing content space factories ...", "", "", 0, 0, runGetFactory});
//   tree.flag(get, {"dry-run", 0, Type::Text, "true", "validate execution but perform no actions"}, "delete.dry_run");
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/log/core/logger.hpp"
#include "src/util/settings/flags.hpp"
#include "src/util/settings/settings.hpp"

namespace CLI {
class App;
class FormatterBase;
}

namespace vyn::cmd {

// What one run of the tool shares.
struct Tool {
  util::settings::Registry reg;
  std::ostream* out;  // standard output
  std::ostream* err;  // standard error
  std::istream* in;   // standard input
  // Milliseconds since the Unix epoch.
  std::function<int64_t()> nowMillis;
  bool logToFile = false;  // the log goes to a file (else to standard error)
  std::string configFile;  // the configuration file given with --config ("" for the default one)
  Tool();
};

using RunFn = std::function<errors::Result<void>(Tool&, const std::vector<std::string>&)>;

struct CommandSpec {
  std::string name;
  std::string use;    // the use line ("set <factory_method> [factory_address]")
  std::string brief;  // short text
  std::string text;   // long text ("" for none)
  std::string example;
  size_t minArgs = 0;
  size_t maxArgs = 0;
  RunFn run;           // none: a group, which shows its help
};

struct Command {
  CLI::App* app = nullptr;
  Command* parent = nullptr;
  CommandSpec spec;
  std::vector<std::string> args;  // the arguments given, in order
  std::vector<std::pair<std::string, void*>> slots;  // one per possible argument (parser's option)
  // Keys bound to flags of this command when it runs (after the configuration is read).
  std::vector<std::pair<std::string, std::shared_ptr<util::settings::Flag>>> preRun;
};

enum class Bind { Start, PreRun, None };

class Tree {
 public:
  // The root command of the program; it owns the CLI application object.
  Tree(Tool& tool, std::string name, std::string brief, std::string text);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Command& root() { return *root_; }
  Tool& tool() { return tool_; }

  // A child of parent.
  Command& add(Command& parent, CommandSpec spec);
  // A flag of the command (its children accept it too). key "" or Bind::None: not bound.
  std::shared_ptr<util::settings::Flag> flag(Command& cmd, util::settings::FlagSpec spec, std::string_view key,
                                             Bind when = Bind::Start);
  // A text option read directly (not a setting), such as the root's configuration file path.
  void option(Command& cmd, const std::string& name, std::string* into, const std::string& help);

  // Parses the command line. Answers the command to run, or (command null) the exit status when parsing
  // alone settles it: help (0), a group called alone shows its help (0), a command-line error is printed on
  // the error stream as the command's usage followed by "Error: <text>" (1, the text in error).
  struct Parsed {
    Command* cmd = nullptr;
    int status = 0;
    std::string error;
  };
  Parsed parse(int argc, char** argv);
  // The usage text of a command.
  std::string usage(const Command& cmd) const;

 private:
  Command* selected();

  Tool& tool_;
  std::unique_ptr<CLI::App> app_;
  std::vector<std::unique_ptr<Command>> cmds_;
  Command* root_ = nullptr;
};

// The help layout of both programs: a command's own flags, then, under "Global Options", the flags of the
// commands above it that it accepts too. Set on a root before its commands are added; they take it over.
std::shared_ptr<CLI::FormatterBase> helpFormatter();

// The text of an error on one line, as a person reads it (no call stack, causes joined with blanks).
std::string errorLine(const errors::Err& e);

// The commands' reports: what a command found or did, as the lines its users and their scripts read, on
// standard output in the log's line form (message, then key=value fields). Log lines (progress, warnings,
// errors) go to standard error. The root sets the level from the verbosity before the command runs.
const log::core::Logger& report();
void setReportLevel(int verbosity);

// Makes the folder and every missing folder above it readable by the owner only (mode 0700): the tool's
// folders under the home folder hold settings and state that lead to secrets. Folders that exist are left
// as they are. The failure names the folder.
errors::Err makePrivateFolders(const std::string& path);

// The limits of the process's clients of other servers, read from the settings of either program (after its
// configuration is read): "client.max_reply_bytes", the largest reply read (CLIENT_MAX_REPLY_BYTES, 64 MiB
// when unset), and "client.call_timeout", how long a client waits for a connection and for each answer
// (CLIENT_CALL_TIMEOUT, "120s" when unset). A value that does not read fails with the key named.
errors::Result<void> applyClientSettings(const util::settings::Registry& reg);

}  // namespace vyn::cmd
