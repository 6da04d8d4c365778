#pragma once
// The pieces of the token reader that do not depend on how it walks the text: the digits and escapes of
// strings, whether a number stays finite, how a key compares, runs of whitespace, the ends of the text and its
// errors, and how a kept member is found. Shared by TokenView and by the byte-by-byte reader that the tests
// and the fuzz target compare it with.
#include <array>
#include <bit>
#include <cstdint>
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

namespace vyn::server::precomp::detail {

constexpr std::string_view kInvalid = "invalid character in token JSON";

constexpr bool isDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') <= 9; }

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

// Past the whitespace from p on (at most to end). Most tokens have none between their tokens; a run of it (an
// indented token) is skipped sixteen bytes at a time.
[[gnu::always_inline]] inline const unsigned char* wsRun(const unsigned char* p, const unsigned char* end) {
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

// Whether the key whose text starts at k (its opening quote; scanned, so well-formed) is one of keys: as
// written (n bytes between the quotes), compared whole; with escapes, as they decode.
[[gnu::always_inline]] inline bool keyAsked(const unsigned char* k, size_t n, bool escaped, std::span<const std::string_view> keys) {
  if (!escaped) {
    for (const std::string_view key : keys)
      if (key.size() == n && std::memcmp(key.data(), k + 1, n) == 0) return true;
    return false;
  }
  for (const std::string_view key : keys) {
    const unsigned char* at = k + 1;
    if (keyIs(at, key)) return true;
  }
  return false;
}

// Where the top-level value starts, past a UTF-8 byte order mark and whitespace; null when the text is not
// JSON that far (a byte order mark cut short or wrong, nothing but whitespace).
inline const unsigned char* valueStart(const unsigned char* p, const unsigned char* end) {
  if (p < end && *p == 0xEF) {
    if (end - p < 3 || p[1] != 0xBB || p[2] != 0xBF) return nullptr;
    p += 3;
  }
  p = wsRun(p, end);
  return p < end ? p : nullptr;
}

// The errors of a text that is not JSON, and of one nested too deep: out of line, off the readers' way.
[[gnu::cold, gnu::noinline]] inline std::unexpected<eth::Error> invalid() { return eth::fail(std::string(kInvalid)); }
[[gnu::cold, gnu::noinline]] inline std::unexpected<eth::Error> tooDeep() {
  return eth::fail("invalid token JSON: " + eth::nestingError());
}

// Whether the text may end at p, past the top-level value and the whitespace after it. The parser takes a zero
// byte for the end of the text: what follows it is not read, except by the nesting bound, which counts the
// whole text.
inline eth::Result<void> textEndsAt(const unsigned char* p, const unsigned char* end) {
  if (p != end && *p != 0) return invalid();
  if (p != end && !eth::jsonDepthWithin(std::string_view(reinterpret_cast<const char*>(p), size_t(end - p))))
    return tooDeep();
  return {};
}

// The error of a well-formed text whose top-level value, starting with first, is not an object.
inline std::unexpected<eth::Error> notAnObject(unsigned char first) {
  const char* type = first == '[' ? "array" : first == '"' ? "string" : first == 't' || first == 'f' ? "boolean"
                     : first == 'n'                                                                  ? "null"
                                                                                                     : "number";
  return eth::fail("json: cannot unmarshal " + std::string(type) + " into a map");
}

// The value of the last of the kept members (where each one's key starts and its value ends, in text) named
// key, parsed.
template <class Member>
std::optional<nlohmann::json> findMember(std::string_view text, const std::vector<Member>& members, std::string_view key) {
  const unsigned char* const base = reinterpret_cast<const unsigned char*>(text.data());
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    const unsigned char* p = base + it->keyAt + 1;
    if (!keyIs(p, key)) continue;
    while (isWs(*p)) ++p;
    ++p;  // the colon
    while (isWs(*p)) ++p;
    return nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(p), size_t(base + it->valueEnd - p)),
                                 nullptr, false);
  }
  return std::nullopt;
}

}  // namespace vyn::server::precomp::detail
