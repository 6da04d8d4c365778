#pragma once
// ECIES over secp256k1 as the peer handshake uses it: ECDH with a fresh ephemeral key, the concatenation KDF
// with SHA-256 (16 bytes of AES-128 key, 16 bytes of MAC key), AES-128-CTR with a random IV and an
// HMAC-SHA-256 tag over IV || ciphertext || shared data keyed with SHA-256 of the MAC key.
//
// Wire form: 0x04 || R.x || R.y (65 bytes) || IV (16) || ciphertext || tag (32).
#include <array>
#include <functional>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace eth::p2p::rlpx {

inline constexpr size_t kEciesOverhead = 65 + 16 + 32;

// Source of randomness for ephemeral keys, IVs, nonces and padding; tests inject fixed bytes.
using RandomSource = std::function<void(uint8_t* out, size_t n)>;
RandomSource systemRandom();

// Concatenation KDF (SHA-256, empty other info) producing n bytes from the shared secret z.
Bytes concatKDF(BytesView z, size_t n);

Result<Bytes> eciesEncrypt(BytesView remotePub, BytesView plain, BytesView sharedMacData, const RandomSource& rnd);
// Errors: "ecies: invalid message" for a short or malformed input, "ecies: invalid public key",
// "ecies: invalid message MAC" for a failed tag check.
Result<Bytes> eciesDecrypt(const PrivateKey& key, BytesView msg, BytesView sharedMacData);

}  // namespace eth::p2p::rlpx
