/*
 * Writes a Value in three forms: plain text, JSON, and a tagged binary encoding that MakeDocId
 * hashes into a row id. Each form is a std::visit with one lambda per kind of value, appending to
 * a caller's string and calling itself for nested maps and lists. The forms treat the same value
 * differently, so a new kind needs a decision in each of them. Equality and the day text of a
 * timestamp are here as well.
 */
#include "src/analytics/value.hpp"

#include <openssl/sha.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::analytics {
namespace {

// Merges several lambdas into one callable for std::visit. The using line is needed because call
// operators inherited from different bases would otherwise be ambiguous instead of overloading
// each other.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

void appendUint(std::string& out, uint64_t v) {
  // The longest uint64_t has 20 digits, and the longest int64_t has 19 and a sign, so 24 bytes
  // suffice and the error code needs no check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// Decimal numbers separated by spaces: the bytes 1 and 255 give "[1 255]". The JSON variant below
// differs only in its commas.
void appendBytesPlain(std::string& out, const uint8_t* b, size_t n) {
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    appendUint(out, b[i]);
  }
  out.push_back(']');
}

void appendBytesJson(std::string& out, const uint8_t* b, size_t n) {
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    appendUint(out, b[i]);
  }
  out.push_back(']');
}

constexpr char kHex[] = "0123456789abcdef";

// A JSON string; texts of plain printable ASCII (the usual case) are copied in one piece.
void appendString(std::string& out, std::string_view s) {
  // Iterating as unsigned char makes bytes from 0x80 up compare as large numbers; as signed ones
  // they would be negative. One byte outside the plain range sends the whole text to appendQuoted,
  // and nothing has been written to out by then.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      util::jsonutil::appendQuoted(out, s, false);
      return;
    }
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// Canonical encoding for the row id.
void putLen(std::string& out, uint64_t n) {
  // Seven bits per byte, lowest first, with the high bit set on all but the last. 300 becomes 0xAC
  // 0x02: the low seven bits are 44, plus the marker, and 300 >> 7 is 2.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// The length in front keeps neighbouring texts apart: "ab" then "c" encodes differently from "a"
// then "bc".
void putText(std::string& out, std::string_view s) {
  putLen(out, s.size());
  out.append(s);
}

// Each value starts with a tag letter, so a text "1" and a number 1 never encode alike. The three
// integer kinds share the tag "i" and decimal text, so 7 gives the same bytes in any of them.
// Changing a tag or a format changes the ids of rows holding such values.
void putValue(std::string& out, const Value& v) {
  std::visit(Overload{
                 [&](std::monostate) { out.push_back('n'); },
                 [&](const std::string& s) {
                   out.push_back('s');
                   putText(out, s);
                 },
                 [&](int64_t i) {
                   out.push_back('i');
                   std::string d;
                   appendInt(d, i);
                   putText(out, d);
                 },
                 [&](uint64_t u) {
                   out.push_back('i');
                   std::string d;
                   appendUint(d, u);
                   putText(out, d);
                 },
                 [&](const BigInteger& b) {
                   out.push_back('i');
                   putText(out, b.decimal);
                 },
                 [&](bool b) {
                   out.push_back('b');
                   out.push_back(b ? '1' : '0');
                 },
                 [&](double d) {
                   out.push_back('f');
                   // Doubles have their own tag, so 7.0 and the integer 7 encode differently.
                   putText(out, util::jsonutil::formatFloatV(d));
                 },
                 [&](const eth::Address& a) {
                   out.push_back('a');
                   // Written without a length, because the tag already implies the fixed size.
                   out.append(reinterpret_cast<const char*>(a.data()), a.size());
                 },
                 [&](const eth::Hash& h) {
                   out.push_back('h');
                   out.append(reinterpret_cast<const char*>(h.data()), h.size());
                 },
                 [&](const FixedBytes& b) {
                   out.push_back('x');
                   putText(out, std::string_view(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size()));
                 },
                 [&](const MapPtr& m) {
                   // A null map or list encodes like an absent value, whereas an empty one keeps
                   // its own tag and a zero count.
                   if (!m) {
                     out.push_back('n');
                     return;
                   }
                   out.push_back('m');
                   // The count marks where the entries end, so the content of a nested map cannot
                   // be mistaken for fields that follow it.
                   putLen(out, m->size());
                   for (const auto& [k, e] : *m) {
                     putText(out, k);
                     putValue(out, e);
                   }
                 },
                 [&](const ListPtr& l) {
                   if (!l) {
                     out.push_back('n');
                     return;
                   }
                   out.push_back('l');
                   putLen(out, l->size());
                   for (const auto& e : *l) putValue(out, e);
                 },
             },
             v.storage());
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // The kinds must agree first, so an int64_t 7 is not equal to a uint64_t 7, although putValue
  // encodes both alike.
  if (a.v_.index() != b.v_.index()) return false;
  if (auto* m = std::get_if<MapPtr>(&a.v_)) {
    const auto& n = std::get<MapPtr>(b.v_);
    // Maps and lists are held by pointer and compared by content. If either side is null, they are
    // equal only when both are.
    if (!*m || !n) return *m == n;
    return **m == *n;
  }
  if (auto* l = std::get_if<ListPtr>(&a.v_)) {
    const auto& k = std::get<ListPtr>(b.v_);
    if (!*l || !k) return *l == k;
    return **l == *k;
  }
  // Doubles follow the usual floating-point rules here, so a NaN is not equal to itself.
  return a.v_ == b.v_;
}

// Texts are written without quotes or escapes: a map with a = 1 and b = a list of "x" and "y"
// gives "map[a:1 b:[x y]]". Different values can therefore share one text; a list holding "x y"
// also prints as "[x y]".
void AppendPlain(std::string& out, const Value& v) {
  std::visit(Overload{
                 [&](std::monostate) { out.append("<nil>"); },
                 [&](const std::string& s) { out.append(s); },
                 [&](int64_t i) { appendInt(out, i); },
                 [&](uint64_t u) { appendUint(out, u); },
                 [&](const BigInteger& b) { out.append(b.decimal); },
                 [&](bool b) { out.append(b ? "true" : "false"); },
                 [&](double d) { util::jsonutil::appendFloatV(out, d); },
                 [&](const eth::Address& a) { appendBytesPlain(out, a.data(), a.size()); },
                 [&](const eth::Hash& h) { appendBytesPlain(out, h.data(), h.size()); },
                 [&](const FixedBytes& b) { appendBytesPlain(out, b.bytes.data(), b.bytes.size()); },
                 [&](const MapPtr& m) {
                   // The comma with void() discards the string reference that append returns, so
                   // that the lambda returns void like the others, as std::visit requires.
                   if (!m) return out.append("<nil>"), void();
                   out.append("map[");
                   bool first = true;
                   for (const auto& [k, e] : *m) {
                     if (!first) out.push_back(' ');
                     first = false;
                     out.append(k);
                     out.push_back(':');
                     AppendPlain(out, e);
                   }
                   out.push_back(']');
                 },
                 [&](const ListPtr& l) {
                   if (!l) return out.append("<nil>"), void();
                   out.push_back('[');
                   for (size_t i = 0; i < l->size(); ++i) {
                     if (i) out.push_back(' ');
                     AppendPlain(out, (*l)[i]);
                   }
                   out.push_back(']');
                 },
             },
             v.storage());
}

std::string PlainText(const Value& v) {
  std::string s;
  AppendPlain(s, v);
  return s;
}

// Integers are written as bare digits whatever their size, and a BigInteger with no digits becomes
// 0. Addresses become hex strings, while hashes and fixed bytes become arrays of numbers.
void AppendJson(std::string& out, const Value& v) {
  std::visit(Overload{
                 [&](std::monostate) { out.append("null"); },
                 [&](const std::string& s) { appendString(out, s); },
                 [&](int64_t i) { appendInt(out, i); },
                 [&](uint64_t u) { appendUint(out, u); },
                 [&](const BigInteger& b) { out.append(b.decimal.empty() ? std::string_view("0") : std::string_view(b.decimal)); },
                 [&](bool b) { out.append(b ? "true" : "false"); },
                 [&](double d) {
                   // JSON has no number for NaN or the infinities, so they are written as strings.
                   if (std::isnan(d)) out.append("\"NaN\"");
                   else if (std::isinf(d)) out.append(d > 0 ? "\"Infinity\"" : "\"-Infinity\"");
                   else util::jsonutil::appendFloatJSON(out, d);
                 },
                 [&](const eth::Address& a) {
                   out.append("\"0x");
                   for (uint8_t c : a) {
                     // High half first, in lower case: the byte 0xAB gives "ab".
                     out.push_back(kHex[c >> 4]);
                     out.push_back(kHex[c & 15]);
                   }
                   out.push_back('"');
                 },
                 [&](const eth::Hash& h) { appendBytesJson(out, h.data(), h.size()); },
                 [&](const FixedBytes& b) { appendBytesJson(out, b.bytes.data(), b.bytes.size()); },
                 [&](const MapPtr& m) {
                   if (!m) return out.append("null"), void();
                   // AppendRowJson calls AppendJson for each value, so the two recurse together
                   // through nested maps.
                   AppendRowJson(out, *m);
                 },
                 [&](const ListPtr& l) {
                   if (!l) return out.append("null"), void();
                   out.push_back('[');
                   for (size_t i = 0; i < l->size(); ++i) {
                     if (i) out.push_back(',');
                     AppendJson(out, (*l)[i]);
                   }
                   out.push_back(']');
                 },
             },
             v.storage());
}

std::string ToJson(const Value& v) {
  std::string s;
  AppendJson(s, v);
  return s;
}

// Keys are quoted and escaped like any other text, and an empty row gives "{}".
void AppendRowJson(std::string& out, const Row& row) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : row) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, k);
    out.push_back(':');
    AppendJson(out, v);
  }
  out.push_back('}');
}

// Rows with the same fields and values get the same id. Fields are hashed in the order the row
// iterates, so the id depends on that order too.
std::string MakeDocId(const Row& row) {
  // Kept per thread so that its memory is reused from call to call; clear() is what stops the
  // previous row from leaking into this id.
  thread_local std::string buf;
  buf.clear();
  putLen(buf, row.size());
  for (const auto& [k, v] : row) {
    putText(buf, k);
    putValue(buf, v);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), digest);
  // Only the first 20 of the 32 digest bytes are used, which keeps the id short.
  return util::encoding::Base64Encode(util::encoding::BytesView(digest, 20));
}

// The day is taken in the time zone of the process: 1700000000000 is 22:13 on 2023-11-14 in UTC,
// but gives "2023-11-15" two hours further east.
std::string DayText(int64_t tsMillis) {
  std::time_t secs = static_cast<std::time_t>(tsMillis / 1000);
  std::tm tm{};
  // Fills the caller's own tm, unlike std::localtime, whose shared result another thread could
  // overwrite.
  localtime_r(&secs, &tm);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace vyn::analytics
