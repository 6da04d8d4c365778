/*
 * Converts identifiers between raw bytes (kind code first, then payload) and prefixed Base58 text,
 * using one compile-time table for both directions. Text is read through Parse, which sets the
 * limits and error fields; the other entry points add a code check, a throw or an assignment.
 * Printing accepts codes the table lacks and parsing does not, so text and bytes are not always
 * exact inverses.
 */
#include "src/format/id/id.hpp"

#include <algorithm>
#include <stdexcept>

#include "src/format/id/coded_text.hpp"

namespace vyn::format::id {
namespace {

// The codes have to be kept equal to the constants in id.hpp by hand, as consistent() compares the
// rows only with each other. If the array size exceeds the rows given, the spare rows get an empty
// prefix and the static_assert fails.
constexpr PrefixTable<17> kTable{{{
                                     {0, "iukn", "unknown"},
                                     {1, "iacc", "account"},
                                     {2, "iusr", "user"},
                                     {3, "ilib", "content library"},
                                     {4, "iq__", "content"},
                                     {5, "iqss", "content state store"},
                                     {6, "ispc", "content space"},
                                     {7, "iqfu", "content file upload"},
                                     {8, "iqfj", "content files job"},
                                     {9, "inod", "fabric node"},
                                     {10, "inet", "network"},
                                     {11, "ikms", "KMS"},
                                     {12, "icrs", "cached result set"},
                                     {13, "iten", "tenant"},
                                     {14, "igrp", "group"},
                                     {15, "ikey", "key"},
                                     {16, "ied2", "ed25519 public key"},
                                 }},
                                 prefixLen};
static_assert(kTable.consistent(), "invalid ID prefix definition");

}  // namespace

std::string_view Code::Prefix() const { return kTable.prefix(value); }
std::string_view Code::Name() const {
  auto* r = kTable.row(value);
  return r ? r->name : std::string_view{};
}

std::string_view printPrefix(Code c) {
  auto p = kTable.prefix(c);
  return p.empty() ? kTable.prefix(0) : p;
}

errors::Result<ID> Parse(std::string_view s) {
  static const auto fail = errors::Template("parse ID", errors::K::Invalid);
  if (s.empty()) return std::unexpected(fail("string", s, "reason", "empty string"));
  // shownText gets the same bound, so here it always cuts: a 513-character text is reported as its
  // first 32 characters and "... (513 characters)".
  if (s.size() > kMaxTextLen)
    return std::unexpected(fail("string", shownText(s, kMaxTextLen), "reason", "text too long"));
  // A bare prefix such as "iq__" is refused here too, so the decoder gets at least one character.
  if (s.size() <= prefixLen) return std::unexpected(fail("string", s, "reason", "invalid prefix"));
  auto code = kTable.code(s.substr(0, prefixLen));
  if (!code) return std::unexpected(fail("string", s, "reason", "unknown prefix"));
  auto dec = util::encoding::Base58Decode(s.substr(prefixLen));
  if (!dec) return std::unexpected(fail("string", s, errors::Str(dec.error())));
  return ID(codedBytes(*code, *dec));
}

namespace {
struct ParseFailure : std::runtime_error {
  explicit ParseFailure(const errors::Err& e) : std::runtime_error(errors::message(e)), err(e) {}
  errors::Err err;
};
}  // namespace

ID MustParse(std::string_view s) {
  auto r = Parse(s);
  if (!r) throw ParseFailure(r.error());
  return *r;
}

ID NewID(Code code, eth::BytesView codeBytes) { return ID(codedBytes(code, codeBytes)); }

errors::Result<ID> FromStringValidate(std::string_view s, Code valCode) {
  auto r = Parse(s);
  if (!r) return r;
  if (r->code() != valCode)
    return std::unexpected(
        errors::E("invalid code", errors::K::Invalid, "expect", valCode.value, "actual", r->code().value));
  return r;
}

std::pair<ID, errors::Err> Code::FromString(std::string_view s) const {
  auto r = Parse(s);
  if (!r) {
    std::string expected(Name());
    if (expected.empty()) expected = "Unknown code " + std::to_string(value);
    return {ID(), errors::E("parse ID", errors::Default(errors::K::Invalid), "expected_type", expected,
                            r.error())};
  }
  // Checked before the return moves the ID out of r; the other order would test a moved-from
  // value.
  auto err = r->AssertCode(*this);
  return {std::move(*r), std::move(err)};
}

ID Code::MustParse(std::string_view s) const {
  auto [v, err] = FromString(s);
  if (err) throw ParseFailure(err);
  return v;
}

std::string ID::String() const {
  return codedText(printPrefix(code()), b_);
}

errors::Err ID::UnmarshalText(std::string_view text) {
  auto r = Parse(text);
  if (!r) return errors::E("unmarshal ID", errors::K::Invalid, r.error());
  *this = std::move(*r);
  return nullptr;
}

// The emptiness test matters for code 0: an empty ID reports that code and would otherwise pass as
// UNKNOWN.
errors::Err ID::AssertCode(Code c) const {
  if (!b_.empty() && code() == c) return nullptr;
  return errors::E("ID code check", errors::K::Invalid, "expected", std::string(c.Prefix()), "actual",
                   std::string(printPrefix(code())));
}

// An empty ID would become the single byte c, which is no longer nil yet still prints as "".
ID ID::As(Code c) const { return NewID(c, Bytes()); }

// Compares with what the text parses to, not with String(). An ID of code 200 prints as "iukn..."
// and that parses to code 0, so Is returns false for its own text.
bool ID::Is(std::string_view s) const {
  auto r = Parse(s);
  return r && *r == *this;
}

bool ID::Equivalent(const ID& o) const { return std::ranges::equal(Bytes(), o.Bytes()); }

}  // namespace vyn::format::id
