/*
 * Renders a token as a readable breakdown: its text, its claims as JSON, then a table that shows
 * how many bytes each part takes. Token::Explain starts the recursive explain(), which chooses one
 * of three layouts (legacy, legacy-signed, current) and calls itself for the embedded token of the
 * latter two. Rows are collected in a Writer, whose indent marks the nesting. The sizes come from
 * the token's recorded details, while token data passes through the UTF-8 helpers so that binary
 * formats can be shown as text.
 */
#include <cstdio>

#include "src/format/authtoken/token.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::format::authtoken {
namespace {

// Limits the description column only; the label and size columns take another 29 (20 + 1 + 6 + 2),
// plus the indent.
constexpr size_t kMaxColumns = 100;
constexpr std::string_view kPlaceholder = "\xe2\x80\xa7";  // U+2027

// Decodes one UTF-8 character at s[i]; returns its code point and length, or length 0 when the byte
// does not start a valid sequence.
std::pair<char32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  // The byte is read without a bounds check, so i must be below s.size().
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length and the top bits, and each further byte adds 6 bits. For e2 80
  // a7, n is 3 and cp goes 0x2, 0x80, 0x2027.
  size_t n;
  char32_t cp;
  if ((b & 0xe0) == 0xc0) {
    n = 2;
    cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    n = 3;
    cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid; without this check the loop would read
  // past the end.
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3f);
  }
  // Smallest code point for each length, indexed by n. It rejects overlong forms: c0 80 has n = 2
  // and cp = 0, which is below 0x80. Surrogates and values above 0x10ffff are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, n};
}

// Characters shown two columns wide by terminals (East Asian wide and full-width forms, emoji).
bool isWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) || (c >= 0x3041 && c <= 0x33ff) ||
         (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
         (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
         (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
         (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
}

// Everything that is not wide counts as one column, including combining marks and control
// characters.
size_t charWidth(char32_t c) { return isWide(c) ? 2 : 1; }

// At most kMaxColumns columns: a longer text is cut to what fits in 97 columns and "..." is appended.
std::string shorten(const std::string& s) {
  // The first pass only measures, so a text of exactly 100 columns is returned whole. A byte that
  // is not valid UTF-8 counts as one column and is copied unchanged.
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeUTF8(s, i);
    width += n ? charWidth(cp) : 1;
    i += n ? n : 1;
  }
  if (width <= kMaxColumns) return s;
  std::string out;
  width = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeUTF8(s, i);
    const size_t w = n ? charWidth(cp) : 1, len = n ? n : 1;
    // Stops before a character that would not fit, so none is split. With 60 wide characters (120
    // columns), 48 are kept for 96 columns, as the next would reach 98; the result with its dots
    // has 99.
    if (width + w > kMaxColumns - 3) break;
    out.append(s, i, len);
    width += w;
    i += len;
  }
  return out + "...";
}

bool isLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Only some scripts are covered; a letter outside these ranges is shown as a placeholder. The
  // exceptions are signs that lie between the letters, such as the multiplication and division
  // signs at 0xd7 and 0xf7.
  return (c >= 0xc0 && c <= 0x24f && c != 0xd7 && c != 0xf7) || (c >= 0x370 && c <= 0x3ff && c != 0x37e) ||
         (c >= 0x400 && c <= 0x52f) || (c >= 0x5d0 && c <= 0x5ea) || (c >= 0x620 && c <= 0x64a) ||
         (c >= 0x3040 && c <= 0x30ff && c != 0x30fb) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xac00 && c <= 0xd7a3);
}

bool isPunct(char32_t c) {
  if (c < 0x80) return std::string_view("!\"#%&'()*,-./:;?@[\\]_{}").find(static_cast<char>(c)) != std::string_view::npos;
  return (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205e) || (c >= 0x3001 && c <= 0x3003) ||
         c == 0xa1 || c == 0xa7 || c == 0xab || c == 0xb6 || c == 0xb7 || c == 0xbb || c == 0xbf;
}

// Line breaks and tabs are not accepted, which keeps the token data on a single row of the table.
bool printable(char32_t c) {
  return isLetter(c) || (c >= '0' && c <= '9') || isPunct(c) || c == ' ' || c == '+' || c == '=' || c == '_';
}

std::string printableText(const eth::Bytes& b) {
  const std::string_view s = eth::asString(b);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeUTF8(s, i);
    // An invalid byte gives one placeholder and moves on by one byte, so the loop cannot stall and
    // decoding resumes at the next valid character.
    if (n == 0) {
      out += kPlaceholder;
      ++i;
      continue;
    }
    if (printable(cp)) out.append(s, i, n);
    else out += kPlaceholder;
    i += n;
  }
  return out;
}

// Pads by bytes, not columns, which is enough for the ASCII labels and sizes used here. A longer
// text is not cut.
std::string padRight(std::string_view s, size_t n) {
  std::string out(s);
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

std::string sizeText(int64_t size) {
  char buf[32];
  // Five digits and the unit give the 6 characters of the size column: 42 becomes three blanks and
  // 42b.
  std::snprintf(buf, sizeof buf, "%5lldb", static_cast<long long>(size));
  return buf;
}

// Collects the output. The indent is put before the rows written after it is set, so explain()
// changes it when it enters an embedded token.
struct Writer {
  std::string out;
  std::string indent;

  // A size of 0 or less leaves the column blank, for rows where a size has no meaning. The extra
  // text is joined before shortening, so both parts share the 100 columns.
  void write(std::string_view label, int64_t size, const std::string& desc, const std::string* extra = nullptr) {
    std::string d = extra ? desc + " | " + *extra : desc;
    out += indent + padRight(label, 20) + " " + padRight(size > 0 ? sizeText(size) : "", 6) + "  " + shorten(d) + "\n";
  }
  // For the token data, which is shown in full. Unlike write(), it prints a size of 0.
  void writeNoTrunc(std::string_view label, int64_t size, const std::string& desc) {
    out += indent + padRight(label, 20) + " " + sizeText(size) + "  " + desc + "\n";
  }
  void tokenBlock(Token& t) {
    out += indent + t.String() + "\n";
    out += indent + t.AsJSONIndent(indent, "  ") + "\n";
  }
};

// Shows the upper bound for the Base58 length of n bytes next to the real length b. The division
// drops the remainder: 42 * 138 = 5796, then 57, plus 1 is 58.
std::string formula(int64_t n, int64_t b) {
  return std::to_string(n) + "b * 138 / 100 + 1 = " + std::to_string(n * 138 / 100 + 1) + "b (>= " +
         std::to_string(b) + "b)";
}

// The data shown in this row is already inflated, so a compressed format is labelled with the name
// of its plain one.
std::string uncompressedName(const Token& t) {
  if (t.Format == Formats.CborCompressed()) return "cbor";
  if (t.Format == Formats.JsonCompressed()) return "json";
  return t.Format ? t.Format->String() : std::string();
}

}  // namespace

std::string Token::Explain() { return explain(*this, "", false); }

std::string Explain(Token* t) { return t ? t->Explain() : "token is nil"; }

// With embedded set, the caller has already written the token block and the TOKEN, PREFIX and BODY
// rows, so only the inside of the body is explained.
std::string explain(Token& t, const std::string& indentIn, bool embedded) {
  // Fetched before anything is written: on failure the result is just the error message, not half
  // a table.
  auto data = t.tokenDataBytes();
  if (!data) return errors::message(data.error()) + "\n";
  const std::string text = t.String();
  const auto tokenLen = static_cast<int64_t>(text.size());
  const auto& d = t.details();
  Writer w{"", indentIn};
  const std::string prefix = t.prefixText(), prefixDesc = t.prefixDescription();
  const std::string formatName = t.Format ? t.Format->String() : std::string();

  if (t.Format == Formats.Legacy()) {
    w.out += "legacy token: " + w.indent + text + "\n";
    // If the data cannot be formatted as JSON, it is shown as it is.
    auto pretty = util::jsonutil::Pretty(eth::asString(*data));
    std::string js = pretty ? *pretty : std::string(eth::asString(*data));
    std::string indented = w.indent;
    for (char c : js) {
      indented += c;
      if (c == '\n') indented += w.indent;
    }
    w.out += indented + "\n";
    // A legacy text has no prefix of its own; this one is worked out from the token, hence size 0.
    w.write("MAPPED PREFIX", 0, prefix, &prefixDesc);
    w.write("TOKEN", tokenLen, "BODY.SIGNATURE", &text);
    w.write("BODY", d.encLegacyBody, "base64(PAYLOAD)");
    w.write("PAYLOAD", d.decLegacyBody, formatName + " (json)");
    if (t.SigType == SigTypes.Unsigned()) {
      w.write("SIGNATURE", 0, "none");
    } else {
      w.write("SIGNATURE", d.encLegacySignature, "base64(SIG)");
      w.write("SIG", d.decLegacySignature, t.Signature.String());
    }
    if (t.Embedded) {
      w.out += "EMBEDDED\n";
      w.indent += "    ";
      // The embedded token was rebuilt from claims inside this body and is no separate part of the
      // text, so only its prefix and claims are shown.
      const std::string ep = t.Embedded->prefixText(), ed = t.Embedded->prefixDescription();
      w.write("MAPPED PREFIX", 0, ep, &ed);
      w.out += w.indent + t.Embedded->AsJSONIndent(w.indent, "  ") + "\n";
    }
    return w.out;
  }

  if (t.Format == Formats.LegacySigned()) {
    w.out += "legacy-signed token: " + w.indent + text + "\n";
    w.write("MAPPED PREFIX", 0, prefix, &prefixDesc);
    w.write("TOKEN", tokenLen, "BODY.SIGNATURE", &text);
    w.write("BODY", d.encLegacyBody, "embedded non-legacy token");
    w.write("SIGNATURE", d.encLegacySignature, "base64(SIG)");
    w.write("SIG", d.decLegacySignature, t.Signature.String());
    if (t.Embedded) {
      w.out += "EMBEDDED\n";
      // Here the embedded token is a complete text of its own, so it gets the full explanation
      // including its token block.
      w.out += explain(*t.Embedded, w.indent + "    ", false);
    }
    return w.out;
  }

  if (!embedded) {
    w.tokenBlock(t);
    w.write("TOKEN", tokenLen, "PREFIX + BODY", &text);
    const std::string first6 = text.substr(0, std::min<size_t>(6, text.size()));
    w.write("PREFIX", 6, first6, &prefixDesc);
    w.write("BODY", tokenLen - 6, "base58(SIGNATURE + PAYLOAD)");
  }
  const auto s = static_cast<int64_t>(t.Signature.raw().size());
  const int64_t b = tokenLen - 6;
  const std::string sigText = t.Signature.String();
  if (!t.Embedded) {
    // Without an embedded token the payload is the token data alone, in its stored and possibly
    // compressed size.
    const int64_t c = d.compressedTokenDataLen;
    w.write("SIGNATURE + PAYLOAD", s + c, formula(s + c, b));
    w.write("SIGNATURE", s, sigText);
    w.write("PAYLOAD", c, formatName);
    w.writeNoTrunc(uncompressedName(t), d.uncompressedTokenDataLen, printableText(*data));
    return w.out;
  }
  const int64_t p = d.payloadLen;
  w.write("SIGNATURE + PAYLOAD", s + p, formula(s + p, b));
  w.write("SIGNATURE", s, sigText);
  w.write("PAYLOAD", p, "EMBEDDED + TOKENDATA");
  w.write("TOKENDATA", d.compressedTokenDataLen, formatName);
  w.writeNoTrunc(uncompressedName(t), d.uncompressedTokenDataLen, printableText(*data));
  w.write("EMBEDDED", d.embeddedPrefix + d.embeddedLength + d.embeddedBody, "LENGTH + PREFIX + BODY");
  // The indent is set, not extended, so tokens nested more deeply are shown at the same four
  // blanks.
  w.indent = "    ";
  w.tokenBlock(*t.Embedded);
  // The number stored in the length field, which counts the prefix and body but not the field
  // itself.
  const std::string total = std::to_string(d.embeddedBody + d.embeddedPrefix);
  w.write("LENGTH", d.embeddedLength, "varint(len(PREFIX + BODY))", &total);
  const std::string ep = t.Embedded->prefixText(), ed = t.Embedded->prefixDescription();
  w.write("PREFIX", d.embeddedPrefix, ep, &ed);
  w.write("BODY", d.embeddedBody, "SIGNATURE + PAYLOAD");
  // Continues below the BODY row with the signature and payload of the embedded token.
  w.out += explain(*t.Embedded, "    ", true);
  return w.out;
}

}  // namespace vyn::format::authtoken
