/*
 * Turns log levels into lower-case names and back, as plain text or as a quoted JSON string.
 * Writing indexes an array by the level's number; reading searches a second table that also holds
 * the alias, so "WARNING" parses to WarnLevel, which is written as "warn".
 */
#include "src/log/core/level.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vyn::log::core {

namespace {

// The index is the Level value, so the order must follow the enum from TraceLevel = 0.
constexpr std::array<std::string_view, 6> levelNames{"trace", "debug", "info", "warn", "error", "fatal"};

struct NamedLevel {
  std::string_view name;
  Level level;
};
constexpr std::array<NamedLevel, 7> levelStrings{{{"trace", TraceLevel},
                                                  {"debug", DebugLevel},
                                                  {"info", InfoLevel},
                                                  {"warn", WarnLevel},
                                                  {"warning", WarnLevel},
                                                  {"error", ErrorLevel},
                                                  {"fatal", FatalLevel}}};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string String(Level l) {
  if (l < 0 || l >= static_cast<int>(levelNames.size())) return {};
  return std::string(levelNames[static_cast<std::size_t>(l)]);
}

const errors::Err& ErrInvalidLevel() {
  // Every failed parse returns this one object, so callers can compare against it.
  static const errors::Err e = errors::Str("invalid level");
  return e;
}

std::pair<Level, errors::Err> ParseLevel(std::string_view text) {
  std::string l = lower(text);
  for (const auto& e : levelStrings) {
    if (e.name == l) return {e.level, nullptr};
  }
  return {InvalidLevel, ErrInvalidLevel()};
}

std::string MarshalLevelJSON(Level l) { return "\"" + String(l) + "\""; }

errors::Err UnmarshalLevelJSON(Level& l, std::string_view data) {
  while (!data.empty() && data.front() == '"') data.remove_prefix(1);
  while (!data.empty() && data.back() == '"') data.remove_suffix(1);
  auto [parsed, err] = ParseLevel(data);
  if (err) return err;
  l = parsed;
  return nullptr;
}

}  // namespace vyn::log::core
