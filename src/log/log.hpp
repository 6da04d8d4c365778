#pragma once
// Named loggers. Code gets a logger by path ("/tamrin/util/ctxutil") with Get and keeps it; each logger
// carries the field "logger" with its path and logs at its configured level through a handler chosen by a
// formatter name ("text", "console", "raw", "json", "memory", "discard"). Settings come from one default
// configuration whose per-path entries apply to every logger at or below that path, the longest prefix
// winning per setting. A logger whose formatter and file equal its parent's writes through the parent's
// handler.
//
//   static auto& lg = log::Get("/tamrin/util/ctxutil");
//   lg.Info("release order", "missing", 2);
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/log/core/logger.hpp"
#include "src/log/rotate.hpp"

namespace vyn::log {

struct Config {
  std::string Level;                                     // "level"
  std::string Handler;                                   // "formatter"
  std::shared_ptr<FileConfig> File;                      // "file", left out when absent
  std::shared_ptr<bool> TaskID;                          // "gid", left out when absent
  std::map<std::string, std::shared_ptr<Config>> Named;  // "named", left out when empty

  nlohmann::ordered_json ToJSON() const;
  static std::expected<Config, errors::Err> FromJSON(const nlohmann::ordered_json& j);
};

// Counting hooks, called with the logger's name.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void Debug(const std::string&) {}
  virtual void Error(const std::string&) {}
  virtual void FileCreated() {}
  virtual void Info(const std::string&) {}
  virtual void InstanceCreated() {}
  virtual void Warn(const std::string&) {}
};

class Log {
 public:
  template <class... A>
  void Debug(std::string_view msg, A&&... a) const {
    metrics_->Debug(name_);
    if (IsDebug()) emit(core::DebugLevel, msg, core::Args{core::Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Info(std::string_view msg, A&&... a) const {
    metrics_->Info(name_);
    if (IsInfo()) emit(core::InfoLevel, msg, core::Args{core::Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Warn(std::string_view msg, A&&... a) const {
    metrics_->Warn(name_);
    if (IsWarn()) emit(core::WarnLevel, msg, core::Args{core::Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Error(std::string_view msg, A&&... a) const {
    metrics_->Error(name_);
    if (IsError()) emit(core::ErrorLevel, msg, core::Args{core::Arg(std::forward<A>(a))...});
  }
  // Logs at fatal level whatever the level, then ends the process with exit status 1.
  template <class... A>
  [[noreturn]] void Fatal(std::string_view msg, A&&... a) const {
    emit(core::FatalLevel, msg, core::Args{core::Arg(std::forward<A>(a))...});
    std::fflush(nullptr);
    std::exit(1);
  }

  bool IsDebug() const { return logger_->level() <= core::DebugLevel; }
  bool IsInfo() const { return logger_->level() <= core::InfoLevel; }
  bool IsWarn() const { return logger_->level() <= core::WarnLevel; }
  bool IsError() const { return logger_->level() <= core::ErrorLevel; }

  const std::string& Name() const { return name_; }
  const Config& GetConfig() const { return config_; }
  const core::HandlerPtr& Handler() const { return handler_; }
  const core::Logger& Logger() const { return *logger_; }
  core::Level Level() const { return logger_->level(); }
  // The file configuration in effect (absent, or with a file name).
  const std::shared_ptr<FileConfig>& File() const { return file_; }

  // Sends this logger's entries to h from now on, passing those at level or above, without its default
  // fields. For a program's start-up, before other tasks log through this logger.
  void Redirect(core::HandlerPtr h, core::Level level);

 private:
  friend class Registry;
  Log() = default;
  void emit(core::Level l, std::string_view msg, core::Args args) const;

  std::unique_ptr<core::Logger> logger_;
  std::optional<core::Entry> entry_;  // carries the default fields; absent: log through the logger itself
  std::string name_;
  Config config_;
  core::HandlerPtr handler_;
  std::shared_ptr<FileConfig> file_;
  std::shared_ptr<RotatingFile> writer_;  // the file this logger created, if any
  Metrics* metrics_ = nullptr;
};

// The loggers made from one default configuration. The process has one (see Get); tests make their own.
class Registry {
 public:
  explicit Registry(Config defConfig, Metrics* metrics = nullptr);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Log& Get(std::string_view path);
  Log& Default() { return *def_; }
  // Whether a logger of that exact path has been made.
  bool Has(std::string_view path) const;

 private:
  std::unique_ptr<Log> newLog(const Config& c, std::optional<std::string> path, const Log* parent);

  Config defConfig_;
  Metrics* metrics_;
  std::unique_ptr<Log> def_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Log>, std::less<>> named_;
};

// The process-wide registry (level "info", formatter "text", standard output) and its loggers.
Registry& Loggers();
inline Log& Get(std::string_view path) { return Loggers().Get(path); }
inline Log& Default() { return Loggers().Default(); }

template <class... A>
void Info(std::string_view msg, A&&... a) {
  Default().Info(msg, std::forward<A>(a)...);
}
template <class... A>
void Debug(std::string_view msg, A&&... a) {
  Default().Debug(msg, std::forward<A>(a)...);
}
template <class... A>
[[noreturn]] void Fatal(std::string_view msg, A&&... a) {
  Default().Fatal(msg, std::forward<A>(a)...);
}

}  // namespace vyn::log
