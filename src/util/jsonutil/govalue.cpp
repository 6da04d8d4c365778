/*
 * Reads JSON into a tree of GoValue nodes and writes such trees back as compact JSON or as plain
 * print text. Reader is a recursive descent parser: value looks at the first character and hands
 * over to the method for that form, and list and object call value again one level deeper. The
 * methods share the position i and the error text err, and a false return normally ends the parse.
 * Numbers stay text until marshal or text writes them, so exact or float reading is chosen on
 * output.
 */
#include "src/util/jsonutil/govalue.hpp"

#include <algorithm>
#include <cstdlib>

#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::util::jsonutil {

GoValue::GoValue() = default;
GoValue::GoValue(const GoValue&) = default;
GoValue::GoValue(GoValue&&) noexcept = default;
GoValue& GoValue::operator=(const GoValue&) = default;
GoValue& GoValue::operator=(GoValue&&) noexcept = default;
GoValue::~GoValue() = default;

namespace {

// Bounds the recursion of nested lists and objects: a value at depth 1000 is still read, one at
// 1001 is refused.
constexpr int kMaxDepth = 1000;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string charText(char c) {
  auto b = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Bytes outside printable ASCII are shown in hex, a tab as '\x09', so error texts stay printable
  // whatever the input holds.
  if (b < 0x20 || b >= 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
    return buf;
  }
  return std::string("'") + c + "'";
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Spreads the code point over one to four bytes, six bits in each continuation byte: U+00E9
// becomes C3 A9. Callers must replace lone surrogates first, as they are not checked here.
void putUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Parser state over one text. A method for a form starts with i on its first character and, on
// success, leaves i just after its last one.
struct Reader {
  std::string_view s;
  size_t i = 0;
  std::string err;

  // Keeps the first message and returns false, so that a caller can report and stop in one return
  // statement.
  bool fail(std::string text) {
    if (err.empty()) err = std::move(text);
    return false;
  }
  bool eof() { return fail("unexpected end of JSON input"); }
  void skip() {
    while (i < s.size() && blank(s[i])) ++i;
  }

  // Skips leading blanks, then decides by one character. The out node should be fresh, since list
  // and object add to what it already holds.
  bool value(GoValue& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    skip();
    if (i >= s.size()) return eof();
    char c = s[i];
    switch (c) {
      case '{': return object(out, depth);
      case '[': return list(out, depth);
      case '"':
        out.kind = GoValue::Kind::String;
        return string(out.text);
      case 't': return literal("true", out, GoValue::Kind::Bool, true);
      case 'f': return literal("false", out, GoValue::Kind::Bool, false);
      case 'n': return literal("null", out, GoValue::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("invalid character " + charText(c) + " looking for beginning of value");
    }
  }

  bool literal(std::string_view w, GoValue& out, GoValue::Kind k, bool b) {
    // i moves along with the word, so on a mismatch it stands at the wrong character: "trux"
    // reports 'x' and expects 'e'.
    for (size_t k2 = 0; k2 < w.size(); ++k2, ++i) {
      if (i >= s.size()) return eof();
      if (s[i] != w[k2]) return fail("invalid character " + charText(s[i]) + " in literal " + std::string(w) + " (expecting " + charText(w[k2]) + ")");
    }
    out.kind = k;
    out.boolean = b;
    return true;
  }

  // Passes over a run of digits, possibly none; the result tells whether there was at least one.
  bool digits() {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  }

  // Checks the JSON number grammar but converts nothing; the written text is kept, so 1.50 does
  // not lose its zero.
  bool number(GoValue& out) {
    size_t start = i;
    if (s[i] == '-') {
      ++i;
      if (i >= s.size()) return eof();
      if (!(s[i] >= '0' && s[i] <= '9')) return fail("invalid character " + charText(s[i]) + " in numeric literal");
    }
    // A leading zero ends the integer part. "01" is thus read as 0 with the 1 left over, which
    // DecodeWhole then refuses.
    if (s[i] == '0') ++i;
    else digits();
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The end is tested first because the message below reads s[i]; when digits finds none, i
      // has not moved.
      if (i >= s.size()) return eof();
      if (!digits()) return fail("invalid character " + charText(s[i]) + " after decimal point in numeric literal");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size()) return eof();
      if (!digits()) return fail("invalid character " + charText(s[i]) + " in exponent of numeric literal");
    }
    out.kind = GoValue::Kind::Number;
    out.text = std::string(s.substr(start, i - start));
    return true;
  }

  // Reads four hex digits at i and steps past them only when all are good; otherwise i is put on
  // the bad one for the message.
  bool hex4(char32_t& cp) {
    if (i + 4 > s.size()) return eof();
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexVal(s[i + k]);
      if (h < 0) {
        i += k;
        return fail("invalid character " + charText(s[i]) + " in \\u hexadecimal character escape");
      }
      cp = cp * 16 + char32_t(h);
    }
    i += 4;
    return true;
  }

  // Decodes from the opening quote to past the closing one. Raw bytes from 0x80 up are copied
  // unchecked; appendQuoted deals with invalid UTF-8 when the text is written as JSON.
  bool string(std::string& out) {
    ++i;  // opening quote
    out.clear();
    while (true) {
      if (i >= s.size()) return eof();
      char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      // Control characters must come as escapes; a raw line break inside a string is an error.
      if (static_cast<unsigned char>(c) < 0x20) return fail("invalid character " + charText(c) + " in string literal");
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      ++i;
      if (i >= s.size()) return eof();
      char e = s[i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate takes the low one that follows; alone it stands for U+FFFD.
            char32_t lo = 0;
            // A second escape needs six more characters: the backslash, the u and four hex digits.
            if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              size_t save = i;
              i += 2;
              if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                // A failed hex4 has left a message, and fail would keep it over any later one, so
                // it is cleared. Going back to the saved position lets the second escape be read
                // again on its own, where bad hex digits are then reported.
                err.clear();
                i = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          putUtf8(out, cp);
          break;
        }
        default: return fail("invalid character " + charText(e) + " in string escape code");
      }
    }
  }

  bool list(GoValue& out, int depth) {
    ++i;
    out.kind = GoValue::Kind::List;
    skip();
    if (i >= s.size()) return eof();
    if (s[i] == ']') {
      ++i;
      return true;
    }
    while (true) {
      GoValue item;
      // After a comma a value must follow, so "[1,]" fails here on the closing bracket.
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skip();
      if (i >= s.size()) return eof();
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == ']') {
        ++i;
        return true;
      }
      return fail("invalid character " + charText(s[i]) + " after array element");
    }
  }

  bool object(GoValue& out, int depth) {
    ++i;
    out.kind = GoValue::Kind::Map;
    skip();
    if (i >= s.size()) return eof();
    if (s[i] == '}') {
      ++i;
      return true;
    }
    while (true) {
      // The closing brace is accepted only right after the opening one or after a pair; following
      // a comma it fails the test for a quote.
      skip();
      if (i >= s.size()) return eof();
      if (s[i] != '"') return fail("invalid character " + charText(s[i]) + " looking for beginning of object key string");
      std::string key;
      if (!string(key)) return false;
      skip();
      if (i >= s.size()) return eof();
      if (s[i] != ':') return fail("invalid character " + charText(s[i]) + " after object key");
      ++i;
      GoValue v;
      if (!value(v, depth + 1)) return false;
      // Finds the first member not below the key, which keeps members sorted and unique while
      // reading: {"b":1,"a":2,"b":3} ends as a:2, b:3.
      auto it = std::lower_bound(out.members.begin(), out.members.end(), key,
                                 [](const auto& m, const std::string& k) { return m.first < k; });
      if (it != out.members.end() && it->first == key) it->second = std::move(v);
      else out.members.emplace(it, std::move(key), std::move(v));
      skip();
      if (i >= s.size()) return eof();
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == '}') {
        ++i;
        return true;
      }
      return fail("invalid character " + charText(s[i]) + " after object key:value pair");
    }
  }
};

double floatOf(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Writes the tree depth first without blanks. Map members come out in their stored order, so equal
// trees give equal text.
void marshal(std::string& out, const GoValue& v, Numbers n) {
  switch (v.kind) {
    case GoValue::Kind::Null: out += "null"; return;
    case GoValue::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case GoValue::Kind::Number:
      // Exact writes 1.50 as it stands; Float goes through a double and writes 1.5.
      if (n == Numbers::Exact) out += v.text;
      else appendFloatJSON(out, floatOf(v.text));
      return;
    case GoValue::Kind::String: appendQuoted(out, v.text, true); return;
    case GoValue::Kind::List:
      out.push_back('[');
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out.push_back(',');
        marshal(out, v.items[k], n);
      }
      out.push_back(']');
      return;
    case GoValue::Kind::Map:
      out.push_back('{');
      for (size_t k = 0; k < v.members.size(); ++k) {
        if (k) out.push_back(',');
        appendQuoted(out, v.members[k].first, true);
        out.push_back(':');
        marshal(out, v.members[k].second, n);
      }
      out.push_back('}');
      return;
  }
}

// Follows the same walk as marshal, but strings and keys go out without quotes or escapes, so the
// result cannot in general be read back.
void text(std::string& out, const GoValue& v, Numbers n) {
  switch (v.kind) {
    case GoValue::Kind::Null: out += "<nil>"; return;
    case GoValue::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case GoValue::Kind::Number:
      if (n == Numbers::Exact) out += v.text;
      else appendFloatV(out, floatOf(v.text));
      return;
    case GoValue::Kind::String: out += v.text; return;
    case GoValue::Kind::List:
      out.push_back('[');
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out.push_back(' ');
        text(out, v.items[k], n);
      }
      out.push_back(']');
      return;
    case GoValue::Kind::Map:
      out += "map[";
      for (size_t k = 0; k < v.members.size(); ++k) {
        if (k) out.push_back(' ');
        out += v.members[k].first;
        out.push_back(':');
        text(out, v.members[k].second, n);
      }
      out.push_back(']');
      return;
  }
}

}  // namespace

const GoValue* GoValue::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  // Compares key by key and returns a pointer into members, which is valid only while this value
  // lives and its members are not changed.
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

std::expected<GoValue, std::string> DecodeValue(std::string_view s, size_t* consumed) {
  Reader r{s};
  GoValue v;
  if (!r.value(v, 0)) return std::unexpected(r.err);
  // Counts from the start of s, leading blanks included: " 42 x" gives 3. On failure *consumed is
  // left untouched.
  if (consumed) *consumed = r.i;
  return v;
}

// Decodes one value, then uses the consumed length to check that only blanks follow.
std::expected<GoValue, std::string> DecodeWhole(std::string_view s) {
  size_t n = 0;
  auto v = DecodeValue(s, &n);
  if (!v) return v;
  while (n < s.size() && blank(s[n])) ++n;
  if (n < s.size()) return std::unexpected("invalid character " + charText(s[n]) + " after top-level value");
  return v;
}

std::string Marshal(const GoValue& v, Numbers numbers) {
  std::string out;
  marshal(out, v, numbers);
  return out;
}

std::string Text(const GoValue& v, Numbers numbers) {
  std::string out;
  text(out, v, numbers);
  return out;
}

GoValue StringValue(std::string s) {
  GoValue v;
  v.kind = GoValue::Kind::String;
  v.text = std::move(s);
  return v;
}

// The text must already be a valid JSON number, since Exact output copies it unchanged into the
// result.
GoValue NumberValue(std::string jsonText) {
  GoValue v;
  v.kind = GoValue::Kind::Number;
  v.text = std::move(jsonText);
  return v;
}

}  // namespace vyn::util::jsonutil
