#pragma once
// A program's settings as one registry of dotted, case-insensitive keys ("node.rpcport" is "NODE.RPCPORT").
// Each key's value comes from the first of: the command-line flag bound to it, when that flag was given; the
// environment variable named after the key (upper case, "." replaced by "_"; an empty value counts as unset);
// the configuration file; the default of the flag bound to it. Reads convert the value found; a value that
// cannot be converted is an error with the converter's text, so a bad setting stops the command reading it.
//
//   settings::Registry reg;
//   reg.bind("node.rpcport", rpcportFlag);       // a Flag made by addFlag (flags.hpp)
//   reg.readInConfig("/etc/vyn", "daemon");      // daemon.json, daemon.toml, daemon.yaml ... first found
//   auto port = reg.getInt("node.rpcport");
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyn::util::settings {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

enum class Type { Text, Bool, Int, Int64, Uint, Uint64, Duration, TextList };

// A command-line flag: its declaration, and what the parser found.
struct Flag {
  std::string name;       // long name without dashes ("log-file")
  char shorthand = 0;     // one-letter form, 0 when none
  Type type = Type::Text;
  Json def;               // default value (string, bool, integer or list of strings)
  std::string help;
  bool changed = false;   // given on the command line
  std::string text;       // the text given (all types but lists)
  std::vector<std::string> list;  // the items given (text lists)
};

// Where a key's value came from.
enum class Source { None, Flag, Env, File, Default };

struct Found {
  Source source = Source::None;
  Json value;  // as found: a flag's text or items, the environment's text, the file's typed value
};

// The file extensions tried, in this order, when a folder is searched for a configuration file.
const std::vector<std::string>& supportedExtensions();

// Parses a configuration text in the format its extension names ("toml", "json", "yaml", "yml",
// "properties", "props", "prop", "hcl", "dotenv", "env", "ini") into nested tables with lower-case keys.
Result<Json> parseConfig(std::string_view text, std::string_view extension);

class Registry {
 public:
  using EnvFn = std::function<std::optional<std::string>(const std::string& name)>;
  // env: where variables are read (default: the process environment).
  explicit Registry(EnvFn env = {});

  // Ties a key to a flag; binding the key again replaces the earlier flag.
  void bind(std::string_view key, std::shared_ptr<Flag> flag);
  std::shared_ptr<Flag> boundFlag(std::string_view key) const;

  // Reads a configuration file in the format of its extension; its values replace those of a file read before.
  Result<void> readFile(const std::filesystem::path& file);
  // Looks in folder for baseName with each supported extension in order and reads the first that exists.
  // Fails with `Config File "<base>" Not Found in "[<folder>]"` when there is none.
  Result<void> readInConfig(const std::filesystem::path& folder, std::string_view baseName);
  // The file read last (empty before any).
  const std::filesystem::path& configFile() const { return file_; }
  // Sets a value as if the configuration file held it (tests and programmatic overrides).
  void setFileValue(std::string_view key, Json value);

  // The environment variable of a key: NODE_RPCPORT for node.rpcport.
  static std::string envName(std::string_view key);

  Found find(std::string_view key) const;
  bool isSet(std::string_view key) const { return find(key).source != Source::None; }

  // Conversions. A key with no value anywhere reads as "", false, 0 or an empty list.
  // Text: strings as they are, numbers in decimal, booleans as true/false, lists joined with ",".
  std::string getString(std::string_view key) const;
  // true/false, also 1, 0, t, f and capitalised forms.
  Result<bool> getBool(std::string_view key) const;
  // Signed decimal (also 0x, 0o, 0b prefixes), 64 bits.
  Result<int64_t> getInt(std::string_view key) const;
  // The value's text parsed as an unsigned decimal of 64 bits: no sign, fraction or prefix.
  Result<uint64_t> getUint64(std::string_view key) const;
  // Text with units (30s, 10m, 1h30m); a number without a unit is refused, but for 0.
  Result<std::chrono::nanoseconds> getDuration(std::string_view key) const;
  // A duration that a task waits between its runs: 0 (none given: the task's own choice) or at least `least`.
  Result<std::chrono::nanoseconds> getInterval(std::string_view key, std::chrono::nanoseconds least) const;
  // A TCP or UDP port: an integer from 0 to 65535.
  Result<uint16_t> getPort(std::string_view key) const;
  // A list in the file, the items given to a list flag, white-space separated words of a text.
  std::vector<std::string> getStringList(std::string_view key) const;

 private:
  static std::string lower(std::string_view s);
  // Where a key's value came from, as a person reads it ("configuration file /etc/x/daemon.toml").
  std::string origin(std::string_view key, const Found& f) const;
  // A conversion error names the key and the origin of the value after the converter's own text.
  template <class T>
  Result<T> named(std::string_view key, const Found& f, Result<T> r) const {
    if (!r) return std::unexpected(r.error() + " (setting " + lower(key) + ", from the " + origin(key, f) + ")");
    return r;
  }
  std::optional<Json> fileValue(const std::string& key) const;

  EnvFn env_;
  std::map<std::string, std::shared_ptr<Flag>> flags_;
  Json file_data_ = Json::object();
  std::filesystem::path file_;
};

// The text form of a value (see getString).
std::string textOf(const Json& v);
// Unsigned and signed decimal parsing with the messages of the common number parser
// (`strconv.ParseUint: parsing "-1": invalid syntax`, `... value out of range`).
Result<uint64_t> parseUint64(std::string_view s);
Result<int64_t> parseInt64(std::string_view s, int base = 10);
Result<bool> parseBool(std::string_view s);
// A duration text with units ("0" alone may go without).
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace vyn::util::settings
