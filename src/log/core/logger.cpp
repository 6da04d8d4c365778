/*
 * Carries a log call from attached fields to the handler. An attach operation returns a new entry
 * holding the earlier field layers by reference plus what it adds; the call's arguments become the
 * last layer. Logger::log then checks the level, and only for a passing entry merges the layers,
 * stamps the time and calls the handler. The finalised entry is separate from the caller's and
 * comes from a per-thread pool unless the handler is asynchronous. The remaining functions format
 * messages, time stamps, frame names and the plain lines of the default logger.
 */
#include "src/log/core/logger.hpp"

#include <ctime>
#include <mutex>

#include "src/errors/errors.hpp"
#include "src/stack/stack.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::log::core {

namespace {

std::atomic<NowFn> nowFn{nullptr};

// Finalised entries are recycled per thread; a handler that keeps entries gets fresh ones.
struct EntryPool {
  std::vector<std::unique_ptr<Entry>> free;
  ~EntryPool() = default;
};
thread_local EntryPool entryPool;
constexpr std::size_t kPoolMax = 16;

// A reused entry still holds its last level, message and time stamp; Logger::log overwrites them
// all. The pool flag set here decides later whether Release keeps the entry.
std::unique_ptr<Entry> acquire(bool usePool) {
  if (usePool && !entryPool.free.empty()) {
    auto e = std::move(entryPool.free.back());
    entryPool.free.pop_back();
    return e;
  }
  auto e = std::make_unique<Entry>();
  e->pool = usePool;
  return e;
}

// The length of the operator's symbol when an operator name starts at i ("operator()", "operator<<", ...),
// else 0: its brackets and angle brackets are part of the name, not a parameter or template list.
std::size_t operatorNameAt(std::string_view f, std::size_t i) {
  constexpr std::string_view kOp = "operator";
  // The word counts only at the start or after ':' or a blank, so a name such as "myoperator" is
  // not taken for one.
  if (f.compare(i, kOp.size(), kOp) != 0 || (i > 0 && f[i - 1] != ':' && f[i - 1] != ' ')) return 0;
  std::size_t j = i + kOp.size();
  // The call operator is matched apart because '(' is not among the symbols below; there it would
  // open the parameter list.
  if (f.compare(j, 2, "()") == 0) return j + 2 - i;
  while (j < f.size() && std::string_view("+-*/%^&|~!=<>,[]").find(f[j]) != std::string_view::npos) ++j;
  return j - i;
}

}  // namespace

std::string SourceFunction(std::string_view f) {
  // Only what stands outside brackets counts: template arguments and the "(anonymous namespace)" part hold
  // blanks, "::" and parentheses of their own.
  constexpr std::string_view kAnon = "(anonymous namespace)";
  std::size_t start = 0, end = f.size();
  int depth = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (depth == 0) {
      if (f.compare(i, kAnon.size(), kAnon) == 0) {
        i += kAnon.size() - 1;
        continue;
      }
      // In "vyn::Writer::operator<<(int)" start is 13 by now; skipping 10 characters lands on the
      // '(' at 23, which sets end and leaves "operator<<".
      if (std::size_t op = operatorNameAt(f, i)) {
        i += op - 1;
        continue;
      }
      if (c == '(') {  // the parameter list
        end = i;
        break;
      }
      if (c == ':' && i + 1 < f.size() && f[i + 1] == ':') {  // a namespace or class before the name
        start = i + 2;
        ++i;
        continue;
      }
      if (c == ' ') {  // a return type before the name
        start = i + 1;
        continue;
      }
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string(f.substr(start, end - start));
}

TimePoint Now() {
  NowFn fn = nowFn.load(std::memory_order_acquire);
  return fn ? fn() : Clock::now();
}

void SetNow(NowFn fn) { nowFn.store(fn, std::memory_order_release); }

std::string Sprintf(std::string_view format, const std::vector<errors::Value>& values) {
  std::string out;
  std::size_t next = 0;
  auto take = [&] {
    if (next < values.size()) {
      values[next++].appendText(out);
    } else {
      out += "%!v(MISSING)";
    }
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char v = format[i + 1];
      // Both characters are consumed, so "%%d" prints "%d" and takes no value.
      if (v == '%') {
        out += '%';
        ++i;
        continue;
      }
      // The three verbs act alike. Another verb, such as "%x", is copied as it stands and takes no
      // value.
      if (v == 'v' || v == 's' || v == 'd') {
        take();
        ++i;
        continue;
      }
    } else if (c == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      take();
      ++i;
      continue;
    }
    out += c;
  }
  while (next < values.size()) {
    out += " %!(EXTRA ";
    values[next++].appendText(out);
    out += ')';
  }
  return out;
}

void Interface::exitFatal() {
  std::fflush(nullptr);
  std::exit(1);
}

Entry Interface::WithFields(const Fields& fields) const { return WithFields(static_cast<const Fielder*>(&fields)); }

// ---- Entry

Entry Entry::withLayer(Fields f) const {
  Entry e(logger);
  e.layers.reserve(layers.size() + 1);
  e.layers = layers;
  e.layers.push_back(std::make_shared<const Fields>(std::move(f)));
  // Start and message travel along, so Stop still works after more fields are attached to a
  // watched entry.
  e.start = start;
  e.message = message;
  return e;
}

Entry Entry::WithFields(const Fielder* fielder) const {
  if (fielder == nullptr) {
    Entry e(logger);
    e.layers = layers;
    return e;
  }
  return withLayer(fielder->LogFields());
}

Entry Entry::WithField(std::string name, errors::Value value) const {
  return withLayer(Fields({std::make_shared<const Field>(Field{false, std::move(name), std::move(value)})}));
}

Entry Entry::WithDuration(std::chrono::nanoseconds d) const {
  // Whole milliseconds, cut toward zero: 1999 microseconds give 1.
  return WithField("duration", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

Entry Entry::WithError(const errors::Err& err) const {
  if (!err) return *this;
  Entry e = WithField("error", err->Message());
  // ShowsStack is asked before Trace, so an error that hides its stack never has its frames
  // fetched here.
  if (auto rec = errors::asError(err); rec && rec->ShowsStack()) {
    auto frames = rec->Trace();
    if (!frames.empty()) {
      const auto& f = frames.front();
      e = e.WithField("source", SourceFunction(f.function) + ": " + f.file + ":" + std::to_string(f.line));
    }
  }
  if (auto* fielder = dynamic_cast<const Fielder*>(err.get())) e = e.WithFields(fielder);
  return e;
}

void Entry::logArgs(Level l, std::string msg, const Args& args) const {
  if (args.empty()) {
    // An entry without a logger drops the message silently.
    if (logger) logger->log(l, *this, std::move(msg));
    return;
  }
  Entry e2 = withLayer(ParseArgs(args));
  if (logger) logger->log(l, e2, std::move(msg));
}

// Logs msg at once, then takes the start time, so the handler's work on that first line is not
// counted in the duration.
Entry Entry::Watch(std::string_view msg) const {
  logArgs(InfoLevel, std::string(msg), {});
  Entry w(logger);
  w.layers = layers;
  if (!fields.empty()) w.layers.push_back(std::make_shared<const Fields>(fields));
  w.message = std::string(msg);
  w.start = Now();
  return w;
}

void Entry::Stop(const errors::Err* err) const {
  // Measured before the fields are built. The watched entry stays unchanged, so Stop may be called
  // again and measures from the same start.
  auto d = Now() - start;
  Entry e = WithDuration(d);
  if (err != nullptr && *err) {
    e.WithError(*err).logArgs(ErrorLevel, message, {});
  } else {
    e.logArgs(InfoLevel, message, {});
  }
}

// Dropping the fields and layers here lets go of the shared field records instead of pinning them
// in the pool. Once 16 entries are free, another one is destroyed on return.
void Entry::Release(std::unique_ptr<Entry> e) {
  if (!e || !e->pool) return;
  e->logger = nullptr;
  e->fields = Fields();
  e->layers.clear();
  if (entryPool.free.size() < kPoolMax) entryPool.free.push_back(std::move(e));
}

// Equal names are not folded: layers a=1 and a=2 give both fields, the earlier first.
Fields Entry::mergedFields() const {
  std::size_t n = 0;
  for (const auto& l : layers) n += l->size();
  std::vector<FieldPtr> out;
  out.reserve(n);
  for (const auto& l : layers) out.insert(out.end(), l->begin(), l->end());
  return Fields(std::move(out));
}

namespace {

// The local time of tt in the strftime format; the zone offset goes to offset.
std::string localText(std::time_t tt, const char* format, long* offset = nullptr) {
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  if (offset) *offset = tm.tm_gmtoff;
  return buf;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) {
  // Rounding down keeps nanos from going negative before 1970: -0.5 s splits into -1 s and
  // 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  long off = 0;
  std::string out = localText(Clock::to_time_t(secs), "%Y-%m-%dT%H:%M:%S", &off);
  // A nonzero count also guarantees a digit that stops the trimming loop: ".500000000" becomes
  // ".5".
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char z[16];
    // Without the sign, division and remainder stay positive: -12600 gives "-03:30".
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

std::expected<std::string, std::string> Entry::MarshalJSON() const {
  auto f = fields.MarshalCompactJSON();
  if (!f) return std::unexpected(f.error());
  std::string out = "{\"fields\":";
  out += *f;
  out += ",\"level\":";
  util::jsonutil::appendQuoted(out, String(level), false);
  out += ",\"timestamp\":\"" + FormatRFC3339Nano(timestamp) + "\",\"message\":";
  util::jsonutil::appendQuoted(out, message, false);
  out += '}';
  return out;
}

// ---- Logger

void Logger::log(Level l, const Entry& e, std::string msg) const {
  if (l < level_) return;
  // An entry may be reused only if the handler is done with it when HandleLog returns.
  const bool usePool = !handler_->Asynchronous();
  auto r = acquire(usePool);
  r->logger = this;
  r->fields = e.mergedFields();
  r->level = l;
  r->message = std::move(msg);
  r->timestamp = Now();
  // Goes to StdLog and not back through this logger, so a failing handler cannot call itself in a
  // loop.
  if (auto err = handler_->HandleLog(*r)) StdLog("error logging: " + err->Message());
  Entry::Release(std::move(r));
}

void Logger::logArgs(Level l, std::string msg, const Args& args) const { Entry(this).logArgs(l, std::move(msg), args); }
Entry Logger::Watch(std::string_view msg) const { return Entry(this).Watch(msg); }
Entry Logger::WithDuration(std::chrono::nanoseconds d) const { return Entry(this).WithDuration(d); }
Entry Logger::WithError(const errors::Err& err) const {
  if (!err) return Entry(this);
  return Entry(this).WithError(err);
}
Entry Logger::WithField(std::string name, errors::Value value) const {
  return Entry(this).WithField(std::move(name), std::move(value));
}
Entry Logger::WithFields(const Fielder* fielder) const { return Entry(this).WithFields(fielder); }

// ---- standard process logger and the default logger

void padRight(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  if (s.size() < width) out.append(width - s.size(), ' ');
}

void padLeft(std::string& out, std::string_view s, std::size_t width) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out += s;
}

void StdLog(std::string_view line) {
  static std::mutex mu;
  std::string out = localText(std::time(nullptr), "%Y/%m/%d %H:%M:%S ");
  out += line;
  if (out.back() != '\n') out += '\n';
  // The lock covers only the write; the finished line goes out in one piece, so threads do not mix
  // their lines.
  std::lock_guard g(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string StdLogLine(const Entry& e) {
  std::string out;
  padLeft(out, String(e.level), 5);
  out += ' ';
  padRight(out, e.message, 25);
  for (const auto& f : e.fields) {
    out += ' ';
    out += f->Name;
    out += '=';
    f->Value.appendText(out);
  }
  return out;
}

Logger& Log() {
  static Logger lg(std::make_shared<HandlerFunc>([](const Entry& e) -> errors::Err {
                     StdLog(StdLogLine(e));
                     return nullptr;
                   }),
                   InfoLevel);
  return lg;
}

// Changes the shared logger in place, so entries already made from it use the new handler too.
void SetHandler(HandlerPtr h) { Log().SetHandler(std::move(h)); }

}  // namespace vyn::log::core
