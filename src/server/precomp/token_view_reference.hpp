#pragma once
// For tests and fuzz targets only: the token reader as it was before its fast paths, one byte step after
// another, kept as the reference the reader is compared with. Same contract as TokenView.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/common/error.hpp"
#include "eth/common/nesting.hpp"
#include "src/server/precomp/token_view_parts.hpp"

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

using namespace vyn::server::precomp::detail;
using eth::fail;

// Past the whitespace at p: one comparison where there is none.
[[gnu::always_inline]] inline const unsigned char* skipWs(const unsigned char* p, const unsigned char* end) {
  return p >= end || *p > ' ' ? p : wsRun(p, end);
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

// At a string's opening quote: past its closing one, or null when it is not a well-formed string. escaped
// tells whether it holds an escape.
inline const unsigned char* string(const unsigned char* p, const unsigned char* end, bool& escaped) {
  ++p;
  while (p < end) {
    const unsigned char c = *p;
    if (c == '"') return p + 1;
    if (c == '\\') {
      escaped = true;
      p = escape(p, end);
    } else if (c < 0x20) {
      return nullptr;
    } else if (c >= 0x80) {
      p = utf8(p, end);
    } else {
      ++p;
    }
    if (p == nullptr) return nullptr;
  }
  return nullptr;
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
// object's key is due (key). The containers around the position are a stack of their closing brackets.
inline eth::Result<ReferenceTokenView> ReferenceTokenView::read(std::string_view text, std::span<const std::string_view> keys, bool all) {
  const unsigned char* const base = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = base + text.size();
  const unsigned char* p = valueStart(base, end);
  if (p == nullptr) return invalid();
  const unsigned char first = *p;

  ReferenceTokenView view;
  view.text_ = text;
  std::string closers;  // the closing bracket of each container around p, the innermost last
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
        if (!closers.empty() && closers.back() == ']')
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
      if (closers.size() >= eth::kMaxNesting) return tooDeep();
      // Empty at once: nothing to keep on the stack.
      if (end - p >= 2 && p[1] == (object ? '}' : ']')) {
        p += 2;
        goto after;
      }
      closers.push_back(object ? '}' : ']');
      p = skipWs(p + 1, end);
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        closers.pop_back();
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
    case '-':  // a number that starts with a digit is read above
      p = number(p, end);
      break;
    default:
      return invalid();
  }
  if (p == nullptr) return invalid();

after:
  if (closers.size() == 1 && kept) view.members_.push_back(Member{keyAt, size_t(p - base)});
  p = skipWs(p, end);
  if (closers.empty()) {
    if (auto ends = textEndsAt(p, end); !ends) return std::unexpected(std::move(ends.error()));
    goto done;
  }
  if (p >= end) return invalid();
  if (*p == ',') {
    p = skipWs(p + 1, end);
    if (closers.back() == '}') goto key;
    goto value;
  }
  if (*p == closers.back()) {
    ++p;
    closers.pop_back();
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
    if (closers.size() == 1) {
      keyAt = size_t(k - base);
      kept = all || keyAsked(k, size_t(p - k) - 2, escaped, keys);
    }
    p = skipWs(p, end);
    if (p >= end || *p != ':') return invalid();
    p = skipWs(p + 1, end);
    goto value;
  }

done:
  if (first != '{') return notAnObject(first);
  return view;
}

inline std::optional<nlohmann::json> ReferenceTokenView::find(std::string_view key) const {
  return findMember(text_, members_, key);
}

}  // namespace vyn::server::precomp::testing
