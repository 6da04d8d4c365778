#include "src/server/precomp/token_view.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Whether a number's text (well-formed), read as a double, stays finite (the parser refuses one that
// overflows; it reads numbers correctly rounded, to nearest). The place of the first significant digit decides
// unless it is that of the largest double (about 1.8e308); then the digits decide.
bool finiteNumber(const unsigned char* s, const unsigned char* e) {
  const unsigned char* p = s;
  if (*p == '-') ++p;
  // The power of ten of the first significant digit, before the exponent is added.
  int64_t lead = 0;
  bool nonzero = false;
  const unsigned char* intStart = p;
  while (p < e && isDigit(*p)) ++p;
  for (const unsigned char* q = intStart; q < p; ++q)
    if (*q != '0') {
      nonzero = true;
      lead = int64_t(p - q) - 1;
      break;
    }
  if (p < e && *p == '.') {
    const unsigned char* fracStart = ++p;
    while (p < e && isDigit(*p)) ++p;
    if (!nonzero)
      for (const unsigned char* q = fracStart; q < p; ++q)
        if (*q != '0') {
          nonzero = true;
          lead = -int64_t(q - fracStart) - 1;
          break;
        }
  }
  if (!nonzero) return true;  // zero, whatever its exponent
  int64_t exponent = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; p < e; ++p)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');  // past this, only the sign matters
    if (negative) exponent = -exponent;
  }
  const int64_t place = lead + exponent;
  if (place < 308) return true;
  if (place > 308) return false;
  // Between 1e308 and 1e309: finite below the halfway point between the largest double and 2^1024 (which is
  // rounded up, to the even 2^1024), all 309 digits of it compared.
  static constexpr std::string_view kHalfway =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  size_t at = 0;
  for (const unsigned char* q = intStart; q < e; ++q) {
    if (*q == '.') continue;
    if (!isDigit(*q)) break;
    if (at == 0 && *q == '0') continue;  // before the first significant digit
    if (at == kHalfway.size()) {
      if (*q != '0') return false;  // above the halfway point
      continue;
    }
    if (*q != kHalfway[at]) return *q < kHalfway[at];
    ++at;
  }
  return at < kHalfway.size();  // equal to the halfway point: rounded up
}

// Decodes the next character of a well-formed JSON string's inside (the scanner has checked it) into out and
// answers its length in bytes; at a backslash the escape is decoded to UTF-8.
size_t nextChar(const unsigned char*& p, unsigned char out[4]) {
  if (*p != '\\') {
    out[0] = *p++;
    return 1;
  }
  const unsigned char e = p[1];
  p += 2;
  switch (e) {
    case 'b': out[0] = '\b'; return 1;
    case 'f': out[0] = '\f'; return 1;
    case 'n': out[0] = '\n'; return 1;
    case 'r': out[0] = '\r'; return 1;
    case 't': out[0] = '\t'; return 1;
    case 'u': break;
    default: out[0] = e; return 1;  // '"', '\\', '/'
  }
  auto hex4 = [](const unsigned char* at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v * 16 + uint32_t(hexDigit(at[i]));
    return v;
  };
  uint32_t cp = hex4(p);
  p += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {  // a pair, as the scanner made sure
    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p + 2) - 0xDC00);
    p += 6;
  }
  if (cp < 0x80) {
    out[0] = uint8_t(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = uint8_t(0xC0 | (cp >> 6));
    out[1] = uint8_t(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = uint8_t(0xE0 | (cp >> 12));
    out[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    out[2] = uint8_t(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = uint8_t(0xF0 | (cp >> 18));
  out[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
  out[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
  out[3] = uint8_t(0x80 | (cp & 0x3F));
  return 4;
}

// Whether the key whose text starts at p (past its opening quote; scanned, so well-formed) decodes to want.
// Stops at the first byte that differs, so a lookup costs no more than the bytes of the keys it passes; on a
// match p is left past the closing quote.
[[gnu::always_inline]] inline bool keyIs(const unsigned char*& p, std::string_view want) {
  size_t at = 0;
  unsigned char ch[4];
  for (;;) {
    if (*p == '"') {
      ++p;
      return at == want.size();
    }
    if (*p != '\\') {
      if (at == want.size() || static_cast<unsigned char>(want[at]) != *p) return false;
      ++at;
      ++p;
      continue;
    }
    const size_t n = nextChar(p, ch);
    if (want.size() - at < n || std::memcmp(want.data() + at, ch, n) != 0) return false;
    at += n;
  }
}

struct Scanner {
  const unsigned char* p;
  const unsigned char* end;

  [[gnu::always_inline]] void ws() {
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
  [[gnu::always_inline]] bool string(bool& escaped) {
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

eth::Result<TokenView> TokenView::read(std::string_view text) { return read(text, {}, true); }

eth::Result<TokenView> TokenView::read(std::string_view text, std::span<const std::string_view> keys) {
  return read(text, keys, false);
}

eth::Result<TokenView> TokenView::read(std::string_view text, std::span<const std::string_view> keys, bool all) {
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
  size_t keyAt = 0;                 // where the key of the top-level member being read starts
  bool kept = false;                // and whether the member is kept
  const unsigned char* const base = reinterpret_cast<const unsigned char*>(text.data());
  view.text_ = text;
  auto invalid = [] { return fail(std::string(kInvalid)); };

  // At an object's key (after "{" or ","): the key, the colon; then a value follows.
  auto key = [&]() -> bool {
    if (s.p >= s.end || *s.p != '"') return false;
    const unsigned char* k = s.p;
    bool escaped = false;
    if (!s.string(escaped)) return false;
    if (open.size() == 1) {
      keyAt = size_t(k - base);
      kept = all;
      for (size_t i = 0; i < keys.size() && !kept; ++i) {
        const unsigned char* at = k + 1;
        kept = keyIs(at, keys[i]);
      }
    }
    s.ws();
    if (s.p >= s.end || *s.p != ':') return false;
    ++s.p;
    s.ws();
    return true;
  };
  // A value has ended at the position: one of the top-level object's is kept.
  auto ended = [&] {
    if (kept && open.size() == 1 && open[0] == '{') view.members_.push_back(Member{keyAt, size_t(s.p - base)});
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
  const unsigned char* const text = reinterpret_cast<const unsigned char*>(text_.data());
  auto isWs = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    const unsigned char* p = text + it->keyAt + 1;
    if (!keyIs(p, key)) continue;
    while (isWs(*p)) ++p;
    ++p;  // the colon
    while (isWs(*p)) ++p;
    return Json::parse(std::string_view(reinterpret_cast<const char*>(p), size_t(text + it->valueEnd - p)), nullptr,
                       false);
  }
  return std::nullopt;
}

}  // namespace vyn::server::precomp
