#pragma once
// Passwords, PINs and ticket ids of one-time codes, computed from a definition's key material.
//
// Key material: the 32-byte symmetric key that the KMS derives for the definition id text; bytes 0-15 are
// the AES-128 key of its passwords, bytes 16-23 the seed of its PIN generator. It is derived per request and
// never stored, logged or returned beyond the caller.
//
// Password of a counter block: P = first 16 bytes of Keccak-256(context) (16 zero bytes for an empty
// context); the password is Base58(P xor AES-128(key, block)) cut to "sen" characters. The block of
// ordinal n holds n little-endian in bytes 0-3; a ticket id's block comes from the ticket id itself.
//
// Finding the ordinal of a presented password: a password that carries its whole Base58 text is inverted
// (decrypting the block gives the ordinal) in constant time; a cut password is looked up in an index of the
// definition's passwords that is built once per (key, context, sensitivity) and kept in a small cache, so
// only the first lookup walks the issued ordinals.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "eth/common/bytes.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/errors/errors.hpp"

namespace vyn::otp {

using Block16 = std::array<uint8_t, 16>;

// A definition's key material; wiped when destroyed.
struct KeyBytes {
  Block16 aes{};
  std::array<uint8_t, 8> seed{};
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = default;
  KeyBytes& operator=(const KeyBytes&) = default;
  ~KeyBytes();
};

errors::Result<KeyBytes> getKeyBytes(std::string_view idStr, const auth::SecpTrustProvider& tp);

// The counter block of an ordinal.
Block16 ordBlock(uint32_t ord);
std::string genPasswordInternal(const Block16& ivBytes, int64_t sensitivity, const Block16& key,
                                eth::BytesView contextBytes);
std::string genOrdPassword(uint32_t ord, int64_t sensitivity, const Block16& key, eth::BytesView contextBytes);

// The PIN of ordinal n: a fresh generator, n + 1 draws, the last one's bits 31-62 modulo 10^pinDigits.
uint32_t getPINFromOrd(uint32_t ord, const std::array<uint8_t, 8>& seedBytes, int64_t pinDigits);
// The PIN as issued: decimal, zero-padded on the left to pinDigits digits.
std::string formatPIN(uint32_t pin, int64_t pinDigits);

errors::Result<std::pair<std::string, uint32_t>> generatePasswordAndPIN(uint32_t ord, std::string_view otpIdStr,
                                                                        eth::BytesView contextBytes,
                                                                        const auth::SecpTrustProvider& tp,
                                                                        int64_t sensitivity, int64_t pinDigits);

// Ticket ids (type 5): prefix "." suffix, both Base58.
// Prefix: Base58 of the first sz bytes of Keccak-256 of "<otpId>:<ident>".
std::string genTIDPrefix(std::string_view otpId, std::string_view ident, size_t sz);
// Suffix: Base58 of high (4 bytes big-endian) when low is 0, else of high then low (8 bytes).
std::string genTIDSuffix(uint32_t ordHigh, uint32_t ordLow);
// The ticket id of a definition for an identity and an outside transaction ordinal.
std::string genTID(std::string_view otpId, std::string_view ident, uint64_t xord);
// The password of a ticket id (its Base58 text without the dots as the counter block, hashed when longer
// than 16 bytes); an invalid character fails with the decoder's error.
errors::Result<std::string> genTIDPassword(std::string_view tid, int64_t sensitivity, const Block16& key,
                                           eth::BytesView contextBytes);

// The first ordinal below maxOrd whose password equals the presented one byte for byte; else "provided
// password is invalid - ordinal not found".
errors::Result<uint32_t> findPasswordOrd(std::string_view password, uint32_t maxOrd, int64_t sensitivity,
                                         const Block16& key, eth::BytesView contextBytes);
errors::Result<uint32_t> verifyNTP(std::string_view otpIdStr, eth::BytesView contextBytes,
                                   const auth::SecpTrustProvider& tp, int64_t sensitivity, uint32_t maxOrd,
                                   std::string_view password);

// The same search without the inversion and the index: every ordinal in turn (for tests and benchmarks).
errors::Result<uint32_t> findPasswordOrdLinear(std::string_view password, uint32_t maxOrd, int64_t sensitivity,
                                               const Block16& key, eth::BytesView contextBytes);

}  // namespace vyn::otp
