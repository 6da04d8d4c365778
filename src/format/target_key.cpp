/*
 * Writes and reads the re-encryption key record as JSON, and wraps that JSON in a key-identifier
 * text. String goes through KeyToString, which calls the record's own MarshalJSON and puts its
 * kind code in front.
 */
#include "src/format/target_key.hpp"

#include <climits>

#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::format {

errors::Result<std::string> KeyToString(const key& k) {
  auto json = k.MarshalJSON();
  if (!json) return std::unexpected(json.error());
  return NewKID(k.code(), eth::asBytes(*json)).String();
}

errors::Result<std::string> TargetReEncryptionKey::MarshalJSON() const {
  std::string out = "{";
  if (ClearBlockSize != 0) out += "\"block_size\":" + std::to_string(ClearBlockSize) + ",";
  // A key-identifier text is a prefix and Base58 digits: nothing to escape.
  out += "\"key_bytes\":\"" + ReEncKeyBytes.String() + "\"}";
  return out;
}

errors::Err TargetReEncryptionKey::UnmarshalJSON(std::string_view json) {
  auto j = util::jsonutil::Parse(json);
  if (!j) return errors::Str(j.error());
  if (!j->is_object())
    return errors::Str(std::string("json: cannot read a target re-encryption key from a ") + j->type_name());
  // Both values are gathered in locals and stored only after the last check, which keeps the
  // record unchanged on failure.
  std::int64_t blockSize = 0;
  if (auto it = j->find("block_size"); it != j->end() && !it->is_null()) {
    // A positive number may be held as unsigned; 9223372036854775808 would turn negative when read
    // as int64_t.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > LLONG_MAX))
      return errors::Str("json: \"block_size\" must be a 64-bit integer");
    blockSize = it->get<std::int64_t>();
  }
  std::string keyText;
  if (auto it = j->find("key_bytes"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return errors::Str("json: \"key_bytes\" must be a string");
    keyText = it->get<std::string>();
  }
  auto kid = KFromString(keyText);
  if (!kid) return kid.error();
  // A record with block size 0 therefore comes back from its own JSON with 1000000, not equal to
  // the one written.
  ClearBlockSize = blockSize == 0 ? DefaultClearBlockSize : blockSize;
  ReEncKeyBytes = std::move(*kid);
  return nullptr;
}

std::string TargetReEncryptionKey::String() const {
  auto s = KeyToString(*this);
  return s ? std::move(*s) : std::string();
}

}  // namespace vyn::format
