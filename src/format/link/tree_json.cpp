/*
 * Converts between JSON text and structured trees. Reading first rewrites bare negative zeros,
 * then lets nlohmann parse the text, and finally copies the document into a tree by a recursion of
 * limited depth. An already parsed document enters at that last step. Writing goes through the
 * tree's JSON form and the shared marshaller.
 */
#include "src/format/link/tree_json.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::format::link {
namespace {

using J = nlohmann::json;

// The root has depth 0 and each container adds one, so 101 nested empty arrays pass and 102 fail.
// An error at any level is returned unchanged and the partly built tree is dropped.
errors::Result<structured::Tree> convert(const J& j, int depth) {
  if (depth > kMaxJSONDepth)
    return std::unexpected(errors::E("parse json", errors::K::Invalid, "reason", "nesting too deep", "max_depth",
                                     kMaxJSONDepth));
  switch (j.type()) {
    case J::value_t::null: return structured::Tree();
    case J::value_t::boolean: return structured::Tree(j.get<bool>());
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case J::value_t::number_float: return structured::Tree(j.get<double>());
    case J::value_t::string: return structured::Tree(j.get<std::string>());
    case J::value_t::array: {
      auto l = std::make_shared<structured::List>();
      l->reserve(j.size());
      for (const auto& x : j) {
        auto v = convert(x, depth + 1);
        if (!v) return v;
        l->push_back(std::move(*v));
      }
      return structured::Tree(std::move(l));
    }
    case J::value_t::object: {
      auto m = std::make_shared<structured::Map>();
      for (const auto& [k, x] : j.items()) {
        auto v = convert(x, depth + 1);
        if (!v) return v;
        (*m)[k] = std::move(*v);
      }
      return structured::Tree(std::move(m));
    }
    default: return structured::Tree();
  }
}

// The reader below takes "-0" as the integer 0 and loses its sign, which a float keeps and the writer prints
// back as "-0". Such a token (outside strings, not followed by a fraction or exponent) is given a fraction,
// "-0.0", which reads as the same number with its sign. Returns nothing when the text has no such token.
std::optional<std::string> signedZeros(std::string_view text) {
  std::optional<std::string> out;
  // Everything before this index has already been copied to the output.
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') { inString = true; continue; }
    if (c != '-' || i + 1 >= text.size() || text[i + 1] != '0') continue;
    size_t end = i + 2;
    // A following digit, as in "-01", is left alone so that the parser still rejects it.
    if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E' ||
                              (text[end] >= '0' && text[end] <= '9')))
      continue;
    if (!out) out.emplace().reserve(text.size() + 16);
    out->append(text.substr(copied, end - copied));
    out->append(".0");
    copied = end;
    // The loop's increment then resumes at the first character after the token. For "[-0,1]" the
    // token ends at 3, the output holds "[-0.0", and the closing append adds ",1]".
    i = end - 1;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

errors::Result<structured::Tree> ParseJSONTree(std::string_view text) {
  auto zeros = signedZeros(text);
  // From here the view points into the local string, which must outlive the parse.
  if (zeros) text = *zeros;
  // The last argument turns exceptions off; bad input yields a discarded value instead.
  J j = J::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(errors::E("parse json", errors::K::Invalid, "reason", "invalid JSON"));
  return convert(j, 0);
}

// A zero already parsed as an integer has no sign left to recover here.
errors::Result<structured::Tree> TreeFromJSON(const nlohmann::json& j) { return convert(j, 0); }

errors::Result<std::string> WriteJSONTree(const structured::Tree& t, bool htmlEscape) {
  util::jsonutil::WriteOptions opts;
  opts.htmlEscape = htmlEscape;
  auto s = util::jsonutil::Marshal(structured::ToJSON(t), opts);
  if (!s) return std::unexpected(errors::E("write json", errors::K::Invalid, errors::Str(s.error())));
  return *s;
}

}  // namespace vyn::format::link
