#include "src/server/precomp/token_view.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "eth/common/nesting.hpp"

namespace vyn::server::precomp {

namespace {

using eth::fail;
using Json = nlohmann::json;

constexpr std::string_view kInvalid = "invalid character in token JSON";

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number's text, read as a double, stays finite (the parser refuses one that overflows). Read in
// the "C" locale, as the parser reads it whatever the process's locale.
bool finiteNumber(const unsigned char* s, const unsigned char* e) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  std::string text(reinterpret_cast<const char*>(s), size_t(e - s));
  return std::isfinite(strtod_l(text.c_str(), nullptr, c));
}

struct Scanner {
  const unsigned char* p;
  const unsigned char* end;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  bool literal(std::string_view word) {
    if (size_t(end - p) < word.size() || std::string_view(reinterpret_cast<const char*>(p), word.size()) != word) return false;
    p += word.size();
    return true;
  }

  int hex4(const unsigned char* at) const {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(at[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // At a backslash inside a string.
  bool escape() {
    if (end - p < 2) return false;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        return true;
      case 'u': {
        if (end - p < 6) return false;
        int cp = hex4(p + 2);
        if (cp < 0) return false;
        p += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {               // a high one: its low one must follow
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
          int lo = hex4(p + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          p += 6;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // At a byte from 0x80 on: one well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8() {
    const unsigned char c = *p;
    auto in = [&](int i, unsigned char lo, unsigned char hi) { return p + i < end && p[i] >= lo && p[i] <= hi; };
    int n;
    if (c >= 0xC2 && c <= 0xDF) n = in(1, 0x80, 0xBF) ? 2 : 0;
    else if (c == 0xE0) n = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if (c == 0xED) n = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if (c == 0xF0) n = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else if (c == 0xF4) n = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else n = 0;
    p += n;
    return n != 0;
  }

  // At the opening quote; afterwards past the closing one.
  bool string(bool& escaped) {
    ++p;
    for (;;) {
#ifdef __SSE2__
      // Sixteen bytes at a time up to the first quote, backslash, control character or non-ASCII byte (the
      // signed comparison takes bytes from 0x80 on as negative).
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
      while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
          p += __builtin_ctz(unsigned(mask));
          break;
        }
        p += 16;
      }
#endif
      if (p >= end) return false;
      const unsigned char c = *p;
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  bool number() {
    const unsigned char* start = p;
    bool plain = true;  // an integer: finite whatever its size below 309 digits
    if (*p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end && isDigit(*p)) ++p;
    } else {
      return false;
    }
    if (p < end && *p == '.') {
      plain = false;
      ++p;
      if (p >= end || !isDigit(*p)) return false;
      while (p < end && isDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      plain = false;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || !isDigit(*p)) return false;
      while (p < end && isDigit(*p)) ++p;
    }
    return (plain && p - start <= 300) || finiteNumber(start, p);
  }
};

}  // namespace

eth::Result<TokenView> TokenView::read(std::string_view text) {
  Scanner s{reinterpret_cast<const unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(text.data()) + text.size()};
  if (s.p < s.end && *s.p == 0xEF) {
    if (s.end - s.p < 3 || s.p[1] != 0xBB || s.p[2] != 0xBF) return fail(std::string(kInvalid));
    s.p += 3;
  }
  s.ws();
  if (s.p >= s.end) return fail(std::string(kInvalid));
  const unsigned char first = *s.p;

  TokenView view;
  std::vector<unsigned char> open;  // the containers around the position: '{' or '['
  Member member;                    // the top-level member being read
  const unsigned char* valueStart = nullptr;
  auto invalid = [] { return fail(std::string(kInvalid)); };

  // At an object's key (after "{" or ","): the key, the colon; then a value follows.
  auto key = [&]() -> bool {
    if (s.p >= s.end || *s.p != '"') return false;
    const unsigned char* k = s.p;
    bool escaped = false;
    if (!s.string(escaped)) return false;
    if (open.size() == 1) member = Member{std::string_view(reinterpret_cast<const char*>(k) + 1, size_t(s.p - k) - 2), escaped, {}};
    s.ws();
    if (s.p >= s.end || *s.p != ':') return false;
    ++s.p;
    s.ws();
    if (open.size() == 1) valueStart = s.p;
    return true;
  };
  // A value has ended at the position: one of the top-level object's is kept.
  auto ended = [&] {
    if (open.size() == 1 && open[0] == '{') {
      member.value = std::string_view(reinterpret_cast<const char*>(valueStart), size_t(s.p - valueStart));
      view.members_.push_back(member);
    }
  };

  bool wantValue = true;
  for (;;) {
    if (wantValue) {
      if (s.p >= s.end) return invalid();
      const unsigned char c = *s.p;
      if (c == '{' || c == '[') {
        if (open.size() >= eth::kMaxNesting) return fail("invalid token JSON: " + eth::nestingError());
        open.push_back(c);
        ++s.p;
        s.ws();
        if (s.p < s.end && *s.p == (c == '{' ? '}' : ']')) {
          ++s.p;
          open.pop_back();
          ended();
          wantValue = false;
        } else if (c == '{' && !key()) {
          return invalid();
        }
        continue;
      }
      bool ok;
      bool escaped = false;
      switch (c) {
        case '"': ok = s.string(escaped); break;
        case 't': ok = s.literal("true"); break;
        case 'f': ok = s.literal("false"); break;
        case 'n': ok = s.literal("null"); break;
        default: ok = c == '-' || isDigit(c) ? s.number() : false;
      }
      if (!ok) return invalid();
      ended();
      wantValue = false;
      continue;
    }
    s.ws();
    if (open.empty()) {
      // The parser takes a zero byte for the end of the text: what follows it is not read, except by the
      // nesting bound, which counts the whole text.
      if (s.p != s.end && *s.p != 0) return invalid();
      if (s.p != s.end && !eth::jsonDepthWithin(std::string_view(reinterpret_cast<const char*>(s.p), size_t(s.end - s.p))))
        return fail("invalid token JSON: " + eth::nestingError());
      break;
    }
    if (s.p >= s.end) return invalid();
    const unsigned char c = *s.p;
    const unsigned char top = open.back();
    if (c == ',') {
      ++s.p;
      s.ws();
      if (top == '{' && !key()) return invalid();
      wantValue = true;
    } else if (c == (top == '{' ? '}' : ']')) {
      ++s.p;
      open.pop_back();
      ended();
    } else {
      return invalid();
    }
  }

  if (first != '{') {
    const char* type = first == '[' ? "array" : first == '"' ? "string" : first == 't' || first == 'f' ? "boolean"
                       : first == 'n'                                                                  ? "null"
                                                                                                       : "number";
    return fail("json: cannot unmarshal " + std::string(type) + " into a map");
  }
  return view;
}

std::optional<Json> TokenView::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    bool match;
    if (!it->escaped) {
      match = it->key == key;
    } else {
      // The quotes around the key are part of the text it was read from.
      auto decoded = Json::parse(std::string_view(it->key.data() - 1, it->key.size() + 2), nullptr, false);
      match = decoded.is_string() && decoded.get_ref<const std::string&>() == key;
    }
    if (match) return Json::parse(it->value, nullptr, false);
  }
  return std::nullopt;
}

}  // namespace vyn::server::precomp
