#pragma once
// The logger core: a Logger filters entries by level and hands each one that passes to its Handler. Entries
// are built by attaching field layers (WithField, WithFields, WithError, WithDuration) and by the values
// given to the level operations; the layers are merged only after the level check passed.
//
//   core::Logger lg(handler, core::InfoLevel);
//   lg.WithField("user", "u1").Info("signed in", "elapsed_ms", 12);
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/value.hpp"
#include "src/log/core/fields.hpp"
#include "src/log/core/level.hpp"

namespace vyn::log::core {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The clock for time stamps (replaceable for tests; set it before logging starts).
using NowFn = TimePoint (*)();
TimePoint Now();
void SetNow(NowFn fn);  // null restores the system clock

class Entry;
class Logger;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual errors::Err HandleLog(const Entry& e) = 0;
  // A handler that keeps entries after HandleLog returned answers true; its logger never recycles entries.
  virtual bool Asynchronous() const { return false; }
};
using HandlerPtr = std::shared_ptr<Handler>;

// A plain function used as a handler.
class HandlerFunc : public Handler {
 public:
  explicit HandlerFunc(std::function<errors::Err(const Entry&)> fn) : fn_(std::move(fn)) {}
  errors::Err HandleLog(const Entry& e) override { return fn_(e); }

 private:
  std::function<errors::Err(const Entry&)> fn_;
};

// Formats a message: each "%v", "%s", "%d" or "{}" takes the next value in its default text form; "%%" is a
// percent sign; values left over are appended as " %!(EXTRA v)"; a placeholder without value prints
// "%!v(MISSING)".
std::string Sprintf(std::string_view format, const std::vector<errors::Value>& values);

// The logging operations shared by Logger and Entry.
class Interface {
 public:
  virtual ~Interface() = default;

  template <class... A>
  void Trace(std::string_view msg, A&&... a) const {
    logArgs(TraceLevel, std::string(msg), Args{Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Debug(std::string_view msg, A&&... a) const {
    logArgs(DebugLevel, std::string(msg), Args{Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Info(std::string_view msg, A&&... a) const {
    logArgs(InfoLevel, std::string(msg), Args{Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Warn(std::string_view msg, A&&... a) const {
    logArgs(WarnLevel, std::string(msg), Args{Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Error(std::string_view msg, A&&... a) const {
    logArgs(ErrorLevel, std::string(msg), Args{Arg(std::forward<A>(a))...});
  }
  template <class... A>
  [[noreturn]] void Fatal(std::string_view msg, A&&... a) const {
    logArgs(FatalLevel, std::string(msg), Args{Arg(std::forward<A>(a))...});
    exitFatal();
  }
  template <class... A>
  void Tracef(std::string_view f, A&&... a) const {
    logArgs(TraceLevel, Sprintf(f, {errors::Value(std::forward<A>(a))...}), {});
  }
  template <class... A>
  void Debugf(std::string_view f, A&&... a) const {
    logArgs(DebugLevel, Sprintf(f, {errors::Value(std::forward<A>(a))...}), {});
  }
  template <class... A>
  void Infof(std::string_view f, A&&... a) const {
    logArgs(InfoLevel, Sprintf(f, {errors::Value(std::forward<A>(a))...}), {});
  }
  template <class... A>
  void Warnf(std::string_view f, A&&... a) const {
    logArgs(WarnLevel, Sprintf(f, {errors::Value(std::forward<A>(a))...}), {});
  }
  template <class... A>
  void Errorf(std::string_view f, A&&... a) const {
    logArgs(ErrorLevel, Sprintf(f, {errors::Value(std::forward<A>(a))...}), {});
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, A&&... a) const {
    logArgs(FatalLevel, Sprintf(f, {errors::Value(std::forward<A>(a))...}), {});
    exitFatal();
  }

  // The level operation behind the templates above.
  virtual void logArgs(Level l, std::string msg, const Args& args) const = 0;

  virtual Entry Watch(std::string_view msg) const = 0;
  virtual Entry WithDuration(std::chrono::nanoseconds d) const = 0;
  virtual Entry WithError(const errors::Err& err) const = 0;
  virtual Entry WithField(std::string name, errors::Value value) const = 0;
  virtual Entry WithFields(const Fielder* fielder) const = 0;
  Entry WithFields(const Fields& fields) const;

 protected:
  [[noreturn]] static void exitFatal();
};

// One log record. Entries made by the attach operations are values owned by their caller; they share their
// field records with the entries they came from. An entry must not outlive its Logger.
class Entry : public Interface {
 public:
  Entry() = default;
  explicit Entry(const Logger* lg) : logger(lg) {}

  const Logger* logger = nullptr;
  Fields fields;  // the merged list; filled when the entry is finalised for a handler
  Level level = InvalidLevel;
  TimePoint timestamp{};
  std::string message;
  TimePoint start{};
  std::vector<std::shared_ptr<const Fields>> layers;
  bool pool = false;

  void logArgs(Level l, std::string msg, const Args& args) const override;
  Entry Watch(std::string_view msg) const override;
  Entry WithDuration(std::chrono::nanoseconds d) const override;
  Entry WithError(const errors::Err& err) const override;
  Entry WithField(std::string name, errors::Value value) const override;
  Entry WithFields(const Fielder* fielder) const override;
  using Interface::WithFields;

  // Logs the watched message with its "duration": at error level with the error attached when err points
  // to an error, else at info level.
  void Stop(const errors::Err* err = nullptr) const;
  // Returns a pooled entry to the pool; nothing for other entries.
  static void Release(std::unique_ptr<Entry> e);

  // The layers concatenated, in order (references, no copies).
  Fields mergedFields() const;

  // The JSON form: {"fields":{...},"level":"info","timestamp":"...","message":"..."}.
  std::expected<std::string, std::string> MarshalJSON() const;

 private:
  Entry withLayer(Fields f) const;
};

class Logger : public Interface {
 public:
  Logger(HandlerPtr handler, Level level) : handler_(std::move(handler)), level_(level) {}

  const HandlerPtr& handler() const { return handler_; }
  Level level() const { return level_; }
  // Not to be called while other tasks log through this logger.
  void SetHandler(HandlerPtr h) { handler_ = std::move(h); }
  void SetLevel(Level l) { level_ = l; }

  void logArgs(Level l, std::string msg, const Args& args) const override;
  Entry Watch(std::string_view msg) const override;
  Entry WithDuration(std::chrono::nanoseconds d) const override;
  Entry WithError(const errors::Err& err) const override;
  Entry WithField(std::string name, errors::Value value) const override;
  Entry WithFields(const Fielder* fielder) const override;
  using Interface::WithFields;

  // Filters by level, finalises the entry (merged fields, level, message, time stamp) and hands it to the
  // handler; a handler error goes to the standard process logger as "error logging: <text>".
  void log(Level l, const Entry& e, std::string msg) const;

 private:
  HandlerPtr handler_;
  Level level_;
};

// A new, unpooled, empty entry of the logger.
inline Entry NewEntry(const Logger* lg) { return Entry(lg); }

// The core's default logger (info level, standard-logger handler until replaced).
Logger& Log();
// Replaces the default logger's handler.
void SetHandler(HandlerPtr h);

// The standard process logger: one line on standard error prefixed with the local date and time
// ("2006/01/02 15:04:05 ").
void StdLog(std::string_view line);

// The line of the standard-logger handler: "%5s %-25s" with level name and message, then " name=value".
std::string StdLogLine(const Entry& e);

// Text helpers shared by the line handlers.
void padRight(std::string& out, std::string_view s, std::size_t width);
void padLeft(std::string& out, std::string_view s, std::size_t width);

// The function of a demangled frame name as the "source" field shows it: without namespaces, classes,
// return type and parameters, template arguments kept whole ("vyn::lru::Cache<K, V>::Get(int) const" gives
// "Get", "void vyn::load<std::vector<int> >(int)" gives "load<std::vector<int> >").
std::string SourceFunction(std::string_view demangled);

// RFC 3339 date and time with nanoseconds (trailing zeros dropped) in the local zone ("Z" for UTC).
std::string FormatRFC3339Nano(TimePoint t);

}  // namespace vyn::log::core
