/*
 * Turns content hashes into text and back, and compares and converts them. A text is a prefix that
 * selects the type, then the Base58 form of the bytes laid out by payload; FromString undoes that
 * layout step by step, so the two must change together. Parsed and converted hashes get their text
 * at once, others build it when String is called. The Assert functions return a null error on
 * success, and Code and Format combine parsing with such a check.
 */
#include "src/format/hash/hash.hpp"

#include <array>
#include <stdexcept>

#include "eth/common/hex.hpp"
#include "src/format/id/coded_text.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::hash {
namespace {

struct PrefixRow {
  std::string_view prefix;
  Type type;
};
// A type without a row, such as {1, 1}, has no prefix, and As refuses to convert to it. The first
// row is also the fallback of printPrefix, so it must stay first.
constexpr std::array<PrefixRow, 8> kPrefixes{{
    {"hunk", {0, 0}},
    {"hq__", {1, 0}},
    {"hqp_", {2, 0}},
    {"hqpe", {2, 1}},
    {"hql_", {3, 0}},
    {"hqle", {3, 1}},
    {"hqt_", {4, 0}},
    {"hqte", {4, 1}},
}};
// Evaluated at compile time. FromString cuts exactly prefixLen characters off a text, so a prefix
// of another length could never match.
constexpr bool prefixesConsistent() {
  for (const auto& r : kPrefixes)
    if (r.prefix.size() != prefixLen) return false;
  return true;
}
static_assert(prefixesConsistent(), "invalid hash prefix definition");

std::optional<Type> typeOf(std::string_view prefix) {
  for (const auto& r : kPrefixes)
    if (r.prefix == prefix) return r.type;
  return std::nullopt;
}

std::string_view prefixOf(Type t) {
  for (const auto& r : kPrefixes)
    if (r.type == t) return r.prefix;
  return {};
}

std::string_view printPrefix(const Hash* h) {
  auto p = h ? prefixOf(h->Type) : std::string_view{};
  return p.empty() ? kPrefixes[0].prefix : p;
}

// Carries the error object along with its message, so code that catches it can still read the
// error's fields.
struct ParseFailure : std::runtime_error {
  explicit ParseFailure(const errors::Err& e) : std::runtime_error(errors::message(e)), err(e) {}
  errors::Err err;
};

// The digest of a live hash has no stored length, so it must come last, after the expiration.
// Other types start with the digest and append varints, low seven bits first: a size of 1000 is 7
// * 128 + 104 and becomes e8 07, the top bit of e8 meaning that more follows.
eth::Bytes payload(const Hash& h) {
  eth::Bytes out;
  if (h.Type.Code.IsLive()) {
    util::encoding::AppendUvarint(out, static_cast<uint64_t>(h.Expiration.Unix()));
    out.insert(out.end(), h.Digest.begin(), h.Digest.end());
    return out;
  }
  out = h.Digest;
  util::encoding::AppendUvarint(out, static_cast<uint64_t>(h.Size));
  // Left out when zero; the parser reads a missing value as zero.
  if (h.Type.Code == QPart && h.PreambleSize > 0)
    util::encoding::AppendUvarint(out, static_cast<uint64_t>(h.PreambleSize));
  if (h.Type.Code == Q && h.ID.IsValid()) {
    auto p = h.ID.Bytes();
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace

std::string Code::Describe() const {
  switch (value) {
    case 0: return "unknown";
    case 1: return "content";
    case 2: return "content part";
    case 3: return "live content part";
    case 4: return "transient live content part";
    default: return {};
  }
}

std::string Format::Describe() const {
  switch (value) {
    case 0: return "unencrypted";
    case 1: return "encrypted with AES-128, AFGHG BLS12-381, 1 MB block size";
    default: return {};
  }
}

std::string Type::String() const { return std::string(prefixOf(*this)); }
std::string Type::Describe() const { return Code.Describe() + ", " + Format.Describe(); }

void Hash::setText(std::string text) const { text_.set(std::move(text)); }

std::string Hash::String() const {
  // Code 0 prints nothing, even for a hash parsed from a hunk text, which has that text stored.
  if (Type.Code == UNKNOWN) return {};
  return text_.getOrMake(
      [&] {
        if (Digest.empty()) return std::string();
        return std::string(printPrefix(this)) + util::encoding::Base58Encode(payload(*this));
      },
      [](const std::string& t) { return !t.empty(); });
}

std::string String(const Hash* h) { return h ? h->String() : std::string(); }
bool IsNil(const Hash* h) { return h == nullptr || h->Type.Code == UNKNOWN; }

errors::Result<Ref> FromString(std::string_view s) {
  if (s.empty()) return Ref();
  static const auto fail = errors::Template("parse hash", errors::K::Invalid);
  if (s.size() <= prefixLen) return std::unexpected(fail("string", s, "reason", "invalid token string"));
  auto type = typeOf(s.substr(0, prefixLen));
  if (!type) return std::unexpected(fail("string", s, "reason", "invalid prefix"));
  auto dec = util::encoding::Base58Decode(s.substr(prefixLen));
  if (!dec) return std::unexpected(fail("string", s, errors::Str(dec.error())));
  auto failReason = [&](const char* reason) {
    return std::unexpected(errors::E("parse hash", errors::K::Invalid, "reason", reason, "string", s));
  };

  auto h = std::make_shared<Hash>();
  h->Type = *type;
  eth::BytesView b(*dec);
  if (type->Code.IsLive()) {
    auto v = util::encoding::ReadUvarint(b);
    if (!v) return failReason("invalid expiration");
    h->Expiration = utc::UTC::Unix(static_cast<int64_t>(v->value), 0);
    h->Digest.assign(b.begin() + static_cast<ptrdiff_t>(v->length), b.end());
  } else {
    // The digest is exactly 32 bytes here, which tells the parser where the size begins.
    if (b.size() < 32) return failReason("invalid digest");
    h->Digest.assign(b.begin(), b.begin() + 32);
    b = b.subspan(32);
    auto size = util::encoding::ReadUvarint(b);
    if (!size) return failReason("invalid size");
    h->Size = static_cast<int64_t>(size->value);
    b = b.subspan(size->length);
    if (type->Code == QPart) {
      auto pre = util::encoding::ReadUvarint(b);
      // A missing or cut-off varint is no error and leaves PreambleSize at zero; only overflow
      // fails here. Bytes after a complete varint are ignored.
      if (!pre && pre.error() == util::encoding::VarintError::Overflow) return failReason("invalid preamble size");
      // A preamble size past the largest signed size would be negative, and a negative one is not written back.
      if (pre && pre->value > uint64_t(INT64_MAX)) return failReason("invalid preamble size");
      if (pre) h->PreambleSize = static_cast<int64_t>(pre->value);
    } else if (type->Code == Q) {
      // What remains is the ID without its code byte, and it may be empty.
      h->ID = id::NewID(id::Q, b);
    }
  }
  // Keeps the text as read, so a spelling that payload would not produce still prints back
  // unchanged.
  h->setText(std::string(s));
  return Ref(std::move(h));
}

std::pair<Ref, errors::Err> Code::FromString(std::string_view s) const {
  // Empty text parses to no hash, which counts as code 0 and so passes only for UNKNOWN. On a code
  // mismatch the hash is returned along with the error, so callers must test the error and not the
  // pointer.
  auto r = hash::FromString(s);
  if (!r) return {Ref(), r.error()};
  auto err = AssertCode(r->get(), *this);
  return {std::move(*r), std::move(err)};
}

Ref Code::MustParse(std::string_view s) const {
  auto [h, err] = FromString(s);
  if (err) throw ParseFailure(err);
  return h;
}

std::pair<Ref, errors::Err> Format::FromString(std::string_view s) const {
  auto r = hash::FromString(s);
  if (!r) return {Ref(), r.error()};
  auto err = AssertFormat(r->get(), *this);
  return {std::move(*r), std::move(err)};
}

errors::Err Hash::UnmarshalText(std::string_view text) {
  // The parse fills a separate object, so this one is written only after the whole text was
  // accepted.
  auto r = FromString(text);
  if (!r) return errors::E("unmarshal hash", errors::Default(errors::K::Invalid), r.error());
  if (*r) *this = **r;
  return nullptr;
}

eth::Bytes DigestBytes(const Hash* h) { return IsNil(h) ? eth::Bytes() : h->Digest; }

namespace {
// No hash reads as type {0, 0}, so AssertCode accepts it for UNKNOWN and AssertFormat for
// Unencrypted. AssertType refuses it whatever type is expected.
Type typeOrZero(const Hash* h) { return IsNil(h) ? Type{} : h->Type; }
}  // namespace

errors::Err AssertCode(const Hash* h, Code c) {
  const Type t = typeOrZero(h);
  if (t.Code == c) return nullptr;
  return errors::E("verify hash", errors::K::Invalid, "reason", "hash code doesn't match", "expected", c.value,
                   "actual", t.Code.value);
}

errors::Err AssertFormat(const Hash* h, Format f) {
  const Type t = typeOrZero(h);
  if (t.Format == f) return nullptr;
  return errors::E("verify hash", errors::K::Invalid, "reason", "hash format doesn't match", "expected", f.value,
                   "actual", t.Format.value);
}

errors::Err AssertType(const Hash* h, Type t) {
  if (!IsNil(h) && h->Type == t) return nullptr;
  return errors::E("verify hash", errors::K::Invalid, "reason", "hash type doesn't match", "expected",
                   std::string(prefixOf(t)), "actual", std::string(printPrefix(IsNil(h) ? nullptr : h)));
}

// Compares texts, not fields: two code 0 hashes are equal whatever their sizes, and a hash parsed
// from an unusual spelling differs from one built with the same fields. AssertEqual compares the
// fields.
bool Equal(const Hash* a, const Hash* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->String() == b->String();
}

// Reports only the first difference, in the order of the checks below. If just one side is
// missing, the error has no reason field.
errors::Err AssertEqual(const Hash* expected, const Hash* actual) {
  if (expected == actual) return nullptr;
  auto fail = [&](auto&&... more) {
    return errors::E("hash.assert-equal", errors::K::Invalid, "expected", String(expected), "actual",
                     String(actual), std::forward<decltype(more)>(more)...);
  };
  if (!expected || !actual) return fail();
  const Hash& e = *expected;
  const Hash& a = *actual;
  if (e.Type != a.Type) return fail("reason", "type differs");
  if (e.Digest != a.Digest)
    return fail("reason", "digest differs", "expected_digest", eth::toHex(e.Digest), "actual_digest",
                eth::toHex(a.Digest));
  if (e.Size != a.Size) return fail("reason", "size differs", "expected_size", e.Size, "actual_size", a.Size);
  if (e.PreambleSize != a.PreambleSize)
    return fail("reason", "preamble size differs", "expected_size", e.PreambleSize, "actual_size", a.PreambleSize);
  if (e.ID.raw() != a.ID.raw())
    return fail("reason", "id differs", "expected_id", e.ID.String(), "actual_id", a.ID.String());
  if (!(e.Expiration == a.Expiration))
    return fail("reason", "expiration differs", "expected_expiration", e.Expiration.String(), "actual_expiration",
                a.Expiration.String());
  return nullptr;
}

errors::Result<Ref> As(const Ref& h, Code c, const id::ID& qid) {
  // Nothing to convert: the same hash is returned and qid is ignored, even if it differs from the
  // hash's own ID.
  if (IsNil(h) || h->Type.Code == c) return h;
  static const auto fail = errors::Template("convert hash", errors::K::Invalid);
  if (h->PreambleSize > 0)
    return std::unexpected(fail("reason", "no conversion for parts with preamble", "hash", h->String()));
  if (h->Type.Code.IsLive() || c.IsLive())
    return std::unexpected(fail("reason", "no conversion for live parts", "hash", h->String(), "code", c.value));
  // The format carries over, so an encrypted part cannot become a content hash.
  const Type t{c, h->Type.Format};
  if (prefixOf(t).empty())
    return std::unexpected(fail("reason", "invaid type", "code", c.value, "format", h->Type.Format.value));
  auto n = std::make_shared<Hash>();
  if (c == Q) {
    if (qid.AssertCode(id::Q)) return std::unexpected(fail("reason", "invalid id", "id", qid.String()));
    n->ID = qid;
  }
  n->Type = t;
  n->Digest = h->Digest;
  n->Size = h->Size;
  n->PreambleSize = h->PreambleSize;
  n->Expiration = h->Expiration;
  // Must follow the other assignments, since payload reads those fields. The ID is set only for
  // code Q, so converting to a part drops it.
  n->setText(std::string(prefixOf(t)) + util::encoding::Base58Encode(payload(*n)));
  return Ref(std::move(n));
}

std::string Hash::Describe() const {
  std::string out;
  auto line = [&](std::string_view label, const std::string& v) { id::describeLine(out, label, 15, v); };
  line("type:", Type.Describe());
  line("digest:", "0x" + eth::toHex(Digest));
  if (IsLive()) {
    line("expiration:", Expiration.String());
  } else {
    line("size:", std::to_string(Size));
    if (PreambleSize > 0) line("preamble_size:", std::to_string(PreambleSize));
  }
  if (Type.Code == Q) {
    line("qid:", ID.String());
    // As needs a shared pointer, and this object may not be owned by one, so a copy is converted.
    // The part line is left out if the conversion fails.
    auto self = std::make_shared<const Hash>(*this);
    if (auto part = As(self, QPart, id::ID()); part && *part) line("part:", (*part)->String());
  }
  return out;
}

}  // namespace vyn::format::hash
