#include "src/cmd/cli.hpp"

#include <CLI/CLI.hpp>

#include "eth/net/http_client.hpp"
#include "src/log/handlers/console.hpp"
#include "src/log/output.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace vyn::cmd {

Tool::Tool()
    : out(&std::cout), err(&std::cerr), in(&std::cin), nowMillis([] {
        return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
      }) {}

namespace {

// The command's names from the root down.
std::string path(const Command& c) {
  std::string p = c.parent ? path(*c.parent) + " " : "";
  return p + c.spec.name;
}

void describe(CLI::App& app, const Command& c) {
  const CommandSpec& s = c.spec;
  std::string footer;
  if (c.parent) {
    std::string use = s.use.empty() ? s.name : s.use;
    footer += "Use: " + (c.parent ? path(*c.parent) + " " : "") + use + (s.run ? " [flags]" : " [command]") + "\n\n";
  }
  if (!s.text.empty()) footer += s.text + (s.text.back() == '\n' ? "" : "\n");
  if (!s.example.empty()) footer += (footer.empty() ? "" : "\n") + std::string("Examples:\n  ") + s.example + "\n";
  app.footer(footer);
}

// The names in the placeholders of a text ("<to address>", "[nonce]") from `at` on, as the parser takes them
// ("to_address"). With leadingOnly, only the placeholders that follow one another from `at`: a literal word or
// a flag ends them.
std::vector<std::string> placeholders(std::string_view text, size_t at, bool leadingOnly) {
  std::vector<std::string> names;
  for (; at < text.size(); ++at) {
    char open = text[at];
    if (open != '<' && open != '[') {
      if (leadingOnly && open != ' ') break;
      continue;
    }
    size_t close = text.find(open == '<' ? '>' : ']', at);
    if (close == std::string_view::npos) break;
    std::string name;
    for (char ch : text.substr(at + 1, close - at - 1)) {
      bool keep = std::isalnum(static_cast<unsigned char>(ch)) || ch == '-';
      if (keep) name.push_back(ch);
      else if (!name.empty() && name.back() != '_') name.push_back('_');
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    if (!name.empty() && name.front() == '-') name.clear();  // the parser would take it for a flag
    names.push_back(name);
    at = close;
  }
  return names;
}

// The names of a command's arguments: the placeholders of its use line, then, for the arguments past those,
// the placeholders that follow the command's name in its first example ("create <group ID> <jwt-config-file>").
// An empty name: the argument has none.
std::vector<std::string> argumentNames(const CommandSpec& s) {
  std::vector<std::string> names = placeholders(s.use, 0, false);
  std::string_view example = std::string_view(s.example).substr(0, s.example.find('\n'));
  if (size_t at = example.find(" " + s.name + " "); at != std::string_view::npos) {
    std::vector<std::string> shown = placeholders(example, at + s.name.size() + 2, true);
    if (shown.size() > names.size()) names.insert(names.end(), shown.begin() + ptrdiff_t(names.size()), shown.end());
  }
  // A name given twice names nothing the second time.
  for (size_t i = 0; i < names.size(); ++i)
    if (std::find(names.begin(), names.begin() + ptrdiff_t(i), names[i]) != names.begin() + ptrdiff_t(i))
      names[i].clear();
  return names;
}

// Help that lists, after a command's own flags, the flags of the commands above it, which it accepts too,
// under a heading of their own. A flag of the command's own hides one of the same name above it, as when
// parsing.
class HelpFormatter : public CLI::Formatter {
 public:
  // Called right after the command's own flags are listed.
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_subcommands(app, mode);  // within another's help
    return inheritedFlags(app) + CLI::Formatter::make_subcommands(app, mode);
  }

 private:
  std::string inheritedFlags(const CLI::App* app) const {
    std::vector<const CLI::Option*> shown = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
    std::vector<const CLI::Option*> inherited;
    for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent()) {
      for (const CLI::Option* o : up->get_options([up](const CLI::Option* o) {
             return o->nonpositional() && !o->get_group().empty() && o != up->get_help_ptr() && o != up->get_help_all_ptr();
           })) {
        auto hidden = [o](const CLI::Option* near) {
          for (const auto& l : o->get_lnames())
            if (near->check_lname(l)) return true;
          for (const auto& s : o->get_snames())
            if (near->check_sname(s)) return true;
          return false;
        };
        if (std::any_of(shown.begin(), shown.end(), hidden)) continue;
        shown.push_back(o);
        inherited.push_back(o);
      }
    }
    return inherited.empty() ? "" : make_group("Global Options", false, inherited);
  }
};

// The help of a command whose arguments past the named ones are not listed: "..." after the last listed one
// says that more may follow.
class ArgsFormatter : public HelpFormatter {
 public:
  std::string make_option_usage(const CLI::Option* opt) const override {
    return opt->get_group().empty() ? "" : CLI::Formatter::make_option_usage(opt);
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    auto unlisted = app->get_options([](const CLI::Option* o) { return o->get_positional() && o->get_group().empty(); });
    if (unlisted.empty()) return usage;
    size_t end = usage.find_last_not_of(" \n");
    return usage.substr(0, end + 1) + "...\n";
  }
};

std::shared_ptr<CLI::FormatterBase> argsFormatter() {
  static const auto f = std::make_shared<ArgsFormatter>();
  return f;
}

}  // namespace

std::shared_ptr<CLI::FormatterBase> helpFormatter() {
  static const auto f = std::make_shared<HelpFormatter>();
  return f;
}

Tree::Tree(Tool& tool, std::string name, std::string brief, std::string text) : tool_(tool) {
  app_ = std::make_unique<CLI::App>(brief, name);
  app_->formatter(helpFormatter());  // the commands added below take it over
  auto c = std::make_unique<Command>();
  c->app = app_.get();
  c->spec.name = std::move(name);
  c->spec.use = c->spec.name;
  c->spec.brief = std::move(brief);
  c->spec.text = std::move(text);
  describe(*app_, *c);
  root_ = c.get();
  cmds_.push_back(std::move(c));
}

Tree::~Tree() = default;

Command& Tree::add(Command& parent, CommandSpec spec) {
  auto c = std::make_unique<Command>();
  c->parent = &parent;
  c->app = parent.app->add_subcommand(spec.name, spec.brief);
  // Flags of the ancestors are accepted after the command's name too.
  c->app->fallthrough();
  // One positional option per argument, each taking one text as written ("[a,b]" stays one JSON text).
  if (spec.run) {
    std::vector<std::string> names = argumentNames(spec);
    if (names.size() > spec.maxArgs) names.resize(spec.maxArgs);
    c->slots.resize(spec.maxArgs);
    for (size_t i = 0; i < spec.maxArgs; ++i) {
      // Arguments past the named ones (a command that takes any number) are accepted but not listed.
      const bool named = i < names.size() && !names[i].empty();
      std::string name = named ? names[i] : "arg" + std::to_string(i + 1);
      auto* o = c->app->add_option(name, c->slots[i].first, "");
      if (i < spec.minArgs) o->required();
      else if (i >= names.size() && !names.empty()) o->group("");
      c->slots[i].second = o;
    }
    c->app->formatter(argsFormatter());
  }
  c->spec = std::move(spec);
  describe(*c->app, *c);
  cmds_.push_back(std::move(c));
  return *cmds_.back();
}

std::shared_ptr<util::settings::Flag> Tree::flag(Command& cmd, util::settings::FlagSpec spec, std::string_view key,
                                                 Bind when) {
  auto f = util::settings::addFlag(*cmd.app, std::move(spec));
  if (key.empty() || when == Bind::None) return f;
  if (when == Bind::Start) tool_.reg.bind(key, f);
  else cmd.preRun.emplace_back(std::string(key), f);
  return f;
}

void Tree::option(Command& cmd, const std::string& name, std::string* into, const std::string& help) {
  cmd.app->add_option("--" + name, *into, help);
}

Command* Tree::selected() {
  CLI::App* at = app_.get();
  while (true) {
    auto subs = at->get_subcommands();
    if (subs.empty()) break;
    at = subs.front();
  }
  for (auto& c : cmds_)
    if (c->app == at) return c.get();
  return root_;
}

std::string Tree::usage(const Command& cmd) const { return cmd.app->help("", CLI::AppFormatMode::Normal); }

Tree::Parsed Tree::parse(int argc, char** argv) {
  try {
    app_->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *tool_.out << usage(*selected());
    return {};
  } catch (const CLI::CallForAllHelp&) {
    *tool_.out << app_->help("", CLI::AppFormatMode::All);
    return {};
  } catch (const CLI::ParseError& e) {
    Command* c = selected();
    // The usage first, so that the output ends with the one line that says what is wrong.
    *tool_.err << usage(*c) << "\nError: " << e.what() << "\n";
    return {nullptr, 1, e.what()};
  }
  Command* c = selected();
  if (!c->spec.run) {
    *tool_.out << usage(*c);
    return {};
  }
  c->args.clear();
  for (auto& [value, opt] : c->slots) {
    if (static_cast<CLI::Option*>(opt)->count() == 0) break;
    c->args.push_back(value);
  }
  return {c, 0, ""};
}

std::string errorLine(const errors::Err& e) {
  if (!e) return "";
  std::string text;
  if (auto r = errors::asError(e)) text = r->ErrorNoTrace();
  else text = errors::NoTraceText(e);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {
log::core::Logger& reportLogger() {
  static log::core::Logger l = [] {
    auto h = log::handlers::console::New(log::core::Stdout());
    h->WithColor(false);
    return log::core::Logger(h, log::core::InfoLevel);
  }();
  return l;
}
}  // namespace

const log::core::Logger& report() { return reportLogger(); }

void setReportLevel(int verbosity) {
  auto level = log::LevelOfVerbosity(verbosity);
  reportLogger().SetLevel(level ? *level : log::core::FatalLevel);
}

errors::Err makePrivateFolders(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path built;
  for (const auto& part : fs::path(path)) {
    built /= part;
    if (part == fs::path("/") || part.empty()) continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;  // made: the umask may only take rights away
    if (errno == EEXIST && fs::is_directory(built)) continue;
    return errors::E("make folder", errors::K::IO, "folder", built.string(), "reason", std::string(std::strerror(errno)));
  }
  return nullptr;
}

errors::Result<void> applyClientSettings(const util::settings::Registry& reg) {
  if (const std::string bytes = reg.getString("client.max_reply_bytes"); !bytes.empty()) {
    auto n = util::settings::parseUint64(bytes);
    if (!n || *n == 0) return std::unexpected(errors::Str("client.max_reply_bytes: not a positive number of bytes: " + bytes));
    eth::net::setMaxReplyBytes(size_t(*n));
  }
  if (const std::string limit = reg.getString("client.call_timeout"); !limit.empty()) {
    auto d = util::settings::parseDuration(limit);
    if (!d || d->count() <= 0) return std::unexpected(errors::Str("client.call_timeout: not a positive duration: " + limit));
    eth::net::setCallTimeout(std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*d)));
  }
  return {};
}

}  // namespace vyn::cmd
