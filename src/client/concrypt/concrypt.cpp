/*
 * Writes and reads two kinds of key record as JSON and turns either into a key-identifier text.
 * Writing puts the members together by hand in a fixed order, and KeyToString wraps the result
 * with the record's kind code. Reading goes through a parsed JSON object and small helpers per
 * member type, and changes the record only once everything has been read. Reading accepts empty
 * keys and does not compare key kinds with their members; for a PrimaryKey that is left to
 * Validate.
 */
#include "src/client/concrypt/concrypt.hpp"

#include <utility>

#include "eth/common/bytes.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::client::concrypt {
namespace {

using Json = util::jsonutil::Json;

// Key and identifier texts are a prefix and Base58 digits: nothing in them needs escaping in JSON.
void member(std::string& out, std::string_view name, const std::string& text) {
  // A length above 1 means something follows the opening brace. That also covers "block_size",
  // which PrimaryKey writes without this helper.
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":\"";
  out += text;
  out += '"';
}

// The argument what only names the record in the error for JSON that is valid but no object, such
// as a list.
errors::Result<Json> parseObject(std::string_view json, const char* what) {
  auto j = util::jsonutil::Parse(json);
  if (!j) return std::unexpected(errors::Str(j.error()));
  if (!j->is_object()) return std::unexpected(errors::Str(std::string("json: cannot read ") + what + " from a " +
                                                          j->type_name()));
  return std::move(*j);
}

// The text of a member: "" when absent or null; an error when of another type.
errors::Result<std::string> textMember(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return std::unexpected(errors::Str(std::string("json: \"") + name + "\" must be a string, not a " +
                                       it->type_name()));
  return it->get<std::string>();
}

// An absent or null member gives 0, which the caller replaces with the default size.
errors::Result<std::int64_t> blockSizeMember(const Json& obj) {
  auto it = obj.find("block_size");
  if (it == obj.end() || it->is_null()) return std::int64_t{0};
  if (it->is_number_integer()) {
    // The JSON library holds non-negative integers as unsigned, so the upper bound has to be
    // checked before the conversion: 9223372036854775807 passes, 9223372036854775808 is refused.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(errors::Str("json: \"block_size\" overflows a 64-bit integer"));
    return it->get<std::int64_t>();
  }
  // The library holds any number written with a point or exponent as floating point, so 1.0 is
  // refused here just like 1.5.
  return std::unexpected(errors::Str(std::string("json: \"block_size\" must be an integer, not a ") +
                                     (it->is_number() ? "fraction" : it->type_name())));
}

// The kind of the key is not compared with the member's name: a symmetric key under "secret_key"
// is not refused here, but by Validate.
errors::Result<KID> keyMember(const Json& obj, const char* name) {
  auto text = textMember(obj, name);
  if (!text) return std::unexpected(text.error());
  return format::keys::KFromString(*text);  // the empty text gives an empty key
}

errors::Result<format::id::ID> idMember(const Json& obj, const char* name) {
  auto text = textMember(obj, name);
  if (!text) return std::unexpected(text.error());
  // Handled before Parse, so that an empty text means no identifier instead of depending on how
  // Parse treats it.
  if (text->empty()) return format::id::ID();
  return format::id::Parse(*text);
}

}  // namespace

// The payload is the whole JSON, not a digest of it. The text of a record that holds a secret key
// therefore contains that key, and the record can be read back from the text.
errors::Result<std::string> KeyToString(const key& k) {
  auto json = k.MarshalJSON();
  if (!json) return std::unexpected(json.error());
  return format::keys::NewKID(k.code(), eth::asBytes(*json)).String();
}

// ---- PrimaryKey ----

errors::Result<std::string> PrimaryKey::MarshalJSON() const {
  std::string out = "{";
  // Written first and without quotes, being a number. A size of 0 is left out, so such a record
  // reads back with 1000000.
  if (ClearBlockSize != 0) out += "\"block_size\":" + std::to_string(ClearBlockSize);
  member(out, "symm_key", SymmKey.String());
  member(out, "secret_key", SecretKey.String());
  member(out, "public_key", PublicKey.String());
  if (!SpaceId.IsNil()) member(out, "sid", SpaceId.String());
  if (!Qid.IsNil()) member(out, "qid", Qid.String());
  out += '}';
  return out;
}

errors::Err PrimaryKey::UnmarshalJSON(std::string_view json) {
  auto obj = parseObject(json, "a content-key record");
  if (!obj) return obj.error();
  // Values are gathered in a fresh record, so an early return leaves this one alone. On success
  // the whole record is replaced: a member missing from the JSON does not keep its former value.
  PrimaryKey k;
  auto bs = blockSizeMember(*obj);
  if (!bs) return bs.error();
  k.ClearBlockSize = *bs == 0 ? DefaultClearBlockSize : *bs;
  auto symm = keyMember(*obj, "symm_key");
  if (!symm) return symm.error();
  k.SymmKey = std::move(*symm);
  auto secret = keyMember(*obj, "secret_key");
  if (!secret) return secret.error();
  k.SecretKey = std::move(*secret);
  auto pub = keyMember(*obj, "public_key");
  if (!pub) return pub.error();
  k.PublicKey = std::move(*pub);
  auto sid = idMember(*obj, "sid");
  if (!sid) return sid.error();
  k.SpaceId = std::move(*sid);
  auto qid = idMember(*obj, "qid");
  if (!qid) return qid.error();
  k.Qid = std::move(*qid);
  *this = std::move(k);
  return nullptr;
}

// The first failing check decides the error, so the order is visible to callers.
errors::Err Validate(const PrimaryKey* k) {
  static const auto fail = errors::Template("validate", errors::K::Invalid);
  if (k == nullptr) return fail("reason", "nil primary key");
  if (k->ClearBlockSize == 0) return fail("reason", "clear block size is zero");
  if (auto e = k->SymmKey.AssertCode(format::keys::SymmetricKey)) return fail(e);
  // A secret key is required, so a record made by ToEncryptionKey, where it is empty, does not
  // pass.
  if (auto e = k->SecretKey.AssertCode(format::keys::PrimSecretKey)) return fail(e);
  if (auto e = k->PublicKey.AssertCode(format::keys::PrimPublicKey)) return fail(e);
  return nullptr;
}

// The namespace has to be named: inside the class, plain Validate finds this member, which takes
// no argument.
errors::Err PrimaryKey::Validate() const { return concrypt::Validate(this); }

// Copies what is wanted instead of clearing what is not, so a field added later stays out until it
// is added here. The result still writes "secret_key", as an empty text.
PrimaryKey PrimaryKey::ToEncryptionKey() const {
  PrimaryKey k;
  k.ClearBlockSize = ClearBlockSize;
  k.SymmKey = SymmKey;
  k.PublicKey = PublicKey;
  return k;
}

// The error is dropped here; call KeyToString directly where the cause matters.
std::string PrimaryKey::String() const {
  auto s = KeyToString(*this);
  return s ? std::move(*s) : std::string();
}

// ---- DecryptionKey ----

errors::Result<std::string> DecryptionKey::MarshalJSON() const {
  std::string out = "{";
  member(out, "symm_key", SymmKey.String());
  member(out, "secret_key", SecretKey.String());
  out += '}';
  return out;
}

// Both keys are read before either is assigned, so a bad "secret_key" cannot leave a new symmetric
// key beside the old secret one. Absent members read as empty keys.
errors::Err DecryptionKey::UnmarshalJSON(std::string_view json) {
  auto obj = parseObject(json, "a decryption-key record");
  if (!obj) return obj.error();
  auto symm = keyMember(*obj, "symm_key");
  if (!symm) return symm.error();
  auto secret = keyMember(*obj, "secret_key");
  if (!secret) return secret.error();
  SymmKey = std::move(*symm);
  SecretKey = std::move(*secret);
  return nullptr;
}

// Gives an empty text on failure, as PrimaryKey::String does.
std::string DecryptionKey::String() const {
  auto s = KeyToString(*this);
  return s ? std::move(*s) : std::string();
}

}  // namespace vyn::client::concrypt
