/*
 * Turns Json trees into text, text into trees, and re-indents text without building new values
 * from it. Writer does the recursive output; MarshalTo runs it on the caller's string and Marshal
 * on a new one. Parse checks nesting before handing the text to nlohmann and converts its
 * exceptions to error strings. Indent calls Parse just to validate, then works on the raw
 * characters, which is why its scanner needs no error handling of its own and Pretty keeps numbers
 * as spelled.
 */
#include "src/util/jsonutil/jsonutil.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "eth/common/nesting.hpp"
#include "eth/common/stack.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::util::jsonutil {

namespace {

// Holds references, so opts and out must outlive it. When write returns false, err is set and out
// may end in a partial document, which MarshalTo cuts off.
struct Writer {
  const WriteOptions& opts;
  std::string& out;
  std::string err;

  void newline(size_t depth) {
    out.push_back('\n');
    out += opts.prefix;
    for (size_t i = 0; i < depth; ++i) out += opts.indent;
  }

  bool write(const Json& j, size_t depth) {
    // The root is at depth 0, so with a limit of 10000 a number inside 10000 lists is at depth
    // 10000 and still passes.
    if (depth > eth::kMaxNesting) {
      err = "json: " + eth::nestingError();
      return false;
    }
    // Must come before this node writes anything: the call starts over with the same j and depth
    // on the larger stack, and earlier output would appear twice.
    if (eth::stackLow()) return eth::onLargeStack([&] { return write(j, depth); });
    switch (j.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return true;
      case Json::value_t::boolean:
        out += j.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
        out += std::to_string(j.get<std::int64_t>());
        return true;
      // Kept apart from the signed case so that values above the int64 range, such as
      // 18446744073709551615, do not turn negative.
      case Json::value_t::number_unsigned:
        out += std::to_string(j.get<std::uint64_t>());
        return true;
      case Json::value_t::number_float: {
        double d = j.get<double>();
        if (!std::isfinite(d)) {
          err = "json: unsupported value: " + formatFloatV(d);
          return false;
        }
        appendFloatJSON(out, d);
        return true;
      }
      case Json::value_t::string:
        appendQuoted(out, j.get_ref<const std::string&>(), opts.htmlEscape);
        return true;
      case Json::value_t::binary:
        err = "json: unsupported type: binary";
        return false;
      case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : j) {
          if (!first) out.push_back(',');
          first = false;
          if (!opts.indent.empty()) newline(depth + 1);
          if (!write(e, depth + 1)) return false;
        }
        if (!first && !opts.indent.empty()) newline(depth);
        out.push_back(']');
        return true;
      }
      case Json::value_t::object: {
        out.push_back('{');
        // Pointers into j, not copies: sorting them leaves the tree's own order alone, and j stays
        // unchanged while they are in use.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(j.size());
        for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (opts.sortKeys)
          std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        bool first = true;
        for (const auto& [k, v] : members) {
          if (!first) out.push_back(',');
          first = false;
          if (!opts.indent.empty()) newline(depth + 1);
          appendQuoted(out, *k, opts.htmlEscape);
          out.push_back(':');
          if (!opts.indent.empty()) out.push_back(' ');
          if (!write(*v, depth + 1)) return false;
        }
        if (!first && !opts.indent.empty()) newline(depth);
        out.push_back('}');
        return true;
      }
    }
    return true;
  }
};

}  // namespace

std::expected<void, std::string> MarshalTo(std::string& out, const Json& j, const WriteOptions& opts) {
  std::size_t mark = out.size();
  Writer w{opts, out, {}};
  if (!w.write(j, 0)) {
    out.resize(mark);
    return std::unexpected(std::move(w.err));
  }
  return {};
}

std::expected<std::string, std::string> Marshal(const Json& j, const WriteOptions& opts) {
  std::string out;
  if (auto r = MarshalTo(out, j, opts); !r) return std::unexpected(r.error());
  return out;
}

// Texts nested deeper than eth::kMaxNesting are refused unread ("json: nesting deeper than 10000 levels"), as
// the writer refuses such documents: nothing read or written here recurses deeper than that.
std::expected<Json, std::string> Parse(std::string_view js) {
  if (!eth::jsonDepthWithin(js)) return std::unexpected("json: " + eth::nestingError());
  try {
    return Json::parse(js.begin(), js.end());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> Indent(std::string_view js, std::string_view prefix, std::string_view indent) {
  // Validate first so that the error is the reader's; then re-emit the tokens.
  if (auto probe = Parse(js); !probe) return std::unexpected(probe.error());
  std::string out;
  out.reserve(js.size() * 2);
  int depth = 0;
  bool needIndent = false;  // an opening bracket was written; the newline waits for the first element
  auto newline = [&](int d) {
    out.push_back('\n');
    out += prefix;
    for (int i = 0; i < d; ++i) out += indent;
  };
  std::size_t i = 0;
  while (i < js.size() && (js[i] == ' ' || js[i] == '\t' || js[i] == '\r' || js[i] == '\n')) ++i;
  // Trailing blanks are kept out of the loop and appended unchanged at the end, while leading ones
  // are dropped.
  std::size_t end = js.size();
  while (end > i && (js[end - 1] == ' ' || js[end - 1] == '\t' || js[end - 1] == '\r' || js[end - 1] == '\n')) --end;
  for (; i < end; ++i) {
    char c = js[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // For [1 the bracket sets needIndent, and the 1 then raises depth to 1 and starts its line
    // before being copied.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      newline(++depth);
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        needIndent = true;
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty object or list stays on one line
        } else {
          newline(--depth);
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        // Copies the string whole, so brackets, commas and blanks inside it are not taken for
        // structure. A backslash skips two characters, which keeps an escaped quote from ending
        // the string; Parse has ensured that a closing quote exists.
        std::size_t j = i + 1;
        while (j < end && js[j] != '"') j += js[j] == '\\' ? 2 : 1;
        out.append(js.substr(i, j + 1 - i));
        i = j;
        break;
      }
      default:
        out.push_back(c);
    }
  }
  out.append(js.substr(end));
  return out;
}

std::expected<std::string, std::string> Pretty(std::string_view js) { return Indent(js, "", "  "); }

}  // namespace vyn::util::jsonutil
