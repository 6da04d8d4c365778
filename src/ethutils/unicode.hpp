#pragma once
// Unicode classes of code points and a UTF-8 reader, for the text helpers of this folder.
#include <cstdint>
#include <string_view>

namespace vyn::ethutils::unicode {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point at s[i] and its length in bytes; an invalid or truncated sequence gives kInvalid and 1.
struct Decoded {
  char32_t cp;
  size_t len;
};
Decoded decode(std::string_view s, size_t i);

bool isLetter(char32_t cp);
// A letter or a number (decimal digits, letter-like and other numerals).
bool isLetterOrNumber(char32_t cp);
bool isSpace(char32_t cp);

}  // namespace vyn::ethutils::unicode
