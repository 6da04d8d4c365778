/*
 * Parses, prints and checks key identifiers under rules that differ from the keys namespace: empty
 * text is an error, and failures are plain messages without fields. KFromString serves the typed
 * reader, UnmarshalText and Is, and Validate adds a check of the bytes that parsing does not make.
 */
#include "src/format/kid.hpp"

#include "src/format/id/coded_text.hpp"
#include "src/format/id/prefix_table.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format {
namespace {

// The rows end at code 14. A KID of code 15 therefore prints with "kunk", and a text starting with
// "kupk" does not parse.
constexpr id::PrefixTable<15> kTable{{{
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
                                     }},
                                     prefixLen};
// Checked when the program is built rather than when it starts: a prefix of another length cannot ship.
static_assert(kTable.consistent(), "invalid Key ID prefix definition");

std::string_view printPrefix(uint8_t c) {
  auto p = kTable.prefix(c);
  return p.empty() ? kTable.prefix(0) : p;
}

}  // namespace

std::string_view KeyCode::Prefix() const { return kTable.prefix(value); }

errors::Result<KID> KFromString(std::string_view s) {
  // Too short, unknown prefix and bad Base58 all give this one message, so callers cannot tell
  // them apart.
  const auto fail = [&] { return std::unexpected(errors::Str("invalid KID string: " + std::string(s))); };
  if (s.size() <= prefixLen) return fail();
  auto code = kTable.code(s.substr(0, prefixLen));
  if (!code) return fail();
  auto dec = util::encoding::Base58Decode(s.substr(prefixLen));
  if (!dec) return fail();
  return KID(id::codedBytes(*code, *dec));
}

KID NewKID(KeyCode code, eth::BytesView keyBytes) { return KID(id::codedBytes(code, keyBytes)); }

std::pair<KID, errors::Err> KeyCode::FromString(std::string_view s) const {
  auto r = KFromString(s);
  if (!r) return {KID(), r.error()};
  // The code is checked while r still holds the KID, before the return moves it out.
  auto err = r->AssertCode(*this);
  return {std::move(*r), std::move(err)};
}

std::string KID::String() const { return id::codedText(printPrefix(Code()), b_); }

errors::Err KID::UnmarshalText(std::string_view text) {
  auto r = KFromString(text);
  // The parser's error is passed on as it is, and the current value is replaced only after this
  // test.
  if (!r) return r.error();
  *this = std::move(*r);
  return nullptr;
}

bool KID::Is(std::string_view s) const {
  auto r = KFromString(s);
  return r && *r == *this;
}

errors::Err KID::AssertCode(KeyCode c) const {
  // Only the codes are compared; rejecting an empty KID is left to Validate.
  if (Code() == c) return nullptr;
  return errors::Str("ID Code check invalid: expected " + std::string(c.Prefix()) + ", actual " +
                     std::string(printPrefix(Code())));
}

bool KID::Validate() const {
  if (b_.empty()) return false;
  // The length is compared first, so b_[1] is read only when the size matches. Kinds other than
  // TgtPublicKey need only be non-empty, so a lone code byte passes.
  if (Code() == TgtPublicKey) return b_.size() == kTargetPublicKeyKIDLength && b_[1] == 0x04;
  return true;
}

}  // namespace vyn::format
