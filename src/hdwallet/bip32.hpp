#pragma once
// BIP-32 extended private keys: the master key of a seed and private child derivation (indexes from 2^31
// up are hardened). Keys are wiped when destroyed.
#include <array>
#include <cstdint>
#include <string>

#include "eth/common/bytes.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/errors/errors.hpp"

namespace vyn::hdwallet {

inline constexpr uint32_t kHardened = 0x80000000u;

struct ExtendedKey {
  std::array<uint8_t, 32> key{};        // the private scalar
  std::array<uint8_t, 32> chainCode{};
  uint8_t depth = 0;
  uint32_t childNumber = 0;
  std::array<uint8_t, 4> parentFingerprint{};

  ExtendedKey() = default;
  ExtendedKey(const ExtendedKey&) = default;
  ExtendedKey& operator=(const ExtendedKey&) = default;
  ~ExtendedKey();

  // The compressed public key (33 bytes).
  std::array<uint8_t, 33> publicKey() const;
  // The first 4 bytes of HASH160 of the compressed public key.
  std::array<uint8_t, 4> fingerprint() const;
  // The Base58Check "xprv..." text (version 0x0488ADE4).
  std::string String() const;
  errors::Result<eth::PrivateKey> privateKey() const;
};

// The master key of a seed (16 to 64 bytes): HMAC-SHA512 keyed "Bitcoin seed". A seed whose left half is
// not a valid scalar fails with "invalid master key".
errors::Result<ExtendedKey> NewMasterKey(eth::BytesView seed);

// The private child at index; fails with "invalid child key" when the derived scalar is out of range
// (the caller does not try the next index).
errors::Result<ExtendedKey> Child(const ExtendedKey& parent, uint32_t index);

}  // namespace vyn::hdwallet
