/*
 * Holds the fixed rows for token types, formats and signature types and hands out pointers into
 * them. The named accessors and the lookups by prefix return addresses of the same rows, so
 * callers compare pointers instead of text. Each accessor picks its row by index, and the
 * validators recognise the unknown row by its address, so the order of the rows is part of the
 * contract.
 */
#include "src/format/authtoken/types.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace vyn::format::authtoken {
namespace {

// A row inserted in the middle would make later enumType accessors return the wrong entry. The
// bool tells Token::Validate to demand a signature; client has false because a signature is
// optional there, and the validator handles a signed client separately.
constexpr std::array<tokenType, 10> kTypes{{
    {"aun", "unknown", false},
    {"aan", "anonymous", false},
    {"atx", "tx", true},
    {"asc", "state-channel", true},
    {"acl", "client", false},
    {"apl", "plain", true},
    {"aes", "editor-signed", true},
    {"ano", "node", true},
    {"asl", "signed-link", true},
    {"acs", "client-signed", true},
}};

// The two "__" rows must keep this order, as byPrefix returns the last match.
constexpr std::array<tokenFormat, 8> kFormats{{
    {"nk", "unknown"},
    {"__", "legacy"},
    {"__", "legacy-signed"},
    {"j_", "json"},
    {"jc", "json-compressed"},
    {"c_", "cbor"},
    {"cc", "cbor-compressed"},
    {"b_", "custom"},
}};

// The first two rows share the code SUNKNOWN, so Code cannot tell unknown from unsigned. Compare
// the row pointers instead, as ValidateSigType and HasSig do.
constexpr std::array<TokenSigType, 4> kSigTypes{{
    {"_", "unknown", sign::SUNKNOWN},
    {"u", "unsigned", sign::SUNKNOWN},
    {"s", "ES256K", sign::ES256K},
    {"p", "EIP191Personal", sign::EIP191Personal},
}};

// Evaluated at compile time by the assertions below, so a prefix of the wrong length stops the
// build. Only the length is tested; a shared prefix such as "__" passes.
template <class T, size_t N>
constexpr bool prefixLengths(const std::array<T, N>& rows, size_t len) {
  for (const auto& r : rows)
    if (r.Prefix.size() != len) return false;
  return true;
}
static_assert(prefixLengths(kTypes, 3), "invalid type prefix definition");
static_assert(prefixLengths(kFormats, 2), "invalid format prefix definition");
static_assert(prefixLengths(kSigTypes, 1), "invalid signature prefix definition");

// The later entry wins for a shared prefix.
template <class T, size_t N>
const T* byPrefix(const std::array<T, N>& rows, std::string_view p) {
  const T* found = nullptr;
  // There is no break on a match: for "__" the pointer is first set to index 1 and then
  // overwritten with index 2. Without a match it stays null.
  for (const auto& r : rows)
    if (r.Prefix == p) found = &r;
  return found;
}

}  // namespace

void tokenType::toJson(nlohmann::ordered_json& out) const {
  // Starting from a fresh object drops whatever out held before.
  out = nlohmann::ordered_json::object();
  out["prefix"] = std::string(Prefix);
  out["name"] = std::string(Name);
}

const tokenType* enumType::Unknown() const { return &kTypes[0]; }
const tokenType* enumType::Anonymous() const { return &kTypes[1]; }
const tokenType* enumType::Tx() const { return &kTypes[2]; }
const tokenType* enumType::StateChannel() const { return &kTypes[3]; }
const tokenType* enumType::Client() const { return &kTypes[4]; }
const tokenType* enumType::Plain() const { return &kTypes[5]; }
const tokenType* enumType::EditorSigned() const { return &kTypes[6]; }
const tokenType* enumType::Node() const { return &kTypes[7]; }
const tokenType* enumType::SignedLink() const { return &kTypes[8]; }
const tokenType* enumType::ClientSigned() const { return &kTypes[9]; }
// The whole of p must equal a prefix, so the caller has to cut it to three characters first; "atx"
// finds the tx row, while "atxj_" finds nothing.
const tokenType* enumType::FromPrefix(std::string_view p) const { return byPrefix(kTypes, p); }

const tokenFormat* enumFormat::Unknown() const { return &kFormats[0]; }
const tokenFormat* enumFormat::Legacy() const { return &kFormats[1]; }
const tokenFormat* enumFormat::LegacySigned() const { return &kFormats[2]; }
const tokenFormat* enumFormat::Json() const { return &kFormats[3]; }
const tokenFormat* enumFormat::JsonCompressed() const { return &kFormats[4]; }
const tokenFormat* enumFormat::Cbor() const { return &kFormats[5]; }
const tokenFormat* enumFormat::CborCompressed() const { return &kFormats[6]; }
const tokenFormat* enumFormat::Custom() const { return &kFormats[7]; }
const tokenFormat* enumFormat::FromPrefix(std::string_view p) const { return byPrefix(kFormats, p); }
const tokenFormat* enumFormat::Default() const { return JsonCompressed(); }

const TokenSigType* enumSigType::Unknown() const { return &kSigTypes[0]; }
const TokenSigType* enumSigType::Unsigned() const { return &kSigTypes[1]; }
const TokenSigType* enumSigType::ES256K() const { return &kSigTypes[2]; }
const TokenSigType* enumSigType::EIP191Personal() const { return &kSigTypes[3]; }
const TokenSigType* enumSigType::FromPrefix(std::string_view p) const { return byPrefix(kSigTypes, p); }

// Null is tested first because the second error calls t->String(). A null result means the entry
// is usable.
errors::Err ValidateType(const tokenType* t) {
  if (!t) return errors::E("validate token type", errors::K::Invalid, "reason", "type is nil");
  if (t == Types.Unknown()) return errors::E("validate token type", errors::K::Invalid, "type", t->String());
  return nullptr;
}

errors::Err ValidateFormat(const tokenFormat* f) {
  if (!f) return errors::E("validate token format", errors::K::Invalid, "reason", "format is nil");
  if (f == Formats.Unknown()) return errors::E("validate token format", errors::K::Invalid, "format", f->String());
  return nullptr;
}

// The unsigned entry passes here. Whether a token type may go unsigned is decided in
// Token::Validate.
errors::Err ValidateSigType(const TokenSigType* s) {
  if (!s) return errors::E("validate token signature type", errors::K::Invalid, "reason", "signature type is nil");
  if (s == SigTypes.Unknown())
    return errors::E("validate token signature type", errors::K::Invalid, "sig_type", s->String());
  return nullptr;
}

// The unknown entry counts as signed here, which is why Token::Validate runs ValidateSigType
// first.
bool HasSig(const TokenSigType* s) { return s != nullptr && s != SigTypes.Unsigned(); }

}  // namespace vyn::format::authtoken
