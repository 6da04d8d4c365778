/*
 * Builds the text, console and raw lines that LineHandler::HandleLog writes under its mutex. Each
 * Line fills a local string without taking the lock, so several threads can format at once. Text
 * and raw lines are stamped with the UTC clock at formatting time, console lines with the time
 * since the handler was made.
 */
#include <cstdio>

#include "src/log/handlers/console.hpp"
#include "src/log/handlers/raw.hpp"
#include "src/log/handlers/text.hpp"

namespace vyn::log::handlers {

namespace {

template <class A>
std::string_view levelText(const A& table, core::Level l) {
  // A level outside the table gives five question marks, the width of the text names.
  if (l < 0 || static_cast<std::size_t>(l) >= table.size()) return "?????";
  return table[static_cast<std::size_t>(l)];
}

void appendField(std::string& out, const core::Field& f) {
  out += ' ';
  out += f.Name;
  out += '=';
  f.Value.appendText(out);
}

}  // namespace

namespace text {

std::string Handler::Line(const core::Entry& e) const {
  std::string out;
  out.reserve(128);
  utc::Now().AppendString(out);
  out += ' ';
  out += levelText(Levels, e.level);
  out += ' ';
  core::padRight(out, e.message, 25);
  const core::Field* errField = nullptr;
  for (const auto& f : e.fields) {
    // A later "error" field replaces the one held, even when its value is absent; in that case no
    // error is printed at all.
    if (f->Name == "error") {
      errField = f.get();
      continue;
    }
    appendField(out, *f);
  }
  if (errField != nullptr && !errField->Value.isAbsent()) appendField(out, *errField);
  out += '\n';
  return out;
}

}  // namespace text

namespace console {

std::string Handler::Line(const core::Entry& e) const {
  auto d = utc::Since(start_);
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d % std::chrono::seconds(1)).count();
  // Read once, so a WithColor call during formatting cannot leave a line half coloured.
  const bool noColor = noColor_.load(std::memory_order_relaxed);
  std::string out;
  out.reserve(128);
  char head[48];
  // 3200 ms gives "   3.200 "; at 12348 seconds the number outgrows the width of 4, and the space
  // flag still keeps one leading blank.
  std::snprintf(head, sizeof head, "% 4lld.%03lld ", secs, ms);
  out += head;
  std::size_t li = e.level >= 0 && e.level < 6 ? static_cast<std::size_t>(e.level) : 0;
  char esc[24];
  std::snprintf(esc, sizeof esc, "\x1b[%d;%dm", Intensities[li], Colors[li]);
  std::string lvl;
  core::padRight(lvl, levelText(Levels, e.level), 5);
  if (noColor) {
    out += lvl;
  } else {
    out += esc;
    out += lvl;
    out += "\x1b[0m";
  }
  out += ' ';
  core::padRight(out, e.message, 20);
  for (const auto& f : e.fields) {
    if (noColor) {
      appendField(out, *f);
      continue;
    }
    out += ' ';
    out += f->Name;
    out += '=';
    out += esc;
    f->Value.appendText(out);
    out += "\x1b[0m";
  }
  out += '\n';
  return out;
}

}  // namespace console

namespace raw {

std::string Handler::Line(const core::Entry& e) const {
  std::string out;
  out.reserve(128);
  utc::Now().AppendString(out);
  out += ' ';
  core::padRight(out, e.message, 25);
  const core::Field* rawField = nullptr;
  for (const auto& f : e.fields) {
    if (f->Name == "raw") {
      // The first "raw" field wins here, and later ones are dropped.
      if (rawField == nullptr) rawField = f.get();
      continue;
    }
    if (f->Name == "logger") continue;
    appendField(out, *f);
  }
  out += '\n';
  if (rawField != nullptr && !rawField->Value.isAbsent()) {
    const std::string* s = rawField->Value.getIf<std::string>();
    // Empty text adds nothing, not even the blank line; a value that is no string, such as 5,
    // gives a null pointer here and is printed.
    if (s == nullptr || !s->empty()) {
      rawField->Value.appendText(out);
      out += "\n\n";
    }
  }
  return out;
}

}  // namespace raw

}  // namespace vyn::log::handlers
