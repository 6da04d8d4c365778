/*
 * Splits a written amount into number and unit, and multiplies the number by the unit's power of
 * ten to get a decimal count of wei. The two functions are separate steps: the caller passes the
 * parts from ToAmtAndUnit on to ToWei, which alone judges whether they are valid. The arithmetic
 * uses MPFR floating point, and the result is formatted as text and cut to its whole part.
 */
#include "src/server/amount.hpp"

#include <mpfr.h>

#include <cctype>
#include <map>
#include <memory>

namespace vyn::server {

std::pair<std::string, std::string> ToAmtAndUnit(std::string_view amount) {
  std::string s;
  for (char c : amount)
    if (!std::isspace(static_cast<unsigned char>(c))) s += c;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::isalpha(static_cast<unsigned char>(s[i]))) {
      // A base prefix (0x12, 0b1) belongs to the number.
      bool prefix = i == 1 && s[0] == '0' && (s[i] == 'x' || s[i] == 'X' || s[i] == 'b' || s[i] == 'B' || s[i] == 'o' || s[i] == 'O');
      // The letter of a base prefix does not end the number, so "0x12wei" splits into "0x12" and
      // "wei".
      if (!prefix) return {s.substr(0, i), s.substr(i)};
    }
  return {"", s};
}

namespace {

// The flag is needed because 0 is also the valid exponent of wei and of an empty unit.
int unitExponent(std::string_view unitIn, bool& ok) {
  std::string u;
  for (char c : unitIn) u += char(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, int> k{
      {"", 0},         {"wei", 0},          {"kwei", 3},       {"ada", 3},        {"kilowei", 3},
      {"mwei", 6},     {"babbage", 6},      {"megawei", 6},    {"gwei", 9},       {"shannon", 9},
      {"gigawei", 9},  {"szabo", 12},       {"micro", 12},     {"microether", 12}, {"finney", 15},
      {"milli", 15},   {"milliether", 15},  {"ether", 18},     {"kilo", 21},      {"kiloether", 21},
      {"einstein", 21}, {"mega", 24},       {"megaether", 24}, {"giga", 27},      {"gigaether", 27},
      {"tera", 30},    {"teraether", 30}};
  auto it = k.find(u);
  ok = it != k.end();
  return ok ? it->second : 0;
}

struct Mpfr {
  mpfr_t v;
  explicit Mpfr(mpfr_prec_t p) { mpfr_init2(v, p); }
  ~Mpfr() { mpfr_clear(v); }
};

}  // namespace

std::expected<std::string, std::string> ToWei(std::string_view number, std::string_view unit) {
  bool ok = false;
  int exp = unitExponent(unit, ok);
  if (!ok) return std::unexpected("invalid unit : " + std::string(unit));
  std::string num(number);
  // In 64 bits of mantissa the powers of ten up to 10^27 are exact, since 5^27 fits in 63 bits;
  // 10^30 is rounded.
  Mpfr x(64), factor(64), product(64);
  int base = 10;
  std::string digits = num;
  bool neg = false;
  // The sign comes off before the prefix test, so that "-0x10" is still seen as hexadecimal.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) neg = digits[0] == '-', digits.erase(0, 1);
  if (digits.size() > 2 && digits[0] == '0') {
    char p = char(std::tolower(static_cast<unsigned char>(digits[1])));
    if (p == 'x') base = 16, digits.erase(0, 2);
    else if (p == 'o') base = 8, digits.erase(0, 2);
    else if (p == 'b') base = 2, digits.erase(0, 2);
  }
  char* end = nullptr;
  // The first character is checked because mpfr_strtofr would also take leading spaces, a second
  // sign, or words such as "inf" and "nan".
  bool bad = digits.empty() || !(std::isxdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.');
  if (!bad) {
    mpfr_strtofr(x.v, digits.c_str(), &end, base, MPFR_RNDN);
    // The whole text must be consumed; "12z" stops at the z and is refused.
    bad = end == nullptr || *end != '\0' || end == digits.c_str();
  }
  if (bad) {
    std::string err = num.empty() ? "number has no digits" : "invalid syntax";
    return std::unexpected("web3:failed to parse the given number " + err);
  }
  if (neg) mpfr_neg(x.v, x.v, MPFR_RNDN);
  mpfr_set_ui(factor.v, 10, MPFR_RNDN);
  mpfr_pow_ui(factor.v, factor.v, unsigned(exp), MPFR_RNDN);
  mpfr_mul(product.v, x.v, factor.v, MPFR_RNDN);
  // Ten decimals, then cut at the decimal point.
  char* text = nullptr;
  if (mpfr_asprintf(&text, "%.10Rf", product.v) < 0) return std::unexpected(std::string("web3:failed to format amount"));
  // The text is copied first because MPFR allocated it and it must go back through mpfr_free_str.
  // For 1.5 wei it is "1.5000000000", which the cut turns into "1".
  std::string out(text);
  mpfr_free_str(text);
  if (auto dot = out.find('.'); dot != std::string::npos) out.resize(dot);
  return out;
}

}  // namespace vyn::server
