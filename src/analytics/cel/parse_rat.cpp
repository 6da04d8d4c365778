/*
 * Turns decimal or fraction text into the nearest double with MPFR and GMP, and wraps that as an
 * expression function. The text is first checked against a strict grammar, so the library calls
 * after it only see well-formed digits. A decimal is rebuilt as an integer with an exponent and a
 * fraction becomes a GMP rational; both then go through one rounding step that imitates the range
 * of a double.
 */
#include "src/analytics/cel/parse_rat.hpp"

#include <gmp.h>
#include <mpfr.h>

#include <mutex>
#include <string>

namespace vyn::analytics::cel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits ["." digits] | [+-] "." digits, then optional exponent; or [+-] digits "/" digits.
enum class Form { Invalid, Decimal, Fraction };

// Scans once from left to right and accepts only if the scan ends at the end of the text. "12.50",
// "5." and ".5" are Decimal, "1/3" is Fraction, and "." or "1/-3" is Invalid.
Form classify(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '/') {
    ++i;
    size_t den = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++den;
    return intDigits > 0 && den > 0 && i == s.size() ? Form::Fraction : Form::Invalid;
  }
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return Form::Invalid;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0, significant = 0;
    bool leading = true;
    while (i < s.size() && isDigit(s[i])) {
      if (s[i] != '0') leading = false;
      // Leading zeros do not count, so "1e0000005" is accepted. The limit of six significant
      // digits also keeps std::stol in ParseRat from overflowing.
      if (!leading) ++significant;
      ++i, ++expDigits;
    }
    if (expDigits == 0 || significant > 6) return Form::Invalid;  // |exponent| below 10^6
  }
  return i == s.size() ? Form::Decimal : Form::Invalid;
}

// The exponent range is per thread when the library is built thread-safe; otherwise one lock guards it.
std::mutex& rangeLock() {
  static std::mutex m;
  return m;
}

// setExact must store its value in x and return the ternary value, which tells the direction of
// the rounding. The exponent range is narrowed for this one conversion and put back before
// returning.
double roundToDouble(const auto& setExact) {
  std::unique_lock<std::mutex> lk(rangeLock(), std::defer_lock);
  if (!mpfr_buildopt_tls_p()) lk.lock();
  const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  mpfr_set_emin(-1073);  // 2^-1074, the smallest subnormal, is 0.5 * 2^-1073
  // MPFR significands lie in [0.5, 1), so exponent 1024 covers values just below 2^1024, the top
  // of the double range.
  mpfr_set_emax(1024);
  mpfr_t x;
  mpfr_init2(x, 53);
  int t = setExact(x);
  t = mpfr_check_range(x, t, MPFR_RNDN);
  // Subnormals have fewer than 53 bits, so x must be rounded again. The ternary value lets this
  // step correct for the first rounding, where a plain second rounding could miss the nearest
  // value.
  mpfr_subnormalize(x, t, MPFR_RNDN);
  const double d = mpfr_get_d(x, MPFR_RNDN);
  mpfr_clear(x);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  return d;
}

}  // namespace

std::optional<double> ParseRat(std::string_view text) {
  const Form f = classify(text);
  if (f == Form::Invalid) return std::nullopt;
  std::string s(text);
  // mpz_set_str does not accept a leading plus.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (f == Form::Decimal) {
    // Written without a decimal point (whose character would depend on the locale): the digits as one
    // integer and the exponent moved by the number of fraction digits.
    std::string digits;
    long exp = 0;
    size_t i = 0;
    if (s[0] == '-') digits.push_back('-'), ++i;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
      if (s[i] == '.') {
        for (size_t j = i + 1; j < s.size() && isDigit(s[j]); ++j) --exp;
        continue;
      }
      digits.push_back(s[i]);
    }
    // For "-12.50e3" the loop leaves digits "-1250" and exp -2; adding 3 gives "-1250e1", which is
    // -12500.
    if (i < s.size()) exp += std::stol(s.substr(i + 1));
    digits += "e" + std::to_string(exp);
    // mpfr_strtofr gives the ternary value (mpfr_set_str does not), which the subnormal rounding needs.
    return roundToDouble([&](mpfr_t x) { return mpfr_strtofr(x, digits.c_str(), nullptr, 10, MPFR_RNDN); });
  }
  const size_t slash = s.find('/');
  mpq_t q;
  mpq_init(q);
  mpz_set_str(mpq_numref(q), s.substr(0, slash).c_str(), 10);
  mpz_set_str(mpq_denref(q), s.substr(slash + 1).c_str(), 10);
  // This has to come before mpq_canonicalize, which cannot take a zero denominator.
  if (mpz_sgn(mpq_denref(q)) == 0) {
    mpq_clear(q);
    return std::nullopt;
  }
  mpq_canonicalize(q);
  const double d = roundToDouble([&](mpfr_t x) { return mpfr_set_q(x, q, MPFR_RNDN); });
  mpq_clear(q);
  return d;
}

Overload ParseRatOverload() {
  return Overload{"parse_rat_double", {Type::String_()}, Type::Double(), false, [](std::span<const Val> a) -> EvalResult {
                    const auto* s = a[0].getIf<std::string>();
                    // A null is returned as a value and not as an error, so evaluation goes on
                    // with it.
                    if (s == nullptr || s->empty()) return Val(Null{});
                    std::string t;
                    t.reserve(s->size());
                    for (char c : *s)
                      if (c != '"') t.push_back(c);
                    auto d = ParseRat(t);
                    if (!d) return Val(Null{});
                    return Val(*d);
                  }};
}

}  // namespace vyn::analytics::cel
