#include "src/ethutils/unicode.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace vyn::ethutils::unicode {
namespace {

// The C library's Unicode tables through a UTF-8 locale made once; without one only ASCII is classified.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

bool asciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Decoded decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return {kInvalid, 1};
  }
  if (i + n > s.size()) return {kInvalid, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF do not decode.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {kInvalid, 1};
  return {cp, n};
}

bool isLetter(char32_t cp) {
  if (cp == kInvalid) return false;
  if (cp < 0x80) return asciiLetter(cp);
  locale_t l = utf8Locale();
  return l && iswalpha_l(static_cast<wint_t>(cp), l);
}

bool isLetterOrNumber(char32_t cp) {
  if (cp == kInvalid) return false;
  if (cp < 0x80) return asciiLetter(cp) || (cp >= '0' && cp <= '9');
  // Superscript and vulgar-fraction numerals of Latin-1 are numbers; the C library counts them as neither.
  if (cp == 0xB2 || cp == 0xB3 || cp == 0xB9 || (cp >= 0xBC && cp <= 0xBE)) return true;
  locale_t l = utf8Locale();
  return l && iswalnum_l(static_cast<wint_t>(cp), l);
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (cp < 0x100 || cp == kInvalid) return false;
  locale_t l = utf8Locale();
  return l && iswspace_l(static_cast<wint_t>(cp), l);
}

}  // namespace vyn::ethutils::unicode
