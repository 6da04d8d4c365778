/*
 * Finds settings by key and converts them on demand. Getters call find, which asks the bound flag,
 * the environment, the file tables and the flag's default in that order, then convert what it
 * returns and let named() add the key and its origin to an error. Nothing is cached, so a read
 * reflects the flags, variables and file data of that moment; parse the command line and read the
 * file before relying on a value. Keys are lowered on the way in, as the stored ones are.
 */
#include "src/util/settings/settings.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "src/format/duration/duration.hpp"

namespace vyn::util::settings {

namespace fs = std::filesystem;

const std::vector<std::string>& supportedExtensions() {
  // The order decides which file wins: with daemon.json and daemon.toml in one folder,
  // readInConfig takes the JSON one.
  static const std::vector<std::string> k{"json",  "toml", "yaml", "yml", "properties", "props",
                                          "prop",  "hcl",  "dotenv", "env", "ini"};
  return k;
}

Registry::Registry(EnvFn env) : env_(std::move(env)) {
  // An empty function means the caller gave none. Passing one lets a caller supply variables
  // without touching the process environment.
  if (!env_)
    env_ = [](const std::string& name) -> std::optional<std::string> {
      if (const char* v = std::getenv(name.c_str())) return std::string(v);
      return std::nullopt;
    };
}

std::string Registry::lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Registry::envName(std::string_view key) {
  std::string out(key);
  // Only dots and letter case change: "node.rpcport" gives NODE_RPCPORT, while a dash stays a
  // dash.
  for (auto& c : out) c = c == '.' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The flag may be bound before the command line is parsed, since the record is shared and find
// reads it at each call.
void Registry::bind(std::string_view key, std::shared_ptr<Flag> flag) { flags_[lower(key)] = std::move(flag); }

std::shared_ptr<Flag> Registry::boundFlag(std::string_view key) const {
  auto it = flags_.find(lower(key));
  return it == flags_.end() ? nullptr : it->second;
}

Result<void> Registry::readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("open " + file.string() + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string ext = file.extension().string();
  // extension() includes the dot, which parseConfig does not expect.
  if (!ext.empty()) ext.erase(0, 1);
  auto parsed = parseConfig(ss.str(), lower(ext));
  if (!parsed) return std::unexpected(parsed.error());
  // Assigned only after a successful parse, so a failed read leaves the earlier data and path in
  // place. A success replaces the whole tree, including values placed by setFileValue.
  file_data_ = std::move(*parsed);
  file_ = file;
  return {};
}

// The first file that exists settles the search: if it does not parse, its error is returned and
// no other extension is tried.
Result<void> Registry::readInConfig(const fs::path& folder, std::string_view baseName) {
  for (const auto& ext : supportedExtensions()) {
    fs::path p = folder / (std::string(baseName) + "." + ext);
    // With an error_code, a folder that cannot be examined counts as having no file instead of
    // throwing.
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return readFile(p);
  }
  return std::unexpected("Config File \"" + std::string(baseName) + "\" Not Found in \"[" + folder.string() + "]\"");
}

void Registry::setFileValue(std::string_view key, Json value) {
  std::string k = lower(key);
  Json* t = &file_data_;
  size_t start = 0;
  while (true) {
    size_t dot = k.find('.', start);
    std::string part = k.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      (*t)[part] = std::move(value);
      return;
    }
    // A plain value on the path gives way to a table: setting "a.b" when "a" is 1 drops the 1.
    if (!(*t)[part].is_object()) (*t)[part] = Json::object();
    t = &(*t)[part];
    start = dot + 1;
  }
}

// Follows the dotted key one table at a time; the key must already be lower-case. Nothing is
// returned when a part is missing or when the path runs into a plain value.
std::optional<Json> Registry::fileValue(const std::string& key) const {
  const Json* t = &file_data_;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!t->is_object()) return std::nullopt;
    auto it = t->find(part);
    if (it == t->end()) {
      // A flat key with dots ("node.rpcport" in a properties or dotenv file) is found as it stands too.
      auto flat = t->find(key.substr(start));
      if (flat != t->end()) return *flat;
      return std::nullopt;
    }
    if (dot == std::string::npos) return *it;
    t = &*it;
    start = dot + 1;
  }
}

Found Registry::find(std::string_view keyIn) const {
  std::string key = lower(keyIn);
  auto f = flags_.find(key);
  // Without the changed test, a flag that was not given would hide the environment and the file.
  // Flag values arrive here as text or a list of texts, so the getters still convert them.
  if (f != flags_.end() && f->second && f->second->changed) {
    if (f->second->type == Type::TextList) return {Source::Flag, Json(f->second->list)};
    return {Source::Flag, Json(f->second->text)};
  }
  if (auto v = env_(envName(key)); v && !v->empty()) return {Source::Env, Json(*v)};
  // A null in the file counts as found: it reads as an empty or zero value and the flag's default
  // is not used.
  if (auto v = fileValue(key)) return {Source::File, *v};
  if (f != flags_.end() && f->second) return {Source::Default, f->second->def};
  return {};
}

namespace {

// Shortest fixed-notation text of a double, as the common formatter's 'f' with the least digits.
std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Large enough for the longest fixed forms: about 310 characters for the greatest double and
  // under 350 for the smallest. Fixed notation gives 1000000 for 1e6, which parseUint64 can read.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string textOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return floatText(v.get<double>());
    case Json::value_t::array: {
      std::string out;
      // Nested lists are flattened by the recursion: [1,[2,3]] gives "1,2,3".
      for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + textOf(v[i]);
      return out;
    }
    default: return v.dump();
  }
}

Result<uint64_t> parseUint64(std::string_view s) {
  std::string q = "\"" + std::string(s) + "\"";
  // Checked first because from_chars stops quietly at the first foreign character and would read
  // "12x" as 12. Leading zeros are plain decimal here: "010" is 10.
  if (!isDigits(s)) return std::unexpected("strconv.ParseUint: parsing " + q + ": invalid syntax");
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec == std::errc::result_out_of_range) return std::unexpected("strconv.ParseUint: parsing " + q + ": value out of range");
  return v;
}

// Takes the sign and any prefix off, reads the magnitude as unsigned and puts the sign back last.
// Prefixes are recognised only with base 0; with base 10, "0x1F" is refused.
Result<int64_t> parseInt64(std::string_view s, int base) {
  std::string q = "\"" + std::string(s) + "\"";
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int b = base;
  if (base == 0) {
    b = 10;
    // The size tests require a digit after the prefix: "0x1F" becomes "1F" in base 16, which is
    // 31, while a lone "0" stays decimal.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) b = 16, body.remove_prefix(2);
    else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) b = 8, body.remove_prefix(2);
    else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) b = 2, body.remove_prefix(2);
    else if (body.size() > 1 && body[0] == '0') b = 8, body.remove_prefix(1);
  }
  if (body.empty()) return std::unexpected("strconv.ParseInt: parsing " + q + ": invalid syntax");
  uint64_t mag = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), mag, b);
  if (r.ptr != body.data() + body.size() && r.ec != std::errc::result_out_of_range)
    return std::unexpected("strconv.ParseInt: parsing " + q + ": invalid syntax");
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without it.
  if (r.ec == std::errc::result_out_of_range || mag > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)))
    return std::unexpected("strconv.ParseInt: parsing " + q + ": value out of range");
  // Negated while still unsigned, where wrapping is defined; negating the least int64 as a signed
  // number would overflow.
  return neg ? int64_t(0 - mag) : int64_t(mag);
}

// Exact matches only: "yes", "on" or "tRUE" is an error, not false.
Result<bool> parseBool(std::string_view s) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto y : yes)
    if (s == y) return true;
  for (auto n : no)
    if (s == n) return false;
  return std::unexpected("strconv.ParseBool: parsing \"" + std::string(s) + "\": invalid syntax");
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  // A number alone says nothing of its unit: "1" meant as a second must not run a task every nanosecond.
  auto d = format::duration::ParseStandard(s);
  if (!d) return std::unexpected(d.error());
  return *d;
}

std::string Registry::origin(std::string_view key, const Found& f) const {
  switch (f.source) {
    case Source::Flag: {
      auto flag = boundFlag(key);
      // The flag's own name can differ from the key, so the message shows what the user typed; the
      // key stands in when no flag is bound.
      return "flag --" + (flag ? flag->name : lower(key));
    }
    case Source::Env: return "environment variable " + envName(key);
    case Source::File: return file_.empty() ? std::string("configuration file") : "configuration file " + file_.string();
    case Source::Default: return "default";
    case Source::None: break;
  }
  return "nowhere";
}

std::string Registry::getString(std::string_view key) const { return textOf(find(key).value); }

Result<bool> Registry::getBool(std::string_view key) const {
  auto f = find(key);
  // The conversion runs as an immediately called lambda, so each failing return inside it passes
  // through named() once.
  return named(key, f, [&]() -> Result<bool> {
    switch (f.value.type()) {
      case Json::value_t::null: return false;
      case Json::value_t::boolean: return f.value.get<bool>();
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: return f.value.get<int64_t>() != 0;
      case Json::value_t::number_float: return f.value.get<double>() != 0;
      default: return parseBool(textOf(f.value));
    }
  }());
}

Result<int64_t> Registry::getInt(std::string_view key) const {
  auto f = find(key);
  return named(key, f, [&]() -> Result<int64_t> {
    switch (f.value.type()) {
      case Json::value_t::null: return 0;
      case Json::value_t::boolean: return f.value.get<bool>() ? 1 : 0;
      case Json::value_t::number_integer: return f.value.get<int64_t>();
      // The JSON parser stores non-negative integers as unsigned, so an ordinary 8080 from a JSON
      // file arrives here.
      case Json::value_t::number_unsigned: {
        uint64_t u = f.value.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return std::unexpected("strconv.ParseInt: parsing \"" + std::to_string(u) + "\": value out of range");
        return int64_t(u);
      }
      case Json::value_t::number_float: {
        double d = f.value.get<double>();
        if (d != std::trunc(d)) return std::unexpected("strconv.ParseInt: parsing \"" + floatText(d) + "\": invalid syntax");
        return int64_t(d);
      }
      default: return parseInt64(textOf(f.value), 0);
    }
  }());
}

Result<uint64_t> Registry::getUint64(std::string_view key) const {
  auto f = find(key);
  return named(key, f, [&]() -> Result<uint64_t> {
    if (f.value.is_null()) return 0;
    // Going through the text keeps the full unsigned range and refuses signs and fractions alike;
    // a file's 8080.0 prints as "8080" and passes.
    return parseUint64(textOf(f.value));
  }());
}

Result<std::chrono::nanoseconds> Registry::getDuration(std::string_view key) const {
  auto f = find(key);
  return named(key, f, [&]() -> Result<std::chrono::nanoseconds> {
    switch (f.value.type()) {
      case Json::value_t::null: return std::chrono::nanoseconds(0);
      // File numbers take the text path too, so a bare 30 is refused for its missing unit just as
      // "30" from a flag is.
      default: return parseDuration(textOf(f.value));
    }
  }());
}

Result<std::chrono::nanoseconds> Registry::getInterval(std::string_view key, std::chrono::nanoseconds least) const {
  auto d = getDuration(key);
  // With a least of 10s, "10s" and "0" pass and "5s" goes on to the error below. A failed
  // conversion already names its key and is returned unchanged.
  if (!d || d->count() == 0 || *d >= least) return d;
  return named(key, find(key),
               Result<std::chrono::nanoseconds>(std::unexpected(
                   "interval " + format::duration::StandardString(*d) + " is below the least of " + format::duration::StandardString(least))));
}

Result<uint16_t> Registry::getPort(std::string_view key) const {
  auto f = find(key);
  auto n = getInt(key);
  // getInt has already added the key and origin; using named() again would repeat them.
  if (!n) return std::unexpected(n.error());
  // Tested at 64 bits before narrowing, since 65536 cast to uint16_t would turn into 0.
  if (*n < 0 || *n > 65535)
    return named(key, f, Result<uint16_t>(std::unexpected("port " + std::to_string(*n) + " is out of range 0-65535")));
  return uint16_t(*n);
}

// Items of a real list stay whole, even with spaces in them. Other values are split at white space
// only, so an environment text "a,b c" gives "a,b" and "c".
std::vector<std::string> Registry::getStringList(std::string_view key) const {
  auto f = find(key);
  std::vector<std::string> out;
  if (f.value.is_array()) {
    for (const auto& v : f.value) out.push_back(textOf(v));
    return out;
  }
  if (f.value.is_null()) return out;
  std::istringstream words(textOf(f.value));
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

}  // namespace vyn::util::settings
