/*
 * Reads and prints key identifiers with the shared code-byte helpers and a table of key prefixes.
 * KFromString does the parsing for the typed reader, UnmarshalText and Is, so its rule that empty
 * text is an empty KID reaches all three.
 */
#include "src/format/keys/keys.hpp"

#include "src/format/id/coded_text.hpp"
#include "src/format/id/prefix_table.hpp"

namespace vyn::format::keys {
namespace {

// Codes run from 0 to 15 and must agree with the KeyCode constants in keys.hpp. Row 0 is also what
// printPrefix falls back to, so it has to stay.
constexpr id::PrefixTable<16> kTable{{{
                                         {0, "kunk", ""},
                                         {1, "kp__", ""},
                                         {2, "kre_", ""},
                                         {3, "kde_", ""},
                                         {4, "ktre", ""},
                                         {5, "kdec", ""},
                                         {6, "kpsy", ""},
                                         {7, "kpsk", ""},
                                         {8, "kppk", ""},
                                         {9, "kreb", ""},
                                         {10, "ktsk", ""},
                                         {11, "ktpk", ""},
                                         {12, "kepk", ""},
                                         {13, "kesk", ""},
                                         {14, "knod", ""},
                                         {15, "kupk", ""},
                                     }},
                                     4};
static_assert(kTable.consistent(), "invalid Key ID prefix definition");

std::string_view printPrefix(uint8_t c) {
  auto p = kTable.prefix(c);
  return p.empty() ? kTable.prefix(0) : p;
}

}  // namespace

std::string_view KeyCode::Prefix() const { return kTable.prefix(value); }

errors::Result<KID> KFromString(std::string_view s) {
  // Without this early return parseCodedText would refuse the empty text as no longer than the
  // prefix.
  if (s.empty()) return KID();
  auto r = id::parseCodedText(s, kTable, "parse KID");
  if (!r) return std::unexpected(r.error());
  return KID(std::move(*r));
}

KID NewKID(KeyCode code, eth::BytesView codeBytes) { return KID(id::codedBytes(code, codeBytes)); }

std::pair<KID, errors::Err> KeyCode::FromString(std::string_view s) const {
  auto r = KFromString(s);
  if (!r) return {KID(), r.error()};
  // Empty text gets this far as an empty KID, and AssertCode then rejects it for every code,
  // KUNKNOWN included.
  auto err = r->AssertCode(*this);
  return {std::move(*r), std::move(err)};
}

std::string KID::String() const { return id::codedText(printPrefix(Code()), b_); }

errors::Err KID::UnmarshalText(std::string_view text) {
  auto r = KFromString(text);
  // The value is assigned only after a successful parse, so a bad text leaves it alone, while
  // empty text clears it.
  if (!r) return errors::E("unmarshal KID", errors::K::Invalid, r.error());
  *this = std::move(*r);
  return nullptr;
}

errors::Err KID::AssertCode(KeyCode c) const {
  if (!b_.empty() && Code() == c) return nullptr;
  return errors::E("ID Code check", errors::K::Invalid, "expected", std::string(c.Prefix()), "actual",
                   std::string(printPrefix(Code())));
}

// A KID of only a code byte prints as "", but "" parses to an empty KID, so Is("") is false for
// it.
bool KID::Is(std::string_view s) const {
  auto r = KFromString(s);
  return r && *r == *this;
}

}  // namespace vyn::format::keys
