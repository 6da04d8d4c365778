/*
 * Makes the named loggers from one default configuration and converts that configuration to and
 * from JSON. Registry::Get walks a path prefix by prefix, merges the settings it finds and makes a
 * logger for each prefix that has some; newLog sets the level and either takes over the parent's
 * handler or makes a new one. Loggers stay in named_, guarded by mu_, as long as the registry
 * lives, so references from Get remain valid. Log::emit sends through the entry holding the
 * default fields, or through the plain logger when there is none.
 */
#include "src/log/log.hpp"

#include <algorithm>
#include <cctype>

#include "src/log/core/handlers/discard.hpp"
#include "src/log/core/handlers/json.hpp"
#include "src/log/core/handlers/memory.hpp"
#include "src/log/handlers/console.hpp"
#include "src/log/handlers/raw.hpp"
#include "src/log/handlers/text.hpp"
#include "src/util/syncutil/task_id.hpp"

namespace vyn::log {

namespace {

Metrics& noopMetrics() {
  static Metrics m;
  return m;
}

// A file configuration without a name counts as no file, so output goes to standard output.
std::shared_ptr<FileConfig> effectiveFile(const std::shared_ptr<FileConfig>& f) {
  return f && !f->Filename.empty() ? f : nullptr;
}

// Compares contents, not pointers; two absent files are equal, one absent and one present are not.
bool sameFile(const std::shared_ptr<FileConfig>& a, const std::shared_ptr<FileConfig>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Empty text and null pointers keep what s inherited. A path can still drop an inherited file by
// giving one with an empty name, since that pointer is not null. Named is not merged, as Get looks
// paths up in the default configuration alone.
void mergeConfig(Config& s, const Config& c) {
  if (!c.Level.empty()) s.Level = c.Level;
  if (!c.Handler.empty()) s.Handler = c.Handler;
  if (c.File) s.File = c.File;
  if (c.TaskID) s.TaskID = std::make_shared<bool>(*c.TaskID);
}

// The default fields of a logger: "logger" with its path, except for console output, and for memory
// output at any level text but exactly "debug".
std::optional<std::string> defaultFieldPath(const Config& c, std::string_view path) {
  if (c.Handler == "console") return std::nullopt;
  if (c.Handler == "memory" && c.Level != "debug") return std::nullopt;
  return std::string(path);
}

}  // namespace

void Log::emit(core::Level l, std::string_view msg, core::Args args) const {
  if (config_.TaskID && *config_.TaskID) {
    args.emplace_back("gid");
    args.emplace_back(util::syncutil::TaskID());
  }
  if (entry_) {
    entry_->logArgs(l, std::string(msg), args);
  } else {
    logger_->logArgs(l, std::string(msg), args);
  }
}

// Dropping entry_ makes emit use logger_, which now has h, and removes the default fields.
// Replacing handler_ too means that a child made later with the same formatter and file takes over
// h; children made earlier keep the old handler.
void Log::Redirect(core::HandlerPtr h, core::Level level) {
  handler_ = h;
  logger_->SetHandler(std::move(h));
  logger_->SetLevel(level);
  entry_.reset();
}

Registry::Registry(Config defConfig, Metrics* metrics)
    : defConfig_(std::move(defConfig)), metrics_(metrics ? metrics : &noopMetrics()) {
  def_ = newLog(defConfig_, defaultFieldPath(defConfig_, "/"), nullptr);
}

std::unique_ptr<Log> Registry::newLog(const Config& c, std::optional<std::string> path, const Log* parent) {
  // The constructor is private and open to Registry as a friend, so std::make_unique cannot call
  // it.
  std::unique_ptr<Log> lg(new Log());
  lg->config_ = c;
  lg->metrics_ = metrics_;
  std::string lvl = c.Level;
  // Only this copy is lowered; config_ keeps the level as written, which defaultFieldPath compares
  // exactly.
  std::transform(lvl.begin(), lvl.end(), lvl.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto [level, err] = core::ParseLevel(lvl);
  if (err) level = core::InfoLevel;
  lg->file_ = effectiveFile(c.File);

  // Taking over the handler also shares its mutex and, with a file, the one RotatingFile behind
  // it. The new logger's writer_ then stays null.
  if (parent && parent->config_.Handler == c.Handler && sameFile(parent->file_, lg->file_)) {
    lg->handler_ = parent->handler_;
  } else {
    metrics_->InstanceCreated();
    core::WriterPtr w = core::Stdout();
    if (lg->file_) {
      lg->writer_ = std::make_shared<RotatingFile>(*lg->file_);
      w = lg->writer_;
      metrics_->FileCreated();
    }
    const std::string& f = c.Handler;
    if (f == "text") {
      lg->handler_ = handlers::text::New(w);
    } else if (f == "console") {
      lg->handler_ = handlers::console::New(w);
    } else if (f == "raw") {
      lg->handler_ = handlers::raw::New(w);
    } else if (f == "memory") {
      lg->handler_ = core::handlers::memory::New();
    } else if (f == "discard") {
      lg->handler_ = core::handlers::discard::Default();
    } else {
      // Unknown and empty formatter names end up here as well as "json".
      lg->handler_ = core::handlers::json::New(w);
    }
  }
  lg->logger_ = std::make_unique<core::Logger>(lg->handler_, level);
  // Without a path name_ stays empty, and the metrics hooks get that empty name.
  if (path) {
    lg->entry_ = lg->logger_->WithField("logger", *path);
    lg->name_ = *path;
  }
  return lg;
}

Log& Registry::Get(std::string_view pathIn) {
  if (pathIn.empty()) return *def_;
  std::string path(pathIn);
  if (path.front() != '/') path.insert(path.begin(), '/');

  // Held until the logger is stored, so two threads asking for the same new path get one logger.
  std::lock_guard g(mu_);
  if (auto it = named_.find(path); it != named_.end()) return *it->second;

  Config s = defConfig_;
  const Log* p = def_.get();
  std::string current = "/";
  std::size_t pos = 0;
  // For "/a/b/c" the prefixes are "/a", "/a/b" and "/a/b/c". With settings for "/a" only, a logger
  // is made for "/a" and later one for the full path with "/a" as its parent, but none for "/a/b".
  while (true) {
    std::size_t next = path.find('/', pos + 1);
    std::string x = next == std::string::npos ? path : path.substr(0, next);
    auto have = named_.find(x);
    if (have != named_.end()) {
      p = have->second.get();
      current = x;
    }
    auto setting = defConfig_.Named.find(x);
    if (setting != defConfig_.Named.end() && setting->second) {
      // Merged even when the prefix already has a logger, because deeper paths still need these
      // settings in s.
      mergeConfig(s, *setting->second);
      if (have == named_.end()) {
        auto made = newLog(s, defaultFieldPath(s, x), p);
        p = made.get();
        named_.emplace(x, std::move(made));
        current = x;
      }
    }
    if (next == std::string::npos) break;
    pos = next;
  }
  // Holds when the loop found or made the logger for the full path, and for "/" without settings
  // of its own, where p is still the default logger.
  if (current == path) return *const_cast<Log*>(p);
  auto made = newLog(s, defaultFieldPath(s, path), p);
  Log& out = *made;
  named_.emplace(path, std::move(made));
  return out;
}

bool Registry::Has(std::string_view path) const {
  std::lock_guard g(mu_);
  return named_.find(path) != named_.end();
}

Registry& Loggers() {
  // Made once, on the first call, and not deleted, so loggers can still be used while static
  // objects are destroyed.
  static Registry* r = [] {
    Config c;
    c.Level = "info";
    c.Handler = "text";
    auto* reg = new Registry(std::move(c));
    core::SetHandler(core::handlers::json::New(core::Stdout()));
    return reg;
  }();
  return *r;
}

namespace {
// Start-up: the default logger exists, and the core's default logger writes JSON to standard output.
[[maybe_unused]] const bool started = (Loggers(), true);
}  // namespace

nlohmann::ordered_json Config::ToJSON() const {
  nlohmann::ordered_json j;
  j["level"] = Level;
  j["formatter"] = Handler;
  if (File) {
    j["file"] = {{"filename", File->Filename},     {"maxsize", File->MaxSize},
                 {"maxage", File->MaxAge},         {"maxbackups", File->MaxBackups},
                 {"localtime", File->LocalTime},   {"compress", File->Compress}};
  }
  if (TaskID) j["gid"] = *TaskID;
  if (!Named.empty()) {
    auto& n = j["named"] = nlohmann::ordered_json::object();
    // A null entry is written as null, which FromJSON reads back as a null pointer and Get skips.
    for (const auto& [k, v] : Named) n[k] = v ? v->ToJSON() : nlohmann::ordered_json(nullptr);
  }
  return j;
}

std::expected<Config, errors::Err> Config::FromJSON(const nlohmann::ordered_json& j) {
  auto bad = [](const std::string& why) {
    return std::unexpected(errors::Err(errors::E("log config", errors::K::Invalid, "reason", why)));
  };
  if (!j.is_object()) return bad("object expected");
  Config c;
  try {
    // A missing key keeps its default. A null level or formatter throws and becomes an Invalid
    // error, while a null "file" or "gid" counts as absent.
    if (j.contains("level")) c.Level = j.at("level").get<std::string>();
    if (j.contains("formatter")) c.Handler = j.at("formatter").get<std::string>();
    if (j.contains("file") && !j.at("file").is_null()) {
      const auto& f = j.at("file");
      auto fc = std::make_shared<FileConfig>();
      fc->Filename = f.value("filename", "");
      fc->MaxSize = f.value("maxsize", 0);
      fc->MaxAge = f.value("maxage", 0);
      fc->MaxBackups = f.value("maxbackups", 0);
      fc->LocalTime = f.value("localtime", false);
      fc->Compress = f.value("compress", false);
      c.File = std::move(fc);
    }
    if (j.contains("gid") && !j.at("gid").is_null()) c.TaskID = std::make_shared<bool>(j.at("gid").get<bool>());
    if (j.contains("named") && j.at("named").is_object()) {
      for (auto it = j.at("named").begin(); it != j.at("named").end(); ++it) {
        if (it.value().is_null()) {
          c.Named[it.key()] = nullptr;
          continue;
        }
        // Each entry is read by the same rules, and the first one that fails ends the whole read
        // with its error.
        auto sub = FromJSON(it.value());
        if (!sub) return std::unexpected(sub.error());
        c.Named[it.key()] = std::make_shared<Config>(std::move(*sub));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  return c;
}

}  // namespace vyn::log
