/*
 * Turns text into a 256-bit id by two routes, tried in this order: a number when all characters
 * are digits of the base, otherwise a name packed into a 32-byte word. The refusals between the
 * two must come before the packing, or a mistyped number would become the id of another token.
 */
#include "src/format/token_id.hpp"

#include <cctype>

namespace vyn::format {

namespace {

// 99 is above the largest base, 36, so a character that is no digit fails the comparison with any
// base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

errors::Result<eth::BigInt> ProcessTokenIdStringWithBase(std::string_view text, int base) {
  static const auto fail = errors::Template("parse token ID", errors::K::Invalid);
  auto refuse = [&](const char* reason) { return std::unexpected(fail("token_id", std::string(text), "reason", reason)); };
  if (base < 2 || base > 36) return refuse("unsupported number base");
  if (text.empty()) return refuse("empty token ID");

  bool allDigits = true;
  for (char c : text) allDigits = allDigits && digitValue(c) < base;
  if (allDigits) {
    eth::BigInt v(0);
    for (char c : text) v = v * eth::BigInt(base) + eth::BigInt(digitValue(c));
    if (v.bitLength() > 256) return refuse("token number is 2^256 or more");
    return v;
  }

  // In base 10 the "e" of "1e3" has the value 14, so the text gets this far and its leading digit
  // refuses it.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (std::isdigit(first) || first == '+' || first == '-' || first == '.')
    return refuse("not a whole number in decimal: give the token number in decimal digits only");
  if (std::isspace(first) || std::isspace(static_cast<unsigned char>(text.back())))
    return refuse("blanks around the token ID");
  if (text.size() > 32) return refuse("a token name is at most 32 bytes");
  eth::Bytes word(32, 0);
  std::copy(text.begin(), text.end(), word.begin());
  return eth::BigInt::fromBigEndian(word);
}

}  // namespace vyn::format
