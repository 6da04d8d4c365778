/*
 * Converts amounts between wei and named units with MPFR floating-point numbers. ToWei and FromWei
 * follow the same path: look up the unit's factor, parse the number, multiply or divide, print
 * with ten decimals and shorten the text. ToAmtAndUnit prepares the two arguments from a single
 * text such as "1.5 ether". An unknown unit is reported before the number is looked at.
 */
#include "src/ethutils/units.hpp"

#include <mpfr.h>

#include <cctype>
#include <cstdlib>
#include <map>

#include "src/ethutils/unicode.hpp"

namespace vyn::ethutils {
namespace {

// RAII holder of an MPFR number.
struct Mpfr {
  mpfr_t v;
  // mpfr_init2 leaves the value NaN, so a number must be set before it is used.
  explicit Mpfr(mpfr_prec_t prec) { mpfr_init2(v, prec); }
  ~Mpfr() { mpfr_clear(v); }
  // A copy would share the digits' memory, and both destructors would clear it.
  Mpfr(const Mpfr&) = delete;
  Mpfr& operator=(const Mpfr&) = delete;
};

// Mantissa bits of parsed numbers and results. Integers above 2^64 may be rounded:
// 18446744073709551617 is read as 18446744073709551616. Another precision would change the
// amounts.
constexpr mpfr_prec_t kNumberPrec = 64;

const std::map<std::string, double, std::less<>>& unitTable() {
  // The factors are parsed from their decimal texts into doubles, as the table was first written.
  static const std::map<std::string, double, std::less<>> t = [] {
    std::map<std::string, double, std::less<>> m;
    // Gives several names the same factor. Names must be entered in lower case, since UnitToFloat
    // lower-cases the name it looks up.
    auto put = [&](std::initializer_list<const char*> names, const char* factor) {
      double f = std::strtod(factor, nullptr);
      for (auto n : names) m[n] = f;
    };
    put({"", "wei"}, "1");
    put({"kwei", "ada", "kilowei"}, "1000");
    put({"mwei", "babbage", "megawei"}, "1000000");
    put({"gwei", "shannon", "gigawei"}, "1000000000");
    put({"micro", "microether", "szabo"}, "1000000000000");
    put({"milli", "milliether", "finney"}, "1000000000000000");
    put({"ether"}, "1000000000000000000");
    put({"kilo", "kiloether", "einstein"}, "1000000000000000000000");
    // From here on the factors do not fit a double exactly: 10^24 needs the 56 bits of 5^24, and a
    // double has 53.
    put({"mega", "megaether"}, "1000000000000000000000000");
    put({"giga", "gigaether"}, "1000000000000000000000000000");
    put({"tera", "teraether"}, "1000000000000000000000000000000");
    return m;
  }();
  return t;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char may have for bytes from 0x80
  // up.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than the bases in use, so the one comparison with the base stops at foreign characters
  // as well as at digits too large for it, such as '9' in base 8.
  return 99;
}

// Reads a number text into x (64-bit mantissa, rounded to nearest even): an optional sign, then either a
// decimal mantissa with an optional "e" exponent, or a "0x", "0o" or "0b" prefix with a mantissa in that
// base and an optional binary "p" exponent. Every mantissa needs a digit; fractions are allowed in all
// bases. The error is the reason text.
std::optional<std::string> parseNumber(std::string_view s, mpfr_t x) {
  if (s.empty()) return "empty number";
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') neg = s[0] == '-', i = 1;
  int base = 10;
  // A prefix needs two characters after the sign, so a lone "0" stays decimal, as does "0.5".
  if (s.size() >= i + 2 && s[i] == '0') {
    char p = char(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) i += 2;
  }
  // Mantissa digits with an optional point.
  size_t mantStart = i, digits = 0, fracDigits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (point) return "invalid number syntax: " + std::string(s);
      point = true;
      continue;
    }
    // In base 16 an 'e' is a digit and is consumed here, which is why the exponent of the prefixed
    // forms is marked with 'p'.
    if (digitValue(c) >= base) break;
    ++digits;
    if (point) ++fracDigits;
  }
  // Digits on either side of the point count, so ".5" and "5." pass and "." does not.
  if (digits == 0) return "number has no digits: " + std::string(s);
  std::string_view mant = s.substr(mantStart, i - mantStart);
  // Exponent.
  long exp = 0;
  bool hasExp = false;
  if (i < s.size()) {
    char e = char(std::tolower(static_cast<unsigned char>(s[i])));
    if ((base == 10 && e == 'e') || (base != 10 && e == 'p')) {
      hasExp = true;
      ++i;
      bool eneg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i] == '-', ++i;
      size_t expDigits = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++expDigits) {
        // Tested before the multiplication, so the exponent ends at 1,000,000,009 at most and fits
        // a 32-bit long.
        if (exp > 100'000'000) return "exponent overflow: " + std::string(s);
        exp = exp * 10 + (s[i] - '0');
      }
      if (expDigits == 0) return "exponent has no digits: " + std::string(s);
      if (eneg) exp = -exp;
    }
  }
  if (i != s.size()) return "invalid number syntax: " + std::string(s);

  int rc = 0;
  if (base == 10) {
    // MPFR reads decimal texts correctly rounded; the syntax has been checked above.
    std::string text(s);
    char* end = nullptr;
    rc = mpfr_strtofr(x, text.c_str(), &end, 10, MPFR_RNDN);
    if (!end || *end != '\0') return "invalid number syntax: " + std::string(s);
  } else {
    // The mantissa as an integer scaled by a power of two: exact, then rounded once.
    mpz_t m;
    mpz_init(m);
    // The point is skipped and made up for in the exponent: "0x1.8p1" gives the integer 0x18 = 24
    // with one fraction digit, so e2 = 1 - 4 = -3 and 24 / 8 = 3.
    for (char c : mant)
      if (c != '.') mpz_mul_ui(m, m, unsigned(base)), mpz_add_ui(m, m, unsigned(digitValue(c)));
    long bitsPerDigit = base == 16 ? 4 : base == 8 ? 3 : 1;
    long e2 = (hasExp ? exp : 0) - bitsPerDigit * long(fracDigits);
    rc = mpfr_set_z_2exp(x, m, e2, MPFR_RNDN);
    mpz_clear(m);
    // The mantissa was taken after the sign, so the sign is applied here; the decimal branch
    // passes the whole text and MPFR reads the sign itself.
    if (neg) mpfr_neg(x, x, MPFR_RNDN);
  }
  (void)rc;
  if (mpfr_inf_p(x) || mpfr_nan_p(x)) return "number out of range: " + std::string(s);
  return std::nullopt;
}

}  // namespace

std::pair<double, bool> UnitToFloat(std::string_view unit) {
  auto& t = unitTable();
  // Lower-casing makes "Gwei" and "gwei" the same unit. The 0 returned for an unknown name is no
  // factor, so callers must test the flag before they calculate.
  auto it = t.find(lower(unit));
  if (it == t.end()) return {0, false};
  return {it->second, true};
}

errors::Result<std::string> ToWei(std::string_view number, std::string_view unit) {
  auto [factor, ok] = UnitToFloat(unit);
  if (!ok) return std::unexpected(errors::Str("invalid unit : " + std::string(unit)));
  Mpfr n(kNumberPrec);
  if (auto err = parseNumber(number, n.v))
    return std::unexpected(errors::Str("web3:failed to parse the given number " + *err));
  // 53 bits hold any double unchanged, so the multiplication is the only rounding after the parse.
  Mpfr f(53), product(kNumberPrec);
  mpfr_set_d(f.v, factor, MPFR_RNDN);
  mpfr_mul(product.v, n.v, f.v, MPFR_RNDN);
  char* text = nullptr;
  if (mpfr_asprintf(&text, "%.10RNf", product.v) < 0 || !text)
    return std::unexpected(errors::Str("web3:failed to parse the given number cannot print the amount"));
  std::string out(text);
  // The text was allocated by MPFR and has to be released through it; it is copied into a
  // std::string first.
  mpfr_free_str(text);
  // "1.5" in gwei prints as "1500000000.0000000000" and becomes "1500000000"; "-1.5" in wei
  // becomes "-1".
  if (auto dot = out.find('.'); dot != std::string::npos) out.resize(dot);
  return out;
}

errors::Result<std::string> FromWei(std::string_view number, std::string_view unit) {
  auto [factor, ok] = UnitToFloat(unit);
  if (!ok) return std::unexpected(errors::Str("invalid unit : " + std::string(unit)));
  Mpfr n(kNumberPrec);
  if (auto err = parseNumber(number, n.v))
    return std::unexpected(errors::Str("web3:failed to parse the given number " + *err));
  Mpfr f(kNumberPrec), quotient(kNumberPrec);
  mpfr_set_d(f.v, factor, MPFR_RNDN);
  mpfr_div(quotient.v, n.v, f.v, MPFR_RNDN);
  char* text = nullptr;
  if (mpfr_asprintf(&text, "%.10RNf", quotient.v) < 0 || !text)
    return std::unexpected(errors::Str("web3:failed to parse the given number cannot print the amount"));
  std::string out(text);
  mpfr_free_str(text);
  while (!out.empty() && out.back() == '0') out.pop_back();
  // Ten decimals guarantee a point, where the removal of zeros stops, so zeros of the integer part
  // survive: "100.0000000000" becomes "100." and then "100".
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::pair<std::string, std::string> ToAmtAndUnit(std::string_view text) {
  std::string packed;
  packed.reserve(text.size());
  // White space goes first, wherever it stands, so "1 000 ether" becomes "1000ether". Bytes that
  // do not decode are neither space nor letter: they are kept, and the reader moves on by one
  // byte, so the loop ends.
  for (size_t i = 0; i < text.size();) {
    auto d = unicode::decode(text, i);
    if (!unicode::isSpace(d.cp)) packed.append(text.substr(i, d.len));
    i += d.len;
  }
  for (size_t i = 0; i < packed.size();) {
    auto d = unicode::decode(packed, i);
    // i is the start of a whole code point, so the cut never splits a multi-byte letter.
    if (unicode::isLetter(d.cp)) return {packed.substr(0, i), packed.substr(i)};
    i += d.len;
  }
  return {"", packed};
}

}  // namespace vyn::ethutils
