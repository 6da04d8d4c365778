#pragma once
// For tests and fuzz targets only: the token reader as it was before its fast paths, one byte step after
// another, kept as the reference the reader is compared with. Same contract as TokenView.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "eth/common/error.hpp"
#include "eth/common/nesting.hpp"

namespace vyn::server::precomp::testing {

class ReferenceTokenView {
 public:
  static eth::Result<ReferenceTokenView> read(std::string_view text);
  static eth::Result<ReferenceTokenView> read(std::string_view text, std::span<const std::string_view> keys);
  std::optional<nlohmann::json> find(std::string_view key) const;

 private:
  static eth::Result<ReferenceTokenView> read(std::string_view text, std::span<const std::string_view> keys, bool all);
  struct Member {
    size_t keyAt;
    size_t valueEnd;
  };
  std::string_view text_;
  std::vector<Member> members_;
};


namespace detail {

using eth::fail;
using Json = nlohmann::json;

constexpr std::string_view kInvalid = "invalid character in token JSON";

constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of each hex digit, kBadHex for any other byte: four looked up and or-ed tell a bad escape at once.
constexpr uint16_t kBadHex = 0x100;
constexpr auto kHex = [] {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[size_t(c)] = uint16_t(hexDigit(static_cast<unsigned char>(c)) < 0 ? kBadHex : hexDigit(static_cast<unsigned char>(c)));
  return t;
}();

// The code unit of four hex digits at, or -1.
[[gnu::always_inline]] inline int hex4(const unsigned char* at) {
  const unsigned a = kHex[at[0]], b = kHex[at[1]], c = kHex[at[2]], d = kHex[at[3]];
  if ((a | b | c | d) & kBadHex) return -1;
  return int(a << 12 | b << 8 | c << 4 | d);
}

// Whether a number's text (well-formed), read as a double, stays finite (the parser refuses one that
// overflows; it reads numbers correctly rounded, to nearest). The place of the first significant digit decides
// unless it is that of the largest double (about 1.8e308); then the digits decide.
inline bool finiteNumber(const unsigned char* s, const unsigned char* e) {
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
[[gnu::always_inline]] inline size_t nextChar(const unsigned char*& p, unsigned char out[4]) {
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
  uint32_t cp = uint32_t(hex4(p));
  p += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {  // a pair, as the scanner made sure
    cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(hex4(p + 2)) - 0xDC00);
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
    if (want.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i)  // at most four bytes: no call
      if (static_cast<unsigned char>(want[at + i]) != ch[i]) return false;
    at += n;
  }
}

[[gnu::always_inline]] inline bool isWs(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Past the whitespace at p. Most tokens have none between their tokens, which costs one comparison; a run of
// it (an indented token) is skipped sixteen bytes at a time.
[[gnu::always_inline]] inline const unsigned char* skipWs(const unsigned char* p, const unsigned char* end) {
  if (p >= end || *p > ' ') return p;
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))));
    const unsigned other = ~unsigned(_mm_movemask_epi8(ws)) & 0xFFFF;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && isWs(*p)) ++p;
  return p;
}

// At a backslash inside a string: past the escape, or null when it is not one (a surrogate needs its pair).
[[gnu::always_inline]] inline const unsigned char* escape(const unsigned char* p, const unsigned char* end) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 2;
    case 'u': {
      if (end - p < 6) return nullptr;
      const int cp = hex4(p + 2);
      if (cp < 0) return nullptr;
      p += 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;  // a low surrogate alone
      if (cp >= 0xD800 && cp <= 0xDBFF) {                 // a high one: its low one must follow
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
        const int lo = hex4(p + 2);
        if (lo < 0xDC00 || lo > 0xDFFF) return nullptr;
        p += 6;
      }
      return p;
    }
    default:
      return nullptr;
  }
}

// At a byte from 0x80 on: past one well-formed UTF-8 sequence (no overlong forms, no surrogates, at most
// U+10FFFF), or null.
inline const unsigned char* utf8(const unsigned char* p, const unsigned char* end) {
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
  return n == 0 ? nullptr : p + n;
}

// Past the bytes of a string's inside that need no look: everything but a quote, a backslash, a control
// character or a byte from 0x80 on; the answer is the first such byte, or end.
[[gnu::always_inline]] inline const unsigned char* plainRun(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
  // Sixteen bytes at a time (the signed comparison takes bytes from 0x80 on as negative, below the space).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    const unsigned mask = unsigned(_mm_movemask_epi8(special));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  // Eight bytes at a time in a word: a byte is flagged when it is a quote, a backslash, below 0x20 or from 0x80
  // on (the flags are exact for the first flagged byte, which is all that is used).
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    auto zero = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t flags = zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
    if (flags != 0) {
      if constexpr (std::endian::native == std::endian::little) return p + (__builtin_ctzll(flags) >> 3);
      break;
    }
    p += 8;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
  return p;
}

// At a backslash: past it and the escapes that follow it at once (a name written in \u escapes), which are
// read without a block loaded between them; null at a bad one. Kept out of line, so that the scan of plain
// strings stays small where it is inlined.
[[gnu::noinline]] inline const unsigned char* escapes(const unsigned char* p, const unsigned char* end) {
  do p = escape(p, end);
  while (p != nullptr && p < end && *p == '\\');
  return p;
}

// At a string's opening quote: past its closing one, or null when it is not a well-formed string. escaped
// tells whether it holds an escape.
[[gnu::always_inline]] inline const unsigned char* string(const unsigned char* p, const unsigned char* end, bool& escaped) {
  ++p;
  // Most keys are a few letters: their bytes are looked at one by one before any block is loaded, which
  // would put its whole latency on the way to the next member.
  for (int i = 0; i < 4 && p < end && *p >= 0x20 && *p < 0x80 && *p != '\\'; ++i, ++p)
    if (*p == '"') return p + 1;
  for (;;) {
    p = plainRun(p, end);
    if (p >= end) return nullptr;
    const unsigned char c = *p;
    if (c == '"') return p + 1;
    if (c == '\\') {
      escaped = true;
      p = escapes(p, end);
    } else if (c < 0x20) {
      return nullptr;
    } else {
      p = utf8(p, end);
    }
    if (p == nullptr) return nullptr;
  }
}

[[gnu::always_inline]] inline const unsigned char* digits(const unsigned char* p, const unsigned char* end) {
  while (p < end && isDigit(*p)) ++p;
  return p;
}

// At a number's first byte ('-' or a digit): past it, or null when it is malformed or overflows a double.
[[gnu::always_inline]] inline const unsigned char* number(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
  if (*p == '-') ++p;
  if (p >= end) return nullptr;
  const unsigned char* intStart = p;
  if (*p == '0') ++p;
  else if (*p >= '1' && *p <= '9') p = digits(p + 1, end);
  else return nullptr;
  const unsigned char* intEnd = p;
  bool plain = true;  // an integer: finite whatever its size below 309 digits
  if (p < end && *p == '.') {
    plain = false;
    ++p;
    if (p >= end || !isDigit(*p)) return nullptr;
    p = digits(p + 1, end);
  }
  int64_t exponent = 0;
  const unsigned char* expDigits = p;
  if (p < end && (*p == 'e' || *p == 'E')) {
    plain = false;
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p >= end || !isDigit(*p)) return nullptr;
    expDigits = p;
    p = digits(p + 1, end);
    if (p - expDigits <= 4) {
      for (const unsigned char* q = expDigits; q < p; ++q) exponent = exponent * 10 + (*q - '0');
      if (negative) exponent = -exponent;
    }
  }
  if (plain) return p - start <= 300 || finiteNumber(start, p) ? p : nullptr;
  // The first significant digit sits at most at the power (integer digits - 1): with the exponent added, below
  // 308 the value is finite. Past that (or with a longer exponent) the digits decide.
  if (p - expDigits <= 4 && (intEnd - intStart) - 1 + exponent < 308) return p;
  return finiteNumber(start, p) ? p : nullptr;
}

// At 't', 'f' or 'n': past the literal, or null.
[[gnu::always_inline]] inline const unsigned char* literal(const unsigned char* p, const unsigned char* end) {
  const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
  if (size_t(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  return p + word.size();
}

}  // namespace detail
using namespace detail;

inline eth::Result<ReferenceTokenView> ReferenceTokenView::read(std::string_view text) { return read(text, {}, true); }

inline eth::Result<ReferenceTokenView> ReferenceTokenView::read(std::string_view text, std::span<const std::string_view> keys) {
  return read(text, keys, false);
}

// One pass over the text as a machine of three states: a value is due (value), one has ended (after), an
// object's key is due (key). The position lives in a register; the containers around it are a stack of bits
// (set for an object).
inline eth::Result<ReferenceTokenView> ReferenceTokenView::read(std::string_view text, std::span<const std::string_view> keys, bool all) {
  const unsigned char* const base = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* p = base;
  const unsigned char* const end = base + text.size();
  auto invalid = [] { return fail(std::string(kInvalid)); };
  if (p < end && *p == 0xEF) {
    if (end - p < 3 || p[1] != 0xBB || p[2] != 0xBF) return invalid();
    p += 3;
  }
  p = skipWs(p, end);
  if (p >= end) return invalid();
  const unsigned char first = *p;

  ReferenceTokenView view;
  view.text_ = text;
  std::array<uint64_t, (eth::kMaxNesting + 63) / 64> objects;  // bit d: the container at depth d + 1 is an object
  size_t depth = 0;
  // Whether the innermost container is an object, kept beside the stack: a comma looks at it.
  bool inObj = false;
  auto push = [&](bool object) {
    const uint64_t bit = uint64_t(1) << (depth & 63);
    uint64_t& word = objects[depth >> 6];
    word = object ? word | bit : word & ~bit;
    ++depth;
    inObj = object;
  };
  auto pop = [&] {
    --depth;
    inObj = depth != 0 && ((objects[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1);
  };
  size_t keyAt = 0;   // where the key of the top-level member being read starts
  bool kept = false;  // and whether the member is kept

value:
  if (p >= end) return invalid();
  // Numbers first: the smallest members and array elements are digits.
  if (static_cast<unsigned char>(*p - '0') <= 9) {
    // A single digit that ends there (the byte after it starts no more of a number) needs no more look.
    if (end - p >= 2) {
      auto moreNumber = [](unsigned char c) { return static_cast<unsigned char>(c - '0') <= 9 || c == '.' || (c | 0x20) == 'e'; };
      if (!moreNumber(p[1])) {
        ++p;
        // In an array, the one-digit elements that follow (a comma, a digit, a byte that ends it) are whole.
        if (!inObj && depth != 0)
          while (end - p >= 3 && p[0] == ',' && static_cast<unsigned char>(p[1] - '0') <= 9 && !moreNumber(p[2])) p += 2;
        goto after;
      }
    }
    p = number(p, end);
    if (p == nullptr) return invalid();
    goto after;
  }
  switch (*p) {
    case '"': {
      bool escaped = false;
      p = string(p, end, escaped);
      break;
    }
    case '{':
    case '[': {
      const bool object = *p == '{';
      if (depth >= eth::kMaxNesting) return fail("invalid token JSON: " + eth::nestingError());
      // Empty at once: nothing to keep on the stack.
      if (end - p >= 2 && p[1] == (object ? '}' : ']')) {
        p += 2;
        goto after;
      }
      push(object);
      p = skipWs(p + 1, end);
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        pop();
        goto after;
      }
      if (object) goto key;
      goto value;
    }
    case 't':
    case 'f':
    case 'n':
      p = literal(p, end);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      p = number(p, end);
      break;
    default:
      return invalid();
  }
  if (p == nullptr) return invalid();

after:
  if (depth == 1 && kept) view.members_.push_back(Member{keyAt, size_t(p - base)});
  // The next member or element right after a comma, as most tokens have it.
  if (p < end && *p == ',' && depth != 0) {
    p = skipWs(p + 1, end);
    if (inObj) goto key;
    goto value;
  }
  p = skipWs(p, end);
  if (depth == 0) {
    // The parser takes a zero byte for the end of the text: what follows it is not read, except by the
    // nesting bound, which counts the whole text.
    if (p != end && *p != 0) return invalid();
    if (p != end && !eth::jsonDepthWithin(std::string_view(reinterpret_cast<const char*>(p), size_t(end - p))))
      return fail("invalid token JSON: " + eth::nestingError());
    goto done;
  }
  if (p >= end) return invalid();
  if (*p == ',') {
    p = skipWs(p + 1, end);
    if (inObj) goto key;
    goto value;
  }
  if (*p == (inObj ? '}' : ']')) {
    ++p;
    pop();
    goto after;
  }
  return invalid();

key:
  // After "{" or ",": the key, the colon; then a value is due.
  {
    if (p >= end || *p != '"') return invalid();
    const unsigned char* const k = p;
    bool escaped = false;
    p = string(p, end, escaped);
    if (p == nullptr) return invalid();
    if (depth == 1) {
      keyAt = size_t(k - base);
      kept = all;
      if (!escaped) {
        // As written: compared whole.
        const size_t n = size_t(p - k) - 2;
        for (size_t i = 0; i < keys.size() && !kept; ++i)
          kept = keys[i].size() == n && std::memcmp(keys[i].data(), k + 1, n) == 0;
      } else {
        for (size_t i = 0; i < keys.size() && !kept; ++i) {
          const unsigned char* at = k + 1;
          kept = keyIs(at, keys[i]);
        }
      }
    }
    p = skipWs(p, end);
    if (p >= end || *p != ':') return invalid();
    p = skipWs(p + 1, end);
    goto value;
  }

done:
  if (first != '{') {
    const char* type = first == '[' ? "array" : first == '"' ? "string" : first == 't' || first == 'f' ? "boolean"
                       : first == 'n'                                                                  ? "null"
                                                                                                       : "number";
    return fail("json: cannot unmarshal " + std::string(type) + " into a map");
  }
  return view;
}

inline std::optional<nlohmann::json> ReferenceTokenView::find(std::string_view key) const {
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

}  // namespace vyn::server::precomp::testing
