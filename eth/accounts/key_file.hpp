#pragma once
// Encrypted key files, version 3: the private key encrypted with AES-128-CTR under the first half of a key
// derived from the passphrase (scrypt or PBKDF2-HMAC-SHA256), authenticated by Keccak-256 of the derived
// key's second half followed by the ciphertext. Files written here use scrypt; both KDFs are read.
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/error.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace eth::accounts {

// scrypt cost of new key files: standard (about 256 MB and a second of work) and light (4 MB).
inline constexpr uint64_t kStandardScryptN = 1 << 18;
inline constexpr uint32_t kStandardScryptP = 1;
inline constexpr uint64_t kLightScryptN = 1 << 12;
inline constexpr uint32_t kLightScryptP = 6;

// The most work a key file may ask of its KDF: 128 * N * r * p for scrypt (2 GiB: eight times the standard
// cost, a few seconds) with at most 16 MiB for its 128 * r * p lane bytes, and the iteration count for PBKDF2
// (about five seconds).
inline constexpr uint64_t kMaxScryptCost = 1ULL << 31;
inline constexpr uint64_t kMaxScryptLanes = 1ULL << 24;
inline constexpr uint64_t kMaxPbkdf2Count = 1ULL << 24;

inline constexpr const char* kErrDecrypt = "could not decrypt key with given password";

struct Key {
  std::string id;  // UUID text
  Address address;
  PrivateKey privateKey;
};

// A key record for a private key: its address and a fresh random UUID.
Key newKeyFromECDSA(const PrivateKey& k);

// A random version-4 UUID, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string newUuidV4();

// The key file's JSON text. scryptN must be a power of two above 1; scryptP at least 1.
Result<std::string> EncryptKey(const Key& key, std::string_view passphrase, uint64_t scryptN, uint32_t scryptP);
// Reads a version 3 key file. A wrong passphrase (MAC mismatch) fails with kErrDecrypt; damaged JSON, an
// unknown KDF or cipher, bad parameters or a decrypted value that is no valid key fail with their own text.
Result<Key> DecryptKey(std::string_view json, std::string_view passphrase);

// The address a key file declares (its "address" field), without decrypting it.
Result<Address> keyFileAddress(std::string_view json);

// The passphrase-derived key (exposed for the known-answer tests): scrypt with r = 8 fixed by callers' files.
Result<Bytes> scryptKey(std::string_view passphrase, BytesView salt, uint64_t n, uint32_t r, uint32_t p, size_t len);

}  // namespace eth::accounts
