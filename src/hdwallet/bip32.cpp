/*
 * Derives private keys level by level. NewMasterKey makes the first key from a seed and Child
 * makes the next from a parent, both by splitting a 64-byte HMAC-SHA512 result into two halves.
 * The right half becomes the chain code, which keys the HMAC of the next level, so a child depends
 * on its parent's chain code as well as its key. The HMAC halves are wiped before an invalid
 * scalar is reported, so the failure path clears them too.
 */
#include "src/hdwallet/bip32.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include "src/util/encoding/encoding.hpp"

namespace vyn::hdwallet {

namespace {

// Created on first use and kept for the life of the process, so that calls share one context.
const secp256k1_context* ctx() {
  static const secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

std::array<uint8_t, 64> hmac512(eth::BytesView key, eth::BytesView data) {
  std::array<uint8_t, 64> out{};
  unsigned len = 0;
  HMAC(EVP_sha512(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

void splitInto(const std::array<uint8_t, 64>& i, std::array<uint8_t, 32>& left, std::array<uint8_t, 32>& right) {
  std::copy_n(i.begin(), 32, left.begin());
  std::copy_n(i.begin() + 32, 32, right.begin());
}

}  // namespace

// A plain fill of a dying object may be optimised away, which OPENSSL_cleanse prevents. Each copy
// has its own array and wipes it separately.
ExtendedKey::~ExtendedKey() { OPENSSL_cleanse(key.data(), key.size()); }

// Gives 33 zero bytes when key is not a valid scalar, such as the zero key of a
// default-constructed object.
std::array<uint8_t, 33> ExtendedKey::publicKey() const {
  std::array<uint8_t, 33> out{};
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(ctx(), &pub, key.data())) return out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  return out;
}

std::array<uint8_t, 4> ExtendedKey::fingerprint() const {
  auto pub = publicKey();
  uint8_t sha[SHA256_DIGEST_LENGTH];
  SHA256(pub.data(), pub.size(), sha);
  uint8_t rip[20];
  unsigned len = 0;
  EVP_Digest(sha, sizeof sha, rip, &len, EVP_ripemd160(), nullptr);
  return {rip[0], rip[1], rip[2], rip[3]};
}

std::string ExtendedKey::String() const {
  eth::Bytes b = {0x04, 0x88, 0xAD, 0xE4, depth};
  b.insert(b.end(), parentFingerprint.begin(), parentFingerprint.end());
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(childNumber >> s));
  b.insert(b.end(), chainCode.begin(), chainCode.end());
  // The zero byte widens the 32-byte scalar to the 33 bytes of a compressed public key, which
  // makes the body 4 + 1 + 4 + 4 + 32 + 33 = 78 bytes before the 4 of checksum.
  b.push_back(0);
  b.insert(b.end(), key.begin(), key.end());
  uint8_t h1[SHA256_DIGEST_LENGTH], h2[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), h1);
  SHA256(h1, sizeof h1, h2);
  b.insert(b.end(), h2, h2 + 4);
  auto text = util::encoding::Base58Encode(b);
  OPENSSL_cleanse(b.data(), b.size());
  return text;
}

errors::Result<eth::PrivateKey> ExtendedKey::privateKey() const {
  auto k = eth::PrivateKey::fromBytes(eth::BytesView(key.data(), key.size()));
  if (!k) return std::unexpected(errors::Str(k.error().message));
  return *k;
}

errors::Result<ExtendedKey> NewMasterKey(eth::BytesView seed) {
  if (seed.size() < 16 || seed.size() > 64) return std::unexpected(errors::Str("seed length must be 16 to 64 bytes"));
  static constexpr std::string_view kSeedKey = "Bitcoin seed";
  auto i = hmac512(eth::asBytes(kSeedKey), seed);
  ExtendedKey m;
  splitInto(i, m.key, m.chainCode);
  OPENSSL_cleanse(i.data(), i.size());
  if (!secp256k1_ec_seckey_verify(ctx(), m.key.data())) return std::unexpected(errors::Str("invalid master key"));
  return m;
}

errors::Result<ExtendedKey> Child(const ExtendedKey& parent, uint32_t index) {
  // depth is a single byte, so 255 + 1 would wrap to 0, the depth of a master key.
  if (parent.depth == 255) return std::unexpected(errors::Str("cannot derive a key with more than 255 indices in its path"));
  eth::Bytes data;
  // Either branch adds 33 bytes and the index adds 4. Reserving all 37 avoids a reallocation,
  // which would leave an unwiped copy of the private key behind.
  data.reserve(37);
  if (index >= kHardened) {
    data.push_back(0);
    data.insert(data.end(), parent.key.begin(), parent.key.end());
  } else {
    auto pub = parent.publicKey();
    data.insert(data.end(), pub.begin(), pub.end());
  }
  for (int s = 24; s >= 0; s -= 8) data.push_back(uint8_t(index >> s));
  auto i = hmac512(eth::BytesView(parent.chainCode.data(), parent.chainCode.size()), data);
  OPENSSL_cleanse(data.data(), data.size());
  ExtendedKey c;
  std::array<uint8_t, 32> il{};
  splitInto(i, il, c.chainCode);
  OPENSSL_cleanse(i.data(), i.size());
  // The tweak is added in place, so the child starts out as the parent's scalar.
  c.key = parent.key;
  // child = IL + parent (mod n); IL >= n or a zero sum is an invalid child.
  bool ok = secp256k1_ec_seckey_verify(ctx(), il.data()) && secp256k1_ec_seckey_tweak_add(ctx(), c.key.data(), il.data());
  OPENSSL_cleanse(il.data(), il.size());
  if (!ok) return std::unexpected(errors::Str("invalid child key"));
  c.depth = uint8_t(parent.depth + 1);
  c.childNumber = index;
  c.parentFingerprint = parent.fingerprint();
  return c;
}

}  // namespace vyn::hdwallet
