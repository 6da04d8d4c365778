#pragma once
// ECIES over secp256k1 in the form of IEEE 1363a / ISO 18033-2 that KMS items use: KDF2 over V || Z || counter
// || P1, AES-128-CBC with a zero IV and PKCS#7 padding, and a truncated HMAC over C || P2 || len(P2).
//
// The Diffie-Hellman step is a callback, so the reader never sees the private key: the KMS authority holds it
// and answers the callback.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "eth/common/bytes.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/errors/errors.hpp"

namespace vyn::crypto {

// Multiplies the point given as a 65-byte uncompressed encoding by the holder's private key; answers the
// product as 65 (uncompressed) or 33 (compressed) bytes.
using ECDHFunc = std::function<errors::Result<eth::Bytes>(eth::BytesView point)>;

// Length of the authentication tag and of the derived AES and HMAC keys.
inline constexpr size_t kEciesTagSize = 16;
inline constexpr size_t kEciesKeySize = 16;

// The hash of the key derivation and the tag, chosen by its digest size: 32 (SHA-256, what the system uses),
// 48 (SHA-384) or 64 (SHA-512).
inline constexpr int kHashSHA256 = 32;

// Decrypts C under the ephemeral public key V (65 bytes uncompressed) and checks the tag T.
//
// The tag is checked before the padding is looked at, and a bad tag and a bad padding give the same error, so
// a caller who sends altered items learns nothing about the plain text from the answers. Errors:
//   - "ECIES decryption failure" for a ciphertext that is empty or not whole AES blocks, and for an empty
//     plain text;
//   - "ECIES decryption failure - tag mismatch" for a wrong tag and for a wrong padding under a right tag;
//   - "invalid data sizde returned from ecdh: N" when the callback answers neither 33 nor 65 bytes;
//   - the callback's own error, unchanged.
errors::Result<eth::Bytes> ECIESDecrypt(int hashSize, eth::BytesView p1, eth::BytesView p2, eth::BytesView v,
                                        eth::BytesView c, eth::BytesView t, const ECDHFunc& ecdh);

struct ECIESCiphertext {
  eth::Bytes V;  // 65 bytes: 0x04 || x || y of the ephemeral key
  eth::Bytes T;  // 16 bytes
  eth::Bytes C;  // AES-128-CBC of the padded plain text
};

// Encrypts plain for the public key w (33 or 65 bytes) with the given ephemeral key; writers draw a fresh
// ephemeral key for every message. An error only for an invalid w or hash size.
errors::Result<ECIESCiphertext> ECIESEncrypt(int hashSize, eth::BytesView p1, eth::BytesView p2,
                                             const eth::PrivateKey& ephemeral, eth::BytesView w,
                                             eth::BytesView plain);

}  // namespace vyn::crypto
