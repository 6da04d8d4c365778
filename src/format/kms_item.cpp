/*
 * Turns item texts into plain bytes and typed records, and writes such items. Both record readers
 * go through KmsDecrypt, which undoes the Base64 and cuts the bytes at fixed offsets; KmsEncrypt
 * joins the parts in the same order, so the two must change together.
 */
#include "src/format/kms_item.hpp"

#include "eth/crypto/secp256k1.hpp"
#include "src/format/structured/tree.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::format {

errors::Result<eth::Bytes> KmsDecrypt(std::string_view item, const crypto::ECDHFunc& ecdh) {
  auto raw = util::encoding::Base64Decode(item);
  if (!raw) return std::unexpected(errors::Str(raw.error()));
  // Has to come before the cuts below, which assume 81 bytes. An item of exactly 81 bytes passes
  // with an empty C and is left to ECIESDecrypt to refuse.
  if (raw->size() < kKmsItemHeaderSize)
    return std::unexpected(errors::Str("invalid KMS item: " + std::to_string(raw->size()) +
                                       " bytes, at least 81 needed"));
  const eth::BytesView b(*raw);
  // The arguments go V, C, T although the item stores V, T, C: V is bytes 0 to 64, T 65 to 80, C
  // the rest.
  return crypto::ECIESDecrypt(crypto::kHashSHA256, {}, {}, b.subspan(0, 65), b.subspan(kKmsItemHeaderSize),
                              b.subspan(65, 16), ecdh);
}

errors::Result<client::concrypt::PrimaryKey> DecryptKMSConk(std::string_view item, const crypto::ECDHFunc& ecdh) {
  auto plain = KmsDecrypt(item, ecdh);
  if (!plain) return std::unexpected(plain.error());
  client::concrypt::PrimaryKey k;
  if (auto e = k.UnmarshalJSON(eth::asString(*plain))) return std::unexpected(e);
  return k;
}

errors::Result<JWTVerifierConfig> DecryptJWTVerifierConfig(std::string_view item, const crypto::ECDHFunc& ecdh) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (item.size() > 1 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
  auto plain = KmsDecrypt(item, ecdh);
  if (!plain) return std::unexpected(plain.error());
  auto j = util::jsonutil::Parse(eth::asString(*plain));
  if (!j) return std::unexpected(errors::Str(j.error()));
  if (!j->is_object())
    return std::unexpected(errors::Str(std::string("json: a jwt verifier config is an object, not a ") +
                                       j->type_name()));
  auto issuer = j->find("issuer");
  // Only presence and type are checked, so an empty issuer is accepted.
  if (issuer == j->end() || !issuer->is_string())
    return std::unexpected(errors::Str("invalid jwt verifier config: 'issuer' field is required"));
  auto claims = j->find("claims");
  if (claims == j->end() || !claims->is_object())
    return std::unexpected(errors::Str("invalid jwt verifier config: 'claims' map is required"));
  JWTVerifierConfig out;
  out.Issuer = issuer->get<std::string>();
  auto tree = structured::FromJSON(*claims);
  // Falls back to an empty map, so callers can dereference Claims without a null check.
  if (auto* m = tree.getIf<errors::MapPtr>(); m && *m)
    out.Claims = *m;
  else
    out.Claims = std::make_shared<errors::Map>();
  return out;
}

errors::Result<std::string> KmsEncrypt(eth::BytesView plain, eth::BytesView kmsPublicKey) {
  auto ct = crypto::ECIESEncrypt(crypto::kHashSHA256, {}, {}, eth::PrivateKey::generate(), kmsPublicKey, plain);
  if (!ct) return std::unexpected(ct.error());
  eth::Bytes item;
  item.reserve(ct->V.size() + ct->T.size() + ct->C.size());
  item.insert(item.end(), ct->V.begin(), ct->V.end());
  item.insert(item.end(), ct->T.begin(), ct->T.end());
  item.insert(item.end(), ct->C.begin(), ct->C.end());
  return util::encoding::Base64Encode(item);
}

}  // namespace vyn::format
