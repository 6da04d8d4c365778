#include "src/cmd/cli.hpp"

#include <CLI/CLI.hpp>

#include "src/log/handlers/console.hpp"
#include "src/log/output.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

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

}  // namespace

Tree::Tree(Tool& tool, std::string name, std::string brief, std::string text) : tool_(tool) {
  app_ = std::make_unique<CLI::App>(brief, name);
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
    // Named after the use line's placeholders ("<to_address>", "[nonce]") where it has them.
    std::vector<std::string> names;
    for (size_t at = 0; at < spec.use.size(); ++at) {
      char open = spec.use[at];
      if (open != '<' && open != '[') continue;
      size_t close = spec.use.find(open == '<' ? '>' : ']', at);
      if (close == std::string::npos) break;
      std::string name;
      for (char ch : spec.use.substr(at + 1, close - at - 1))
        name.push_back(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' ? ch : '_');
      names.push_back(name);
      at = close;
    }
    if (names.size() > spec.maxArgs) names.resize(spec.maxArgs);
    c->slots.resize(spec.maxArgs);
    for (size_t i = 0; i < spec.maxArgs; ++i) {
      // Arguments past the named ones (a command that takes any number) are accepted but not listed.
      const bool named = i < names.size();
      std::string name = named ? names[i] : "arg" + std::to_string(i + 1);
      auto* o = c->app->add_option(name, c->slots[i].first, "");
      if (i < spec.minArgs) o->required();
      if (!named && !names.empty()) o->group("");
      c->slots[i].second = o;
    }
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

}  // namespace vyn::cmd
