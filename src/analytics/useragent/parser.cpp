/*
 * Loads lists of user-agent rules from YAML and applies them to texts. FromYaml compiles the
 * expressions into three ordered lists, for agents, operating systems and devices, and creates the
 * result cache last; Load and Shared both end up there. Parse looks the text up in the cache and,
 * on a miss, walks each list on its own up to the first match, where match captures the groups and
 * pick turns them into fields. After loading, the rules are only read, and the cache is the one
 * part that changes.
 */
#include "src/analytics/useragent/parser.hpp"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <fstream>
#include <sstream>

#include "src/util/lru/cache.hpp"

namespace vyn::analytics::useragent {
namespace {

constexpr int kCacheEntries = 10000;

// The position in the two arrays is the field number that pick receives, set by the order of the
// keys in FromYaml. The separate flag tells an empty replacement, which blanks the field, from an
// absent one, which falls back to a capture group.
struct Rule {
  std::unique_ptr<RE2> re;
  std::array<std::string, 5> replacement;  // per list: which fields they fill, see below
  std::array<bool, 5> hasReplacement{};
};

// "$1".."$9" in a replacement become the capture groups (absent groups: empty); the result is trimmed.
std::string substitute(const std::string& tpl, const std::array<std::string, 10>& groups) {
  std::string out;
  for (size_t i = 0; i < tpl.size(); ++i) {
    // A "$" at the end or before anything but 1 to 9 is copied as it is. Inserted group text is
    // not scanned again, so a "$1" inside a user agent stays literal.
    if (tpl[i] == '$' && i + 1 < tpl.size() && tpl[i + 1] >= '1' && tpl[i + 1] <= '9') {
      out += groups[static_cast<size_t>(tpl[i + 1] - '0')];
      ++i;
    } else {
      out.push_back(tpl[i]);
    }
  }
  // Trimming matters when a group is absent: "Other App $1" with an empty group gives "Other App"
  // without the trailing space.
  size_t b = out.find_first_not_of(" \t"), e = out.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

// Matches and returns the groups 1..9 (group 0 unused).
bool match(const RE2& re, std::string_view text, std::array<std::string, 10>& groups) {
  // Capped at nine because sp has ten slots, the first of which takes the whole match.
  const int n = std::min(re.NumberOfCapturingGroups(), 9);
  std::array<re2::StringPiece, 10> sp;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, sp.data(), n + 1)) return false;
  // All nine entries are rewritten on success, so nothing from an earlier rule remains. A group
  // that took no part in the match has a null data pointer and becomes an empty text.
  for (int i = 1; i <= 9; ++i) groups[static_cast<size_t>(i)] = i <= n && sp[static_cast<size_t>(i)].data() ? std::string(sp[static_cast<size_t>(i)]) : std::string();
  return true;
}

// A field: the replacement when the rule has one (with groups substituted), else the group `dflt` (0: none).
std::string pick(const Rule& r, size_t field, const std::array<std::string, 10>& g, size_t dflt) {
  if (r.hasReplacement[field]) return substitute(r.replacement[field], g);
  return dflt == 0 ? std::string() : g[dflt];
}

}  // namespace

// Defined here so that the header needs neither RE2 nor the cache. The cache is mutable because
// Parse is const and still has to store results.
struct Parser::Rules {
  std::vector<Rule> agents, oses, devices;
  mutable util::lru::Cache<std::string, Client> cache;
};

Parser::Parser() : rules_(std::make_unique<Rules>()) {}
// Must stay in this file: destroying the unique_ptr needs the complete Rules type.
Parser::~Parser() = default;

errors::Result<std::shared_ptr<const Parser>> Parser::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an IO error; errors from the content come from FromYaml and
  // get the path added.
  if (!in) return std::unexpected(errors::E("load user agent rules", errors::K::IO, "file", path, "reason", "cannot open"));
  std::stringstream ss;
  ss << in.rdbuf();
  auto p = FromYaml(ss.str());
  if (!p) return std::unexpected(errors::E("load user agent rules", p.error(), "file", path));
  return p;
}

errors::Result<std::shared_ptr<const Parser>> Parser::FromYaml(std::string_view yaml) {
  static const auto fail = errors::Template("load user agent rules", errors::K::Invalid);
  // The constructor is private, which rules out std::make_shared. The parser is handed out only at
  // the end, so a failure part way discards it whole.
  std::shared_ptr<Parser> p(new Parser());
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    struct List {
      const char* name;
      std::vector<Rule>* out;
      // The order fixes the field numbers used in Parse. An empty key marks a slot that the list
      // does not have.
      std::array<const char*, 5> keys;
    } lists[] = {
        {"user_agent_parsers", &p->rules_->agents, {"family_replacement", "v1_replacement", "v2_replacement", "v3_replacement", ""}},
        {"os_parsers", &p->rules_->oses, {"os_replacement", "os_v1_replacement", "os_v2_replacement", "os_v3_replacement", "os_v4_replacement"}},
        {"device_parsers", &p->rules_->devices, {"device_replacement", "brand_replacement", "model_replacement", "", ""}},
    };
    for (const auto& list : lists) {
      const YAML::Node rules = root[list.name];
      if (!rules || !rules.IsSequence()) return std::unexpected(fail("reason", std::string("missing list ") + list.name));
      for (const auto& n : rules) {
        if (!n["regex"]) return std::unexpected(fail("reason", "rule without regex", "list", list.name));
        RE2::Options opts;
        // RE2 would otherwise log a bad expression itself; here the message goes into the returned
        // error instead.
        opts.set_log_errors(false);
        if (n["regex_flag"] && n["regex_flag"].as<std::string>() == "i") opts.set_case_sensitive(false);
        Rule r;
        r.re = std::make_unique<RE2>(n["regex"].as<std::string>(), opts);
        if (!r.re->ok())
          return std::unexpected(fail("reason", "regex does not compile", "regex", n["regex"].as<std::string>(), "error", r.re->error()));
        for (size_t k = 0; k < 5; ++k) {
          if (list.keys[k][0] != 0 && n[list.keys[k]]) {
            r.replacement[k] = n[list.keys[k]].as<std::string>();
            r.hasReplacement[k] = true;
          }
        }
        list.out->push_back(std::move(r));
      }
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(fail(errors::Str(e.what())));
  }
  // Concurrent mode, because Shared gives all its callers the same parser.
  p->rules_->cache = util::lru::Cache<std::string, Client>::New(kCacheEntries).WithMode(util::lru::Modes.Concurrent);
  return std::shared_ptr<const Parser>(std::move(p));
}

errors::Result<std::shared_ptr<const Parser>> Parser::Shared() {
  // Initialised once, even when several threads arrive together. Callers get copies of the pointer
  // and so share one set of rules and one cache.
  static const errors::Result<std::shared_ptr<const Parser>> shared = Load();
  return shared;
}

Client Parser::Parse(std::string_view userAgent) const {
  // The key is the complete text, so two user agents differing in one character are parsed
  // separately.
  auto got = rules_->cache.GetOrCreate(std::string(userAgent), [&]() -> errors::Result<Client> {
    Client c;
    std::array<std::string, 10> g;
    // When no rule matches, the defaults of Client stay: family "Other" and empty versions.
    for (const auto& r : rules_->agents) {
      if (!match(*r.re, userAgent, g)) continue;
      c.agent.family = pick(r, 0, g, 1);
      c.agent.major = pick(r, 1, g, 2);
      c.agent.minor = pick(r, 2, g, 3);
      c.agent.patch = pick(r, 3, g, 4);
      if (c.agent.family.empty()) c.agent.family = "Other";
      break;
    }
    for (const auto& r : rules_->oses) {
      if (!match(*r.re, userAgent, g)) continue;
      c.os.family = pick(r, 0, g, 1);
      c.os.major = pick(r, 1, g, 2);
      c.os.minor = pick(r, 2, g, 3);
      c.os.patch = pick(r, 3, g, 4);
      c.os.patchMinor = pick(r, 4, g, 5);
      if (c.os.family.empty()) c.os.family = "Other";
      break;
    }
    for (const auto& r : rules_->devices) {
      if (!match(*r.re, userAgent, g)) continue;
      c.device.family = pick(r, 0, g, 1);
      // Default 0 means there is no fallback group, so the brand stays empty without a
      // replacement; the model falls back to group 1, like the family.
      c.device.brand = pick(r, 1, g, 0);
      c.device.model = pick(r, 2, g, 1);
      if (c.device.family.empty()) c.device.family = "Other";
      break;
    }
    return c;
  });
  return got ? got->value : Client{};
}

}  // namespace vyn::analytics::useragent
