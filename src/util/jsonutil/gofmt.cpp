/*
 * Builds the texts of floats, durations and JSON strings by appending to a caller's string. Both
 * float forms take digits and a decimal exponent from shortest, then choose between appendExp and
 * appendPlain by their own thresholds. Durations are written from the last character to the first
 * in a fixed buffer, where fmtFrac and fmtInt return the new start. Quoting walks the bytes and
 * relies on utf8Len to tell valid sequences from bytes to replace.
 */
#include "src/util/jsonutil/gofmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace vyn::util::jsonutil {

namespace {

// Shortest round-trip digits of |v| (v finite, non-zero) and the decimal exponent of the first digit.
struct Digits {
  char d[32];
  int n = 0;
  int exp = 0;
};

Digits shortest(double v) {
  char buf[64];
  // Without a precision to_chars gives the fewest digits that read back to the same value: 1500
  // becomes "1.5e+03", stored as digits "15" and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.d[out.n++] = *p;
  // p at 'e'; the text is not NUL-terminated
  if (p < r.ptr) {
    ++p;
    // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand.
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, out.exp);
  }
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  return out;
}

// Writes one digit, the rest after a point, then the signed exponent; padTwo turns 1e+6 into
// 1e+06.
void appendExp(std::string& out, const Digits& g, bool padTwo) {
  out.push_back(g.d[0]);
  if (g.n > 1) {
    out.push_back('.');
    out.append(g.d + 1, g.n - 1);
  }
  out.push_back('e');
  int e = g.exp;
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  if (padTwo && e < 10) out.push_back('0');
  out += std::to_string(e);
}

void appendPlain(std::string& out, const Digits& g) {
  // Digits "15" with exponent -3 take two zeros after the point and give 0.0015.
  if (g.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-g.exp - 1), '0');
    out.append(g.d, g.n);
    return;
  }
  // The exponent counts from the first digit, so 1200 (digits "12", exponent 3) has four integer
  // digits and gets two zeros appended, while 123.45 (exponent 2) is split after three.
  int intDigits = g.exp + 1;
  if (g.n <= intDigits) {
    out.append(g.d, g.n);
    out.append(static_cast<std::size_t>(intDigits - g.n), '0');
  } else {
    out.append(g.d, intDigits);
    out.push_back('.');
    out.append(g.d + intDigits, g.n - intDigits);
  }
}

}  // namespace

void appendFloatV(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // shortest drops the sign, so it is written here; coming before the zero test, it makes negative
  // zero "-0".
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return;
  }
  Digits g = shortest(v);
  if (g.exp < -4 || g.exp >= 6)
    appendExp(out, g, true);
  else
    appendPlain(out, g);
}

std::string formatFloatV(double v) {
  std::string s;
  appendFloatV(s, v);
  return s;
}

namespace {

constexpr std::uint64_t kUs = 1000;
constexpr std::uint64_t kMs = 1000 * kUs;
constexpr std::uint64_t kSec = 1000 * kMs;

// Writes v / 10^prec's fraction into the end of buf[0..w), omitting trailing zeros (and the point when the
// fraction is zero); returns the new start and v / 10^prec.
std::pair<int, std::uint64_t> fmtFrac(char* buf, int w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Once a non-zero digit is seen, all digits to its left are written: with prec 3, 1500 gives
    // ".5" and 1050 gives ".05", both leaving 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int fmtInt(char* buf, int w, std::uint64_t v) {
  // The loop below writes nothing for zero, which is needed in texts such as "1h0m0s".
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

void appendDuration(std::string& out, std::int64_t n) {
  char buf[40];
  int w = sizeof buf;
  bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negating as unsigned also works for the smallest 64-bit value, whose magnitude has no signed
  // form.
  if (neg) u = 0 - u;
  if (u < kSec) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < kUs) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      // U+00B5 MICRO SIGN
      buf[--w] = '\xB5';
      // The buffer fills backwards, so the second UTF-8 byte went in before this first one.
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, u2] = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w2, u2);
  } else {
    buf[--w] = 's';
    // For 90500000000 ns this writes ".5" and leaves 90 whole seconds: 30 go before the fraction
    // and 1 minute is carried on, giving "1m30.5s".
    auto [w2, u2] = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w2, u2 % 60);
    u = u2 / 60;
    // Larger units appear only when something is left for them, but once hours exist the minutes
    // are written even when zero.
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string formatDuration(std::int64_t ns) {
  std::string s;
  appendDuration(s, ns);
  return s;
}

void appendFloatJSON(std::string& out, double v) {
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return;
  }
  double a = std::fabs(v);
  Digits g = shortest(v);
  if (a < 1e-6 || a >= 1e21)
    appendExp(out, g, false);
  else
    appendPlain(out, g);
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
std::size_t utf8Len(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    // Lead bytes 0xC0 and 0xC1 are refused because they could only start overlong forms.
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, values above U+10FFFF and surrogates, which the bit pattern alone lets
  // through.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

void appendQuoted(std::string& out, std::string_view s, bool htmlEscape) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        // Inside this switch, continue goes on with the for loop and so skips the generic output
        // below.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (b < 0x20 || (htmlEscape && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is passed over, so reading resumes at the very next byte and each bad byte
      // gives its own replacement.
      ++i;
      continue;
    }
    // JSON allows these two raw, but older JavaScript treats them as line ends inside string
    // literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string quote(std::string_view s, bool htmlEscape) {
  std::string out;
  appendQuoted(out, s, htmlEscape);
  return out;
}

}  // namespace vyn::util::jsonutil
