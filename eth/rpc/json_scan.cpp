/*
 * Finds where JSON values begin and end without building a tree, and converts between string
 * literals and plain text. One recursive scanner does the grammar check behind both the whole-text
 * and the streaming entry points, which differ in how they report text that stops early. The
 * splitters open one level of an array or object, scan each part, and return views into the
 * caller's text, which must outlive them. For input arriving in pieces, the bracket search keeps
 * its state between calls and checks no grammar.
 */
#include "eth/rpc/json_scan.hpp"

#include "eth/common/hex.hpp"
#include "eth/common/utf8.hpp"

namespace eth::rpc {

namespace {

// Only JSON's own four blanks: vertical tab and form feed, which std::isspace also accepts, are
// refused as part of a value.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Each successful scan leaves i just past what it read. A failure leaves i wherever it stopped,
// and hitEnd then tells text cut short from text that is wrong. Callers fill the first three
// members by position, so their order matters.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  int maxDepth;
  bool hitEnd = false;  // the text ended inside the value (more input could complete it)

  bool end() {
    hitEnd = true;
    return false;
  }

  void skipBlanks() {
    while (i < s.size() && blank(s[i])) ++i;
  }
  bool literal(std::string_view w) {
    // A shorter rest that matches so far is cut short, not wrong: "tr" sets hitEnd, while "tx"
    // falls through to the comparison below and fails.
    if (s.size() - i < w.size() && w.substr(0, s.size() - i) == s.substr(i)) return end();
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  bool string() {
    ++i;  // opening quote
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      // Control characters must be escaped inside a string, so a raw newline fails here.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (i >= s.size()) return end();
        char e = s[i++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i)
            if (i >= s.size()) return end();
            else if (hexDigit(s[i]) < 0) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return end();
  }
  bool number() {
    size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return end();
    // A leading zero ends the integer part: "01" stops after the 0, and the enclosing array or
    // object then refuses the 1.
    if (s[i] == '0') {
      ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t d = i;
      while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
      // At least one digit must follow the point: "1." at the end of the text may still be
      // completed, "1.x" can't be.
      if (i == d) return i >= s.size() ? end() : false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t d = i;
      while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == d) return i >= s.size() ? end() : false;
    }
    return i > start;
  }
  bool value(int depth) {
    // The outermost value has depth 0, so with maxDepth 1 "[[]]" passes and "[[1]]" fails. This
    // also bounds the recursion, and as hitEnd stays false, a stream gets Invalid rather than
    // waiting for more.
    if (depth > maxDepth) return false;
    skipBlanks();
    if (i >= s.size()) return end();
    char c = s[i];
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i;
      skipBlanks();
      if (i >= s.size()) return end();
      // The empty form is accepted only here. After a comma the loop demands another member, which
      // is how "[1,]" is refused.
      if (s[i] == close) {
        ++i;
        return true;
      }
      for (;;) {
        if (c == '{') {
          skipBlanks();
          if (i >= s.size()) return end();
          if (s[i] != '"' || !string()) return false;
          skipBlanks();
          if (i >= s.size()) return end();
          if (s[i] != ':') return false;
          ++i;
        }
        if (!value(depth + 1)) return false;
        skipBlanks();
        if (i >= s.size()) return end();
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i] == close) {
          ++i;
          return true;
        }
        return false;
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }
};

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The result counts leading blanks and stops right after the value: " 12,3" gives 3. What follows
// is not checked, so callers must look at it themselves.
Result<size_t> scanValue(std::string_view s, int maxDepth) {
  Scanner sc{s, 0, maxDepth};
  if (!sc.value(0)) return fail("invalid JSON");
  return sc.i;
}

// n is set only on Complete. "12" is Incomplete, since "123" may be on its way, while "12 " is
// Complete with n = 2. "[1,tr" is Incomplete and "[1,x" Invalid.
ScanState scanStream(std::string_view s, size_t& n, int maxDepth) {
  Scanner sc{s, 0, maxDepth};
  if (sc.value(0)) {
    // A number at the very end may go on in the next read.
    if (sc.i == s.size() && !s.empty() && (isdigit(static_cast<unsigned char>(s.back())) || s.back() == '.'))
      return ScanState::Incomplete;
    n = sc.i;
    return ScanState::Complete;
  }
  return sc.hitEnd ? ScanState::Incomplete : ScanState::Invalid;
}

// Resumes at pos_, so bytes already seen aren't read again; s must be the same text with more
// appended, and the state must be reset before the next request. Brackets inside strings don't
// count: {"a":"}"} ends at 9. The kinds of bracket aren't matched, so "[}" also ends, and the real
// parse must refuse it.
std::optional<size_t> BracketExtent::find(std::string_view s) {
  for (size_t i = pos_; i < s.size(); ++i) {
    const char c = s[i];
    if (inString_) {
      // Kept as a member because a read may end between a backslash and the character it escapes.
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') inString_ = false;
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && depth_ > 0 && --depth_ == 0) {
      pos_ = i + 1;
      return i + 1;
    }
  }
  pos_ = s.size();
  return std::nullopt;
}

Result<std::vector<std::string_view>> splitArray(std::string_view text, size_t maxItems, bool* overMax) {
  text = trim(text);
  if (text.empty() || text.front() != '[') return fail("not a JSON array");
  std::vector<std::string_view> out;
  size_t i = 1;
  auto skip = [&] { while (i < text.size() && blank(text[i])) ++i; };
  skip();
  if (i < text.size() && text[i] == ']') return i + 1 == text.size() ? Result<decltype(out)>(out) : fail("invalid JSON");
  for (;;) {
    // Tested before the next item is scanned, so exactly maxItems pass and the rest of an
    // oversized array is never read. overMax is only ever set to true; the caller must clear it
    // first.
    if (out.size() == maxItems) {
      if (overMax) *overMax = true;
      return fail("more than " + std::to_string(maxItems) + " items");
    }
    auto n = scanValue(text.substr(i));
    if (!n) return std::unexpected(n.error());
    out.push_back(trim(text.substr(i, *n)));
    i += *n;
    skip();
    if (i >= text.size()) return fail("invalid JSON");
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] == ']' && i + 1 == text.size()) return out;
    return fail("invalid JSON");
  }
}

// Members keep their order and duplicate keys are all returned. Keys are decoded copies, values
// remain raw views.
Result<std::vector<std::pair<std::string, std::string_view>>> splitObject(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.front() != '{') return fail("not a JSON object");
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = 1;
  auto skip = [&] { while (i < text.size() && blank(text[i])) ++i; };
  skip();
  if (i < text.size() && text[i] == '}') return i + 1 == text.size() ? Result<decltype(out)>(out) : fail("invalid JSON");
  for (;;) {
    skip();
    // scanValue would accept any value as a key, so the quote is required first. It also refuses
    // the "}" after a trailing comma.
    if (i >= text.size() || text[i] != '"') return fail("invalid JSON");
    auto kn = scanValue(text.substr(i));
    if (!kn) return std::unexpected(kn.error());
    auto key = unquote(text.substr(i, *kn));
    if (!key) return std::unexpected(key.error());
    i += *kn;
    skip();
    if (i >= text.size() || text[i] != ':') return fail("invalid JSON");
    ++i;
    auto vn = scanValue(text.substr(i));
    if (!vn) return std::unexpected(vn.error());
    out.emplace_back(std::move(*key), trim(text.substr(i, *vn)));
    i += *vn;
    skip();
    if (i >= text.size()) return fail("invalid JSON");
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] == '}' && i + 1 == text.size()) return out;
    return fail("invalid JSON");
  }
}

Result<std::string> unquote(std::string_view lit) {
  lit = trim(lit);
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return fail("not a JSON string");
  std::string out;
  out.reserve(lit.size() - 2);
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // The backslash would otherwise take the closing quote as its escaped character.
    if (i + 2 >= lit.size()) return fail("invalid JSON string");
    char e = lit[++i];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](size_t at, uint32_t& v) {
          // The four digits must end before the closing quote.
          if (at + 4 > lit.size() - 1) return false;
          v = 0;
          for (size_t k = 0; k < 4; ++k) {
            int d = hexDigit(lit[at + k]);
            if (d < 0) return false;
            v = v << 4 | uint32_t(d);
          }
          return true;
        };
        uint32_t cp;
        if (!hex4(i + 1, cp)) return fail("invalid JSON string");
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < lit.size() && lit[i + 1] == '\\' && lit[i + 2] == 'u') {
          uint32_t lo;
          if (hex4(i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            // Only the first half is replaced; i stays put, so the second escape is decoded on its
            // own in the next pass.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        return fail("invalid JSON string");
    }
  }
  return out;
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, as bytes from 0x80 up would be negative where char is signed, and pass for control
  // characters below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (*p >= 0xC2 && *p <= 0xDF) {
      len = 2;
    } else if (*p >= 0xE0 && *p <= 0xEF) {
      len = 3;
      if (*p == 0xE0) lo = 0xA0;       // overlong
      else if (*p == 0xED) hi = 0x9F;  // surrogates
    } else if (*p >= 0xF0 && *p <= 0xF4) {
      len = 4;
      if (*p == 0xF0) lo = 0x90;       // overlong
      else if (*p == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused without
    // reading past it.
    if (size_t(end - p) < len || p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += len;
  }
  return true;
}

}  // namespace eth::rpc
