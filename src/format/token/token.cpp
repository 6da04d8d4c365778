/*
 * Turns tokens into text and back: a prefix that tells the code, then a binary payload in Base58.
 * Parse picks the code by prefix, decodes the rest and fills the fields which that code uses;
 * String goes the other way through payload. Fields are told apart by position alone, so payload
 * and Parse must keep the same order. Variable fields carry their length in front, written by
 * appendFramed and taken off by readFramed.
 */
#include "src/format/token/token.hpp"

#include <algorithm>
#include <vector>

#include "eth/common/hex.hpp"
#include "src/format/id/coded_text.hpp"
#include "src/format/id/prefix_table.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::token {
namespace {

constexpr id::PrefixTable<6> kTable{{{
                                        {0, "tunk", "unknown"},
                                        {1, "tqw_", "content write token v1"},
                                        {2, "tq__", "content write token"},
                                        {3, "tqpw", "content part write token v1"},
                                        {4, "tqp_", "content part write token"},
                                        {5, "tlro", "bitcode LRO handle"},
                                    }},
                                    prefixLen};
static_assert(kTable.consistent(), "invalid Token prefix definition");
// Used in place of the table's prefix when a QWrite token is printed. It begins with tqw_, the
// prefix of code 1, so Parse has to try it before the table.
constexpr std::string_view kQWritePrefix = "tqw__";

std::string_view prefixOf(Code c) { return c == QWrite ? kQWritePrefix : kTable.prefix(c); }
// A code with an empty prefix prints as tunk, the prefix of row 0.
std::string printPrefix(Code c) {
  auto p = prefixOf(c);
  return std::string(p.empty() ? kTable.prefix(0) : p);
}

// Codes 1 and 3 carry their bytes bare, while 2, 4 and 5 frame each variable field so that the
// reader knows where it ends. Any other code has an empty payload, and its text is the prefix
// alone.
eth::Bytes payload(const Token& t) {
  eth::Bytes out;
  switch (t.Code) {
    case 1:
    case 3: return t.Bytes;
    case 2:
    case 5:
      appendFramed(out, t.QID.raw());
      appendFramed(out, t.NID.raw());
      appendFramed(out, t.Bytes);
      return out;
    case 4:
      out.push_back(t.Scheme);
      out.push_back(t.Flags);
      appendFramed(out, t.Bytes);
      return out;
    default: return out;
  }
}

}  // namespace

const std::map<std::string, uint8_t>& QPWFlags() {
  static const std::map<std::string, uint8_t> m{{"preamble", PreambleQPWFlag}};
  return m;
}

const std::map<uint8_t, std::string>& QPWFlagNames() {
  static const std::map<uint8_t, std::string> m = [] {
    std::map<uint8_t, std::string> r;
    // Should two names share a bit, the one later in name order would stay.
    for (const auto& [name, bit] : QPWFlags()) r[bit] = name;
    return r;
  }();
  return m;
}

std::string DescribeFlags(uint8_t flags, const std::map<uint8_t, std::string>& flagNames) {
  std::vector<std::string> names;
  // A zero bit would match any flags and is skipped. An entry of several bits needs them all: 6 is
  // not listed for flags 4.
  for (const auto& [bit, name] : flagNames)
    if (bit != 0 && (flags & bit) == bit) names.push_back(name);
  std::ranges::sort(names);
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out + "]";
}

// Flags 5 with allFlags 1 leaves 4, so the result is false.
bool ValidateFlags(uint8_t flags, uint8_t allFlags) { return (flags & ~allFlags) == 0; }

std::string Code::String() const { return std::string(prefixOf(*this)); }
std::string Code::Describe() const {
  auto* r = kTable.row(value);
  return r ? std::string(r->name) : std::string();
}

void appendFramed(eth::Bytes& out, eth::BytesView field) {
  util::encoding::AppendUvarint(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

// Takes one field off the front of b: 02 aa bb cc gives aa bb and leaves cc. When the field is cut
// short, b has already moved past the length, so a caller should not read on after an error.
errors::Result<eth::Bytes> readFramed(eth::BytesView& b) {
  auto n = util::encoding::ReadUvarint(b);
  if (!n) {
    // The value accumulated before the varint broke off.
    uint64_t partial = 0;
    // Each byte adds seven bits, lowest first: a lone ac, whose high bit announces another byte,
    // gives 44. The bound on i keeps the shift below 64.
    for (size_t i = 0; i < b.size() && i < util::encoding::kMaxVarintLen64; ++i) {
      partial |= static_cast<uint64_t>(b[i] & 0x7f) << (7 * i);
      if (!(b[i] & 0x80)) break;
    }
    return std::unexpected(errors::E("decode bytes", errors::K::Invalid, "reason", "invalid size", "size", partial,
                                     errors::Str(std::string(util::encoding::VarintErrorText(n.error())))));
  }
  // Comes before the length is compared or cast, so an oversized one is refused whatever b holds.
  if (n->value > maxFieldLen)
    return std::unexpected(errors::E("decode bytes", errors::K::Invalid, "reason", "invalid size", "size", n->value));
  b = b.subspan(n->length);
  if (b.size() < n->value)
    return std::unexpected(errors::E("decode bytes", errors::K::Invalid, "reason", "token truncated", "expected",
                                     n->value, "actual", b.size()));
  eth::Bytes field(b.begin(), b.begin() + static_cast<ptrdiff_t>(n->value));
  b = b.subspan(n->value);
  return field;
}

errors::Result<Ref> Parse(std::string_view s) {
  static const auto fail = errors::Template("parse token", errors::K::Invalid);
  if (s.size() < prefixLen) return std::unexpected(fail("string", s, "reason", "unknown prefix"));
  Code code;
  size_t plen = prefixLen;
  // Base58 has no underscore, so a valid code 1 text cannot continue with one and loses nothing to
  // this longer prefix.
  if (s.size() > prefixLen && s.starts_with(kQWritePrefix)) {
    code = QWrite;
    plen = kQWritePrefix.size();
  } else {
    auto c = kTable.code(s.substr(0, prefixLen));
    if (!c) return std::unexpected(fail("string", s, "reason", "unknown prefix"));
    code = *c;
  }
  if (s.size() == plen) return std::unexpected(fail("string", s, "reason", "too short"));
  auto dec = util::encoding::Base58Decode(s.substr(plen));
  if (!dec) return std::unexpected(fail("string", s, errors::Str(dec.error())));

  auto t = std::make_shared<Token>();
  t->Code = code;
  eth::BytesView b(*dec);
  switch (code) {
    case 1:
    // b looks into the buffer given away here and must not be read after this.
    case 3: t->Bytes = std::move(*dec); break;
    case 2:
    case 5: {
      auto q = readFramed(b);
      if (!q) return std::unexpected(fail("string", s, "reason", "invalid qid", q.error()));
      auto n = readFramed(b);
      if (!n) return std::unexpected(fail("string", s, "reason", "invalid nid", n.error()));
      auto r = readFramed(b);
      if (!r) return std::unexpected(fail("string", s, "reason", "invalid rand bytes", r.error()));
      t->QID = id::ID(std::move(*q));
      t->NID = id::ID(std::move(*n));
      t->Bytes = std::move(*r);
      if (auto err = t->Validate()) return std::unexpected(fail("string", s, err));
      break;
    }
    case 4: {
      // Scheme, flags and at least one length byte make three, which also covers the two direct
      // reads below.
      if (b.size() < 3) return std::unexpected(fail("string", s, "reason", "token truncated"));
      t->Scheme = b[0];
      t->Flags = b[1];
      b = b.subspan(2);
      auto r = readFramed(b);
      if (!r) return std::unexpected(fail("string", s, "reason", "invalid rand bytes", r.error()));
      t->Bytes = std::move(*r);
      if (auto err = t->Validate()) return std::unexpected(fail("string", s, err));
      break;
    }
    default: return std::unexpected(fail("string", s, "reason", "unknown code", "code", code.value));
  }
  // Set only once the token has been accepted, with the text exactly as it came in.
  t->setText(std::string(s));
  return Ref(std::move(t));
}

errors::Result<Ref> Code::FromString(std::string_view s) const {
  auto r = Parse(s);
  if (!r) {
    // Only a text that fails to parse gets the expected type added; a valid token of another code
    // returns the error of AssertCode as it is.
    std::string expected = Describe();
    if (expected.empty()) expected = "Unknown code " + std::to_string(value);
    return std::unexpected(
        errors::E("parse Token", errors::Default(errors::K::Invalid), "expected_type", expected, r.error()));
  }
  if (auto err = AssertCode(r->get(), *this)) return std::unexpected(err);
  return r;
}

// Checks just the fields that the code uses, so a stray QID on a token of another kind goes
// unnoticed. Random bytes are required whatever the code.
errors::Err Token::Validate() const {
  static const auto fail = errors::Template("validate token", errors::K::Invalid);
  if (Code == QWrite)
    if (auto err = QID.AssertCode(id::Q)) return err;
  if (Code == QWrite || Code == LRO)
    if (auto err = NID.AssertCode(id::QNode)) return err;
  if (Code == QPartWrite) {
    if (!encryption::IsValid(Scheme)) return fail("reason", "invalid scheme", "scheme", Scheme.String());
    if (!ValidateFlags(Flags, allQPWFlags)) return fail("reason", "invalid flags", "flags", Flags);
  }
  if (Bytes.empty()) return fail("reason", "no random bytes");
  return nullptr;
}

std::string Token::String() const {
  return text_.getOrMake([&] { return printPrefix(Code) + util::encoding::Base58Encode(payload(*this)); },
                         [](const std::string&) { return true; });
}

errors::Err Token::UnmarshalText(std::string_view text) {
  auto r = Parse(text);
  // Returning before the assignment leaves the token as it was when the text is bad.
  if (!r) return errors::E("unmarshal token", errors::K::Invalid, r.error());
  *this = **r;
  return nullptr;
}

errors::Err AssertCode(const Token* t, Code c) {
  static const auto fail = errors::Template("token code check", errors::K::Invalid);
  if (!t) return fail("reason", "token is nil");
  if (t->Code == c) return nullptr;
  return fail("expected", c.String(), "actual", printPrefix(t->Code));
}

bool Equal(const Token* a, const Token* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  // Two known texts settle it with one comparison; otherwise the fields decide, including those
  // the code does not use.
  if (a->hasText() && b->hasText()) return a->String() == b->String();
  return a->Code == b->Code && a->Bytes == b->Bytes && a->QID == b->QID && a->NID == b->NID &&
         a->Scheme == b->Scheme && a->Flags == b->Flags;
}

std::string Token::Describe() const {
  std::string out;
  auto line = [&](std::string_view label, const std::string& v) { id::describeLine(out, label, 8, v); };
  line("type:", Code.Describe());
  line("bytes:", "0x" + eth::toHex(Bytes));
  // The lines from here on appear only for codes that carry the field, so an unused one is not
  // shown as empty.
  if (Code == QWrite) line("qid:", QID.String());
  if (Code == QWrite || Code == LRO) line("nid:", NID.String());
  if (Code == QPartWrite) {
    line("scheme:", Scheme.String());
    line("flags:", DescribeFlags(Flags, QPWFlagNames()));
  }
  return out;
}

}  // namespace vyn::format::token
