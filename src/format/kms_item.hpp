#pragma once
// KMS items: short texts that only the holder of one KMS private key can read. An item is the Base64 text
// (standard alphabet, padded; line breaks ignored when reading) of
//
//   V (65 bytes: the writer's ephemeral public key, uncompressed) || T (16 bytes: the tag) || C (AES blocks)
//
// under the ECIES parameters of crypto::ECIESDecrypt with SHA-256 and empty P1 and P2. Content owners keep a
// content's key record this way; the administrators' tool keeps a group's JWT-verifier configuration.
//
// Reading never touches the KMS key: the Diffie-Hellman step is the callback, answered by the KMS authority.
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"
#include "src/client/concrypt/concrypt.hpp"
#include "src/crypto/ecies.hpp"
#include "src/errors/errors.hpp"
#include "src/errors/value.hpp"

namespace vyn::format {

// Bytes of V and T: the shortest item.
inline constexpr size_t kKmsItemHeaderSize = 65 + 16;

// The plain bytes of an item. Errors: the Base64 decoder's; "invalid KMS item: N bytes, at least 81
// needed" (without calling the callback); then those of crypto::ECIESDecrypt.
errors::Result<eth::Bytes> KmsDecrypt(std::string_view item, const crypto::ECDHFunc& ecdh);

// KmsDecrypt, then the record's JSON reader.
errors::Result<client::concrypt::PrimaryKey> DecryptKMSConk(std::string_view item, const crypto::ECDHFunc& ecdh);

struct JWTVerifierConfig {
  std::string Issuer;
  errors::MapPtr Claims;  // names to values, never null in a result
};

// A group's JWT-verifier configuration: the item may arrive as a JSON string value with its two double
// quotes (removed here, nothing else unescaped); the plain text is a JSON object whose "issuer" must be a
// string ("invalid jwt verifier config: 'issuer' field is required") and whose "claims" must be an object
// ("invalid jwt verifier config: 'claims' map is required").
errors::Result<JWTVerifierConfig> DecryptJWTVerifierConfig(std::string_view item, const crypto::ECDHFunc& ecdh);

// Writes an item of plain for the KMS public key (33 or 65 bytes) under a fresh ephemeral key.
errors::Result<std::string> KmsEncrypt(eth::BytesView plain, eth::BytesView kmsPublicKey);

}  // namespace vyn::format
