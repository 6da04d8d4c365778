#pragma once
// Keys derived from the KMS key on secp256k1: identities hashed to curve points, Diffie-Hellman products,
// issuer and outside-user keys, and symmetric keys per identity. Every derivation is deterministic: the same
// KMS key and identity always give the same key.
//
// Points are passed as their encodings: 65 bytes uncompressed (0x04 || x || y) or 33 bytes compressed
// (0x02 for an even y, 0x03 for an odd y, then x); scalars as 32 bytes big-endian.
#include <array>
#include <cstdint>

#include "eth/common/bytes.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/crypto/ecies.hpp"
#include "src/errors/errors.hpp"

namespace vyn::crypto {

using SecpScalar = std::array<uint8_t, 32>;

// The hash of counter (4 bytes big-endian, left out when 0) || identity with SHA-256, SHA-384 or SHA-512
// (hash size 32, 48 or 64), cut to 32 bytes. An unknown hash size falls back to SHA-256.
std::array<uint8_t, 32> SECP256k1_mhashit(int hashSize, uint32_t counter, eth::BytesView identity);

// The identity hashed to a point by try-and-increment: x = SHA-256(identity) mod p, increased by one until
// x^3 + 7 is a square; y is the even root. Returned uncompressed.
eth::PublicKey ComputeSecp256k1PKFromID(eth::BytesView identity);

// point * key for a 65-byte uncompressed point on the curve, answered uncompressed; any other input fails
// with "invalid secp256k1 public key".
errors::Result<eth::Bytes> EcdsaECDH(eth::BytesView point, const eth::PrivateKey& key);

// point * scalar for a point given uncompressed or compressed, answered uncompressed. Fails with
// "invalid secp256k1 public key" for a point off the curve and "invalid secp256k1 scalar" for a scalar of 0
// or not below the group order.
errors::Result<eth::Bytes> ScalarSecpECDH(eth::BytesView point, const SecpScalar& scalar);

// SHA-256(ecdh(H(identity)) || 00 00 00 01) reduced modulo the group order n.
errors::Result<SecpScalar> DeriveSecp256k1IdentityKey(eth::BytesView identity, const ECDHFunc& ecdh);

// The issuer scalar d(KMS) * H(issuer) through the identity derivation, and the key made of it.
errors::Result<SecpScalar> makeIssuerKeyBig(const eth::PrivateKey& kmsKey, eth::BytesView issuer);
errors::Result<eth::PrivateKey> MakeIssuerKey(const eth::PrivateKey& kmsKey, eth::BytesView issuer);

// The key of an outside user under an issuer: the identity derivation of the user with the issuer scalar as
// Diffie-Hellman key. An empty user identity fails with "no user identity provided".
errors::Result<eth::PrivateKey> MakeExternalUserKey(const eth::PrivateKey& kmsKey, eth::BytesView issuer,
                                                   eth::BytesView userIdentity);

// A 32-byte key per identity: SHA-256(S || 00 00 00 01) with S the callback's product for H(identity),
// re-encoded uncompressed; not reduced.
errors::Result<std::array<uint8_t, 32>> DeriveSecp256k1SymmetricKey(std::string_view identity, const ECDHFunc& ecdh);

}  // namespace vyn::crypto
