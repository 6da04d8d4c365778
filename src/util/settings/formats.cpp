// Readers of the configuration file formats. Every reader gives nested tables with lower-case keys.
#include <cctype>
#include <sstream>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "src/util/settings/settings.hpp"

namespace vyn::util::settings {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Keys lower-cased at every level.
Json lowerKeys(const Json& j) {
  if (j.is_object()) {
    Json out = Json::object();
    // Keys that differ only in case fall together, and the later one wins: {"Port":1,"port":2}
    // becomes {"port":2}.
    for (auto it = j.begin(); it != j.end(); ++it) out[lower(it.key())] = lowerKeys(it.value());
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& v : j) out.push_back(lowerKeys(v));
    return out;
  }
  return j;
}

// Recursive copy of a TOML tree into Json. Integers, floats and booleans keep their type, so the
// registry's getters can switch on it later.
Json fromToml(const toml::node& n) {
  if (auto t = n.as_table()) {
    Json out = Json::object();
    for (auto&& [k, v] : *t) out[lower(k.str())] = fromToml(v);
    return out;
  }
  if (auto a = n.as_array()) {
    Json out = Json::array();
    for (auto&& v : *a) out.push_back(fromToml(v));
    return out;
  }
  if (auto s = n.as_string()) return Json(s->get());
  if (auto i = n.as_integer()) return Json(i->get());
  if (auto f = n.as_floating_point()) return Json(f->get());
  if (auto b = n.as_boolean()) return Json(b->get());
  // What remains are dates and times, which Json has no type for; they are kept as the text the
  // library prints.
  std::ostringstream ss;
  n.visit([&](auto&& v) { ss << v; });
  return Json(ss.str());
}

// Gives a plain scalar its type by trying null, boolean, integer and float in turn, and falls back
// to the text itself. The order matters: 8080 would also pass as a float, so the integer test has
// to come first.
Json fromYamlScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return Json(s);  // quoted: a string whatever it looks like
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  // Base 0 honours prefixes: 0x10 is 16, and a leading zero means octal, so 010 is 8.
  if (auto i = parseInt64(s, 0)) return Json(*i);
  // The first character is tested because strtod also accepts words such as "nan" and "infinity",
  // which should stay text here.
  if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+' || s[0] == '.')) {
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // Only a scalar used up to its end is a number: 1.5 is one, while strtod stops at the second
    // dot of 1.2.3 and that stays a string.
    if (end && *end == '\0') return Json(d);
  }
  return Json(s);
}

Json fromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      // A key that cannot be read as a string makes as() throw; parseConfig catches that and
      // reports it as a yaml error.
      for (auto it = n.begin(); it != n.end(); ++it) out[lower(it->first.as<std::string>())] = fromYaml(it->second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (auto it = n.begin(); it != n.end(); ++it) out.push_back(fromYaml(*it));
      return out;
    }
    case YAML::NodeType::Scalar: return fromYamlScalar(n);
    default: return Json(nullptr);
  }
}

// Places value under a dotted key in nested tables.
void put(Json& root, const std::string& key, Json value) {
  // Walks one table per dotted part: "node.rpcport" first steps into "node", then stores the value
  // under "rpcport".
  Json* t = &root;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      (*t)[part] = std::move(value);
      return;
    }
    // A plain value standing in the way is replaced by a table, so "a=1" followed by "a.b=2"
    // leaves only a.b.
    if (!(*t)[part].is_object()) (*t)[part] = Json::object();
    t = &(*t)[part];
    start = dot + 1;
  }
}

// Removes one pair of matching quotes and leaves escapes inside untouched. The size test keeps a
// lone quote character from counting as both ends.
std::string unquote(std::string v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    return v.substr(1, v.size() - 2);
  return v;
}

// key=value or key: value lines; '#' and '!' start comments; dotted keys nest.
Result<Json> fromProperties(std::string_view text) {
  Json out = Json::object();
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    size_t sep = t.find_first_of("=:");
    if (sep == std::string::npos) {
      // A key alone is not an error in this format, unlike in the dotenv and ini readers; it holds
      // an empty string.
      put(out, lower(t), Json(""));
      continue;
    }
    put(out, lower(trim(t.substr(0, sep))), Json(trim(t.substr(sep + 1))));
  }
  return out;
}

// KEY=value lines (an optional "export "); keys stay flat, lower-cased.
Result<Json> fromDotenv(std::string_view text) {
  Json out = Json::object();
  std::istringstream in{std::string(text)};
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the file.
    ++n;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // rfind with position 0 is a prefix test. The second trim removes further blanks between
    // "export" and the name.
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    size_t eq = t.find('=');
    if (eq == std::string::npos) return std::unexpected("dotenv: line " + std::to_string(n) + ": missing '='");
    // The value is trimmed before it is unquoted, so blanks inside the quotes survive. A key given
    // twice keeps its last value.
    out[lower(trim(t.substr(0, eq)))] = unquote(trim(t.substr(eq + 1)));
  }
  return out;
}

// [section] headers and key = value lines; keys before any header stand at top level.
Result<Json> fromIni(std::string_view text) {
  Json out = Json::object();
  std::istringstream in{std::string(text)};
  std::string section;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      // This also refuses a lone "[", so the text has at least two characters when the size minus
      // 2 is taken below.
      if (t.back() != ']') return std::unexpected("ini: line " + std::to_string(n) + ": unclosed section header");
      section = lower(trim(t.substr(1, t.size() - 2)));
      // Keys under [default] go to the top level, as if no header had been read.
      if (section == "default") section.clear();
      continue;
    }
    size_t sep = t.find_first_of("=:");
    if (sep == std::string::npos) return std::unexpected("ini: line " + std::to_string(n) + ": key without value");
    std::string key = lower(trim(t.substr(0, sep)));
    Json v(unquote(trim(t.substr(sep + 1))));
    // Top-level keys are stored as they stand, dots included, while below a section they nest:
    // "rpc.port" under [node] becomes node.rpc.port.
    if (section.empty()) out[key] = v;
    else put(out, section + "." + key, v);
  }
  return out;
}

// HCL: attributes (key = value), blocks (name ["label"] { ... }), strings, numbers, booleans and lists;
// '#', '//' and '/* */' comments.
class HclParser {
 public:
  // Keeps only a view, so the text must outlive the parser. The cursor i_ is not reset, so one
  // parser reads one document.
  explicit HclParser(std::string_view s) : s_(s) {}
  Result<Json> document() {
    Json out = Json::object();
    if (auto ok = body(out, false); !ok) return std::unexpected(ok.error());
    return out;
  }

 private:
  Result<void> fail(const std::string& what) const {
    return std::unexpected("hcl: " + what + " at offset " + std::to_string(i_));
  }
  // Moves past white space and comments. Commas count as white space too, which makes them
  // optional between list items and between the entries of an object.
  void skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
        ++i_;
      } else if (c == '#' || (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/')) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t end = s_.find("*/", i_ + 2);
        // A block comment that is never closed takes the rest of the text.
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        break;
      }
    }
  }
  // Reads names and also bare numbers and booleans, hence the dot and the minus sign: "-1.5" comes
  // out as one word for value() to interpret. Returns nothing, with the cursor unmoved, when no
  // such character is next.
  std::optional<std::string> ident() {
    size_t a = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '-' || s_[i_] == '.'))
      ++i_;
    if (a == i_) return std::nullopt;
    return std::string(s_.substr(a, i_ - a));
  }
  // The cursor must stand on the opening quote; on success it ends just past the closing one.
  Result<std::string> str() {
    ++i_;  // opening quote
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        char e = s_[++i_];
        // Only n and t are translated; after other escapes the character stands for itself, so \"
        // adds a quote without ending the string.
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        out += s_[i_];
      }
      ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(std::string("hcl: unterminated string"));
    ++i_;
    return out;
  }
  // Reads one value and leaves the cursor behind it. Lists call it again for each item, and an
  // opening brace hands over to body(), which also consumes the closing one.
  Result<Json> value() {
    skip();
    if (i_ >= s_.size()) return std::unexpected(std::string("hcl: value expected"));
    char c = s_[i_];
    if (c == '"') {
      auto s = str();
      if (!s) return std::unexpected(s.error());
      return Json(*s);
    }
    if (c == '[') {
      ++i_;
      Json arr = Json::array();
      while (true) {
        skip();
        if (i_ >= s_.size()) return std::unexpected(std::string("hcl: unterminated list"));
        if (s_[i_] == ']') {
          ++i_;
          return arr;
        }
        auto v = value();
        if (!v) return v;
        arr.push_back(*v);
      }
    }
    if (c == '{') {
      ++i_;
      Json obj = Json::object();
      if (auto ok = body(obj, true); !ok) return std::unexpected(ok.error());
      return obj;
    }
    auto word = ident();
    if (!word) return std::unexpected("hcl: unexpected character '" + std::string(1, c) + "'");
    if (*word == "true") return Json(true);
    if (*word == "false") return Json(false);
    // Integers are tried before floats so that 10 stays an integer; 1.5 fails here and is taken by
    // strtod below.
    if (auto n = parseInt64(*word, 0)) return Json(*n);
    char* end = nullptr;
    double d = std::strtod(word->c_str(), &end);
    if (end && *end == '\0') return Json(d);
    return std::unexpected("hcl: unknown value '" + *word + "'");
  }
  // Reads entries into obj until the closing brace when braced, or until the end of the text at
  // top level. The other ending is an error in each case.
  Result<void> body(Json& obj, bool braced) {
    while (true) {
      skip();
      if (i_ >= s_.size()) return braced ? fail("unterminated block") : Result<void>{};
      if (s_[i_] == '}') {
        if (!braced) return fail("unexpected '}'");
        ++i_;
        return {};
      }
      std::optional<std::string> key;
      if (s_[i_] == '"') {
        auto s = str();
        if (!s) return std::unexpected(s.error());
        key = *s;
      } else {
        key = ident();
      }
      if (!key) return fail("key expected");
      skip();
      Json* target = &obj;
      std::string k = lower(*key);
      // Block labels nest: name "label" { ... } is name.label.
      while (i_ < s_.size() && s_[i_] == '"') {
        auto label = str();
        if (!label) return std::unexpected(label.error());
        // For node "main" { ... } this makes "node" a table, steps into it and leaves "main" as
        // the key that receives the block.
        if (!(*target)[k].is_object()) (*target)[k] = Json::object();
        target = &(*target)[k];
        k = lower(*label);
        skip();
      }
      // The sign is optional, which lets a block such as node { ... } take the same path as an
      // attribute.
      if (i_ < s_.size() && (s_[i_] == '=' || s_[i_] == ':')) ++i_;
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // Repeated blocks merge: node { a = 1 } and node { b = 2 } give both keys, and a key in both
      // takes the later value. The merge is one level deep, so a nested table is replaced whole.
      if (v->is_object() && (*target)[k].is_object()) (*target)[k].update(*v);
      else (*target)[k] = *v;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// The extension is compared exactly, so it must come in lower case and without its dot, as
// Registry::readFile passes it. Each success yields an object, which Registry::fileValue and
// setFileValue rely on; library exceptions become error texts.
Result<Json> parseConfig(std::string_view text, std::string_view ext) {
  if (ext == "json") {
    // With exceptions turned off, a syntax error comes back as a discarded value.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::unexpected(std::string("invalid JSON configuration"));
    if (!j.is_object()) return std::unexpected(std::string("JSON configuration is not an object"));
    return lowerKeys(j);
  }
  if (ext == "toml") {
    try {
      auto t = toml::parse(text);
      return fromToml(t);
    } catch (const toml::parse_error& e) {
      std::ostringstream ss;
      ss << "toml: " << e.description() << " (line " << e.source().begin.line << ", column "
         << e.source().begin.column << ")";
      return std::unexpected(ss.str());
    }
  }
  if (ext == "yaml" || ext == "yml") {
    try {
      auto n = YAML::Load(std::string(text));
      // An empty file parses as null in YAML and counts as a configuration without settings.
      if (n.IsNull()) return Json::object();
      if (!n.IsMap()) return std::unexpected(std::string("yaml: configuration is not a mapping"));
      return fromYaml(n);
    } catch (const YAML::Exception& e) {
      return std::unexpected(std::string("yaml: ") + e.what());
    }
  }
  if (ext == "properties" || ext == "props" || ext == "prop") return fromProperties(text);
  if (ext == "dotenv" || ext == "env") return fromDotenv(text);
  if (ext == "ini") return fromIni(text);
  if (ext == "hcl") return HclParser(text).document();
  return std::unexpected("Unsupported Config Type \"" + std::string(ext) + "\"");
}

}  // namespace vyn::util::settings
