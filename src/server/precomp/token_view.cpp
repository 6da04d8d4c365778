#include "src/server/precomp/token_view.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "eth/common/nesting.hpp"
#include "src/server/precomp/token_view_parts.hpp"

namespace vyn::server::precomp {

namespace {

using namespace detail;
using eth::fail;
using Json = nlohmann::json;

// The bytes a string holds as they stand: from the space to 0x7F, but the quote and the backslash.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[size_t(c)] = c != '"' && c != '\\';
  return t;
}();

// The bytes that go on with a number after its first digit.
constexpr auto kNumberByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = true;
  t['.'] = t['e'] = t['E'] = true;
  return t;
}();

// Past the whitespace at p (of a padded text): one comparison where there is none.
[[gnu::always_inline]] inline const unsigned char* skipWs(const unsigned char* p, const unsigned char* end) {
  return *p > ' ' ? p : wsRun(p, end);
}

// At a backslash inside a string (of a padded text): past the escape, or null when it is not one (a surrogate
// needs its pair). saved grows by the bytes the escape's text has more than what it stands for.
[[gnu::always_inline]] inline const unsigned char* escape(const unsigned char* p, size_t& saved) {
  const unsigned char e = p[1];
  if (e == 'u') {
    const int cp = hex4(p + 2);
    if (cp < 0) return nullptr;
    p += 6;
    if (cp < 0x80) {
      saved += 5;
      return p;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {                 // a high one: its low one must follow
      if (p[0] != '\\' || p[1] != 'u') return nullptr;
      const int lo = hex4(p + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return nullptr;
      saved += 8;
      return p + 6;
    }
    saved += cp < 0x800 ? 4 : 3;
    return p;
  }
  if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
    saved += 1;
    return p + 2;
  }
  return nullptr;
}

// UTF-8 checked by a machine of states, each one a shift (a multiple of 6) into the word of its byte: the
// word's six bits at a state's shift are the next state. A text byte by byte costs a load that does not wait
// on the state, a shift and a mask, and no branch but the one that leaves at the end.
namespace utf8 {
enum : unsigned {
  kText = 0,      // between characters
  kLast = 6,      // one continuation byte due
  kTwo = 12,      // two
  kThree = 18,    // three
  kAfterE0 = 24,  // a second byte from 0xA0 on (no overlong form)
  kAfterED = 30,  // a second byte below 0xA0 (no surrogate)
  kAfterF0 = 36,  // a second byte from 0x90 on (no overlong form)
  kAfterF4 = 42,  // a second byte below 0x90 (not past U+10FFFF)
  kStop = 48,     // a quote, a backslash or a control byte between characters: the scan ends there
  kBad = 54,      // not well-formed
};
constexpr auto kStep = [] {
  std::array<uint64_t, 256> t{};
  auto go = [&](int lo, int hi, unsigned from, unsigned to) {
    for (int c = lo; c <= hi; ++c) t[size_t(c)] = (t[size_t(c)] & ~(uint64_t(63) << from)) | uint64_t(to) << from;
  };
  for (unsigned from = kText; from <= kBad; from += 6) go(0x00, 0xFF, from, kBad);
  go(0x00, 0x1F, kText, kStop);
  go(0x20, 0x7F, kText, kText);
  go('"', '"', kText, kStop);
  go('\\', '\\', kText, kStop);
  go(0xC2, 0xDF, kText, kLast);
  go(0xE0, 0xE0, kText, kAfterE0);
  go(0xE1, 0xEF, kText, kTwo);
  go(0xED, 0xED, kText, kAfterED);
  go(0xF0, 0xF0, kText, kAfterF0);
  go(0xF1, 0xF3, kText, kThree);
  go(0xF4, 0xF4, kText, kAfterF4);
  go(0x80, 0xBF, kLast, kText);
  go(0x80, 0xBF, kTwo, kLast);
  go(0x80, 0xBF, kThree, kTwo);
  go(0xA0, 0xBF, kAfterE0, kLast);
  go(0x80, 0x9F, kAfterED, kLast);
  go(0x90, 0xBF, kAfterF0, kTwo);
  go(0x80, 0x8F, kAfterF4, kTwo);
  return t;
}();
}  // namespace utf8

// At a byte from 0x80 on in a padded text (a zero byte ends any sequence): past the string's characters up to
// a quote, a backslash or a control byte between them, or null at a malformed sequence.
[[gnu::noinline]] const unsigned char* utf8Run(const unsigned char* p) {
#ifdef __SSE2__
  // Sixteen bytes at a time while none of them ends the run, each block starting at a character: the bytes each
  // lead byte asks to follow it must be the block's continuation bytes, and no others. A sequence that the block
  // cuts is left to the next block, which starts at its lead byte (at least 13 bytes on). Signed comparisons:
  // bytes from 0x80 on are below every other.
  for (;;) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto bits = [](__m128i m) { return uint32_t(_mm_movemask_epi8(m)); };
    auto below = [&](int c) { return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(c))); };
    auto above = [&](int c) { return _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(c))); };
    auto is = [&](int c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c))); };
    const __m128i control = _mm_andnot_si128(below(0), below(0x20));
    if (bits(_mm_or_si128(_mm_or_si128(is('"'), is('\\')), control)) != 0) break;
    const uint32_t high = bits(x);                        // 0x80 on
    const uint32_t cont = bits(below(0xC0));              // 0x80 to 0xBF
    const uint32_t lead = high & ~cont;                   // 0xC0 on
    const uint32_t three = bits(above(0xDF)) & high;      // 0xE0 on: two continuation bytes at least
    const uint32_t four = bits(above(0xEF)) & high;       // 0xF0 on: three
    const uint32_t required = lead << 1 | three << 2 | four << 3;
    uint32_t window = 0xFFFF;
    size_t step = 16;
    if (required >> 16 != 0) {
      // The last lead byte's sequence goes past the block: it is checked with the next block, the lead byte's
      // own place (where nothing may ask for a continuation byte) with this one.
      step = size_t(31 - std::countl_zero(lead));
      window = (uint32_t(2) << step) - 1;
    }
    // Lead bytes that are never right (0xC0, 0xC1: overlong; 0xF5 on: past U+10FFFF), and second bytes out of
    // the range their lead byte allows.
    const uint32_t below90 = bits(below(0x90)) & cont, belowA0 = bits(below(0xA0)) & cont;
    uint32_t bad = (bits(above(0xF4)) & high) | bits(_mm_or_si128(is(0xC0), is(0xC1)));
    bad |= (bits(is(0xE0)) << 1) & belowA0;
    bad |= (bits(is(0xED)) << 1) & cont & ~belowA0;
    bad |= (bits(is(0xF0)) << 1) & below90;
    bad |= (bits(is(0xF4)) << 1) & cont & ~below90;
    if (((required ^ cont) | bad) & window) return nullptr;
    p += step;
  }
#endif
  uint64_t state = utf8::kText;
  for (;;) {
    state = (utf8::kStep[*p] >> state) & 63;
    if (state >= utf8::kStop) break;
    ++p;
  }
  return state == utf8::kStop ? p : nullptr;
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
[[gnu::noinline]] const unsigned char* escapes(const unsigned char* p, size_t& saved) {
  do p = escape(p, saved);
  while (p != nullptr && *p == '\\');
  return p;
}

// At a string's opening quote: past its closing one, or null when it is not a well-formed string. saved grows
// by the bytes its escapes have more than what they stand for (none, unless it holds an escape).
[[gnu::always_inline]] inline const unsigned char* string(const unsigned char* p, const unsigned char* end, size_t& saved) {
  ++p;
  // Most keys are a few letters: their bytes are looked at one by one before any block is loaded, which
  // would put its whole latency on the way to the next member.
  for (int i = 0; i < 4 && kPlainByte[*p]; ++i) ++p;  // a padded text: the end is a zero byte
  if (*p == '"') return p + 1;
  for (;;) {
    p = plainRun(p, end);
    if (p >= end) return nullptr;
    const unsigned char c = *p;
    if (c == '"') return p + 1;
    if (c == '\\') {
      p = escapes(p, saved);
    } else if (c < 0x20) {
      return nullptr;
    } else {
      p = utf8Run(p);
    }
    if (p == nullptr) return nullptr;
  }
}

// Past the digits at p (of a padded text: the end is a zero byte).
[[gnu::always_inline]] inline const unsigned char* digits(const unsigned char* p) {
  while (isDigit(*p)) ++p;
  return p;
}

// At a number's first byte ('-' or a digit) in a padded text: past it, or null when it is malformed or
// overflows a double.
[[gnu::always_inline]] inline const unsigned char* number(const unsigned char* p) {
  const unsigned char* start = p;
  if (*p == '-') ++p;
  const unsigned char* intStart = p;
  if (*p == '0') ++p;
  else if (*p >= '1' && *p <= '9') p = digits(p + 1);
  else return nullptr;
  const unsigned char* intEnd = p;
  bool plain = true;  // an integer: finite whatever its size below 309 digits
  if (*p == '.') {
    plain = false;
    ++p;
    if (!isDigit(*p)) return nullptr;
    p = digits(p + 1);
  }
  int64_t exponent = 0;
  const unsigned char* expDigits = p;
  if ((*p | 0x20) == 'e') {
    plain = false;
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isDigit(*p)) return nullptr;
    expDigits = p;
    p = digits(p + 1);
    if (p - expDigits <= 4) {
      for (const unsigned char* q = expDigits; q < p; ++q) exponent = exponent * 10 + (*q - '0');
      if (negative) exponent = -exponent;
    }
  }
  if (plain) return p - start <= 300 || finiteNumber(start, p) ? p : nullptr;
  // The first significant digit sits at most at the power (integer digits - 1): with the exponent added, below
  // 308 the value is finite. At 308 a first digit 1 with no more than 6 after it stays below 1.7e308, so below
  // the largest double. Past that (or with a longer exponent) the digits decide.
  if (p - expDigits <= 4) {
    const int64_t lead = (intEnd - intStart) - 1 + exponent;
    if (lead < 308) return p;
    if (lead == 308 && *intStart == '1') {
      const unsigned char* next = intStart + 1;
      if (*next == '.') ++next;
      if (!isDigit(*next) || *next <= '6') return p;
    }
  }
  return finiteNumber(start, p) ? p : nullptr;
}

// Four bytes as one word, as a load of them finds it.
constexpr uint32_t word4(std::string_view s) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i)
    w |= uint32_t(static_cast<unsigned char>(s[size_t(i)])) << (std::endian::native == std::endian::little ? 8 * i : 8 * (3 - i));
  return w;
}

// At 't', 'f' or 'n' of a padded text: past the literal, or null. Its first four bytes are compared as a word.
[[gnu::always_inline]] inline const unsigned char* literal(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if (w == word4("true") || w == word4("null")) return p + 4;
  return w == word4("fals") && p[4] == 'e' ? p + 5 : nullptr;
}

}  // namespace

eth::Result<TokenView> TokenView::read(std::string_view text) { return read(text, {}, true); }

eth::Result<TokenView> TokenView::read(std::string_view text, std::span<const std::string_view> keys) {
  return read(text, keys, false);
}

eth::Result<TokenView> TokenView::readPadded(std::string_view text, std::span<const std::string_view> keys) {
  return scan(text, keys, false);
}

eth::Result<TokenView> TokenView::read(std::string_view text, std::span<const std::string_view> keys, bool all) {
  std::string padded;
  padded.reserve(text.size() + kTokenPadding);
  padded.append(text).append(kTokenPadding, '\0');
  auto view = scan(std::string_view(padded).substr(0, text.size()), keys, all);
  if (view) view->text_ = text;  // the members are places in the text, the same in the copy
  return view;
}

// One pass over the text as a machine of three states: a value is due (value), one has ended (after), an
// object's key is due (key). The position lives in a register; the containers around it are a stack of bits
// (set for an object). The text is padded: a zero byte ends every kind of token and is none itself, so the
// steps that look at a byte or two past a token do so without a check of the end, and reading on from the
// end fails as the end itself would.
eth::Result<TokenView> TokenView::scan(std::string_view text, std::span<const std::string_view> keys, bool all) {
  const unsigned char* const base = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = base + text.size();
  const unsigned char* p = valueStart(base, end);
  if (p == nullptr) return invalid();
  const unsigned char first = *p;

  TokenView view;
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
  // Runs of brackets (deep nesting) a word of the stack at a time: n arrays opened; and the arrays, up to n,
  // that close on top of the stack, leaving one container open at least.
  auto pushArrays = [&](size_t n) {
    for (size_t from = depth, to = depth + n; from < to;) {
      const size_t at = from & 63, count = std::min<size_t>(64 - at, to - from);
      const uint64_t bits = (count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1) << at;
      objects[from >> 6] &= ~bits;
      from += count;
    }
    depth += n;
    inObj = false;
  };
  auto popArrays = [&](size_t n) {
    const size_t limit = std::min(n, depth - 1);
    size_t popped = 0;
    while (popped < limit) {
      // The top level still on the stack moved to bit 63, the levels below it in its word after it: its
      // leading zeros are the arrays on top.
      const size_t top = depth - popped - 1, inWord = (top & 63) + 1;
      const uint64_t levels = objects[top >> 6] << (63 - (top & 63));
      const size_t arrays = levels == 0 ? inWord : size_t(std::countl_zero(levels));
      const size_t take = std::min(arrays, limit - popped);
      popped += take;
      if (take < inWord) break;  // an object, or the limit, within this word
    }
    depth -= popped;
    inObj = ((objects[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1) != 0;
    return popped;
  };
  // The lengths of the keys asked for, below 64 as bits, so that most keys are passed without a comparison.
  uint64_t keyLengths = 0;
  bool longKeys = false;
  for (auto k : keys) {
    if (k.size() < 64) keyLengths |= uint64_t(1) << k.size();
    else longKeys = true;
  }
  size_t keyAt = 0;   // where the key of the top-level member being read starts
  bool kept = false;  // and whether the member is kept

value:
  // Numbers first: the smallest members and array elements are digits.
  if (static_cast<unsigned char>(*p - '0') <= 9) {
    // A single digit that ends there (the byte after it starts no more of a number) needs no more look.
    if (!kNumberByte[p[1]]) {
      ++p;
      // In an array, the one-digit elements that follow (a comma, a digit, a byte that ends it) are whole.
      if (!inObj && depth != 0)
        while (p[0] == ',' && static_cast<unsigned char>(p[1] - '0') <= 9 && !kNumberByte[p[2]]) p += 2;
      goto after;
    }
    p = number(p);
    if (p == nullptr) return invalid();
    goto after;
  }
  // A container: '[' and '{' differ in one bit, and each one's closer is two past it.
  if ((*p | 0x20) == '{') {
    const unsigned char open = *p;
    const bool object = open == '{';
    if (depth >= eth::kMaxNesting) return tooDeep();
    // Empty at once: nothing to keep on the stack.
    if (p[1] == open + 2) {
      p += 2;
      goto after;
    }
    if (p[1] == '[' && open == '[') {
      // A run of them: all but the last opened at once (the bound checked for each), the last read again.
      size_t n = 2;
      while (p[n] == '[') ++n;
      if (depth + n - 1 > eth::kMaxNesting) return tooDeep();
      pushArrays(n - 1);
      p += n - 1;
      goto value;
    }
    push(object);
    p = skipWs(p + 1, end);
    if (*p == open + 2) {
      ++p;
      pop();
      goto after;
    }
    if (object) goto key;
    goto value;
  }
  if (*p == '"') {
    size_t saved = 0;
    p = string(p, end, saved);
    if (p == nullptr) return invalid();
    goto after;
  }
  switch (*p) {
    case 't':
    case 'f':
    case 'n':
      p = literal(p);
      break;
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      p = skipWs(p, end);
      goto value;
    case '-':  // a number that starts with a digit is read above
      p = number(p);
      break;
    default:
      return invalid();
  }
  if (p == nullptr) return invalid();

after:
  if (kept && depth == 1) {
    view.members_.push_back(Member{keyAt, size_t(p - base)});
    kept = false;
  }
  // The next member or element right after a comma, as most tokens have it.
  // Blanks before a value are skipped where the value is read, those before a key where the key is.
  if (*p == ',' && depth != 0) {
    ++p;
    if (inObj) goto key;
    goto value;
  }
  p = skipWs(p, end);
  if (depth == 0) {
    if (auto ends = textEndsAt(p, end); !ends) return std::unexpected(std::move(ends.error()));
    goto done;
  }
  if (*p == ',') {
    ++p;
    if (inObj) goto key;
    goto value;
  }
  if (*p == (inObj ? '}' : ']')) {
    if (!inObj && p[1] == ']') {
      // A run of them: the arrays on top of the stack closed at once; what is left goes on one by one.
      size_t n = 2;
      while (p[n] == ']') ++n;
      if (const size_t popped = popArrays(n); popped != 0) {
        p += popped;
        goto after;
      }
    }
    ++p;
    pop();
    goto after;
  }
  return invalid();

key:
  // After "{" or ",": the key, the colon; then a value is due.
  {
    if (*p != '"') {
      p = skipWs(p, end);
      if (*p != '"') return invalid();
    }
    const unsigned char* const k = p;
    size_t saved = 0;
    p = string(p, end, saved);
    if (p == nullptr) return invalid();
    if (depth == 1) {
      keyAt = size_t(k - base);
      kept = all;
      // Only a key of a length asked for is compared: as written, whole; with escapes, as they decode.
      const size_t n = size_t(p - k) - 2 - saved;
      if (!kept && (n < 64 ? (keyLengths >> n) & 1 : longKeys)) kept = keyAsked(k, n, saved != 0, keys);
    }
    if (*p != ':') {
      p = skipWs(p, end);
      if (*p != ':') return invalid();
    }
    ++p;
    goto value;
  }

done:
  if (first != '{') return notAnObject(first);
  return view;
}

std::optional<Json> TokenView::find(std::string_view key) const { return findMember(text_, members_, key); }

}  // namespace vyn::server::precomp
