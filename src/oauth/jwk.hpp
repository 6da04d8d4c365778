#pragma once
// JSON web keys of a provider's key set and JWS signature checks on OpenSSL. ID tokens are accepted signed
// with RS256 only, so only RSA keys are read. Used by the verifier and by the benchmarks; not part of the
// module's interface otherwise.
#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::oauth::detail {

enum class KeyKind { RSA };

struct PublicKey {
  KeyKind kind = KeyKind::RSA;
  std::string alg;  // the key's own "alg", empty when not given
  std::shared_ptr<EVP_PKEY> pkey;
};

// The signing keys of a key set ({"keys": [...]}) by key id. Keys without "kid", with a "use" other than
// "sig", or of a type other than RSA (kty "RSA" with "n" and "e") are passed over; an RSA key whose
// numbers do not make a key fails the set.
errors::Result<std::map<std::string, PublicKey>> ParseKeySet(std::string_view json);

// The algorithm's key kind: RS256 -> RSA; none for any other algorithm (ES256 included).
std::optional<KeyKind> KindOfAlg(std::string_view alg);

// Whether sig is a valid signature of alg over data with the key (the key's kind must be alg's).
bool VerifySignature(const PublicKey& key, std::string_view alg, std::string_view data,
                     std::span<const uint8_t> sig);

}  // namespace vyn::oauth::detail
