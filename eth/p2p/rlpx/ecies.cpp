/*
 * Encrypts a message to a public key and opens it with the matching private key. Both directions
 * take an ECDH secret through the same key derivation, which yields a cipher key and a MAC key;
 * encryption then tags the ciphertext, while decryption checks the tag before it decrypts. No
 * state is kept between calls, and the randomness comes from the caller's source.
 */
#include "eth/p2p/rlpx/ecies.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <optional>

namespace eth::p2p::rlpx {

RandomSource systemRandom() {
  return [](uint8_t* out, size_t n) {
    // A failing generator ends the process, so no caller goes on with a buffer that was not
    // filled.
    if (n > 0 && RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
  };
}

Bytes concatKDF(BytesView z, size_t n) {
  Bytes out;
  out.reserve(n + 32);
  // Each round hashes a big-endian counter, starting at 1, followed by z, and adds 32 bytes. For n
  // = 40 two rounds give 64 bytes, which the resize cuts to 40.
  for (uint32_t counter = 1; out.size() < n; ++counter) {
    uint8_t ctr[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    EVP_DigestUpdate(c, ctr, 4);
    EVP_DigestUpdate(c, z.data(), z.size());
    uint8_t d[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(c, d, &len);
    EVP_MD_CTX_free(c);
    out.insert(out.end(), d, d + 32);
  }
  out.resize(n);
  return out;
}

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// AES-128-CTR: the same operation encrypts and decrypts.
void aes128ctr(const uint8_t key[16], const uint8_t iv[16], BytesView in, uint8_t* out) {
  CipherCtx c;
  EVP_EncryptInit_ex(c.p, EVP_aes_128_ctr(), nullptr, key, iv);
  int len = 0;
  if (!in.empty()) EVP_EncryptUpdate(c.p, out, &len, in.data(), static_cast<int>(in.size()));
}

// The shared data is authenticated but not sent in the message, so both ends must supply the same
// bytes; when it is empty the tag covers the IV and the ciphertext alone.
std::array<uint8_t, 32> tag(const uint8_t macKey[32], BytesView ivAndCipher, BytesView shared) {
  Bytes data(ivAndCipher.begin(), ivAndCipher.end());
  data.insert(data.end(), shared.begin(), shared.end());
  std::array<uint8_t, 32> t{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), macKey, 32, data.data(), data.size(), t.data(), &len);
  return t;
}

struct Keys {
  uint8_t enc[16];
  uint8_t mac[32];  // SHA-256 of the second KDF half
};

Keys deriveKeys(BytesView z) {
  // 32 bytes take a single KDF round: the first 16 are the AES key as they stand, the last 16 are
  // hashed into the MAC key.
  Bytes k = concatKDF(z, 32);
  Keys out;
  std::memcpy(out.enc, k.data(), 16);
  SHA256(k.data() + 16, 16, out.mac);
  return out;
}

}  // namespace

Result<Bytes> eciesEncrypt(BytesView remotePub, BytesView plain, BytesView sharedMacData, const RandomSource& rnd) {
  // A key of 64 bytes is bare X || Y and gets the 0x04 marker in front; other lengths are passed
  // on unchanged for UnmarshalPubkey to judge.
  auto pub = remotePub.size() == 64 ? [&] {
    Bytes b{0x04};
    b.insert(b.end(), remotePub.begin(), remotePub.end());
    return b;
  }()
                                    : Bytes(remotePub.begin(), remotePub.end());
  if (!UnmarshalPubkey(pub)) return fail("ecies: invalid public key");
  std::array<uint8_t, 32> ephBytes{};
  std::optional<PrivateKey> eph;
  // The number of tries is bounded, so a source that keeps returning the same unusable bytes leads
  // to an error and not an endless loop.
  for (int i = 0; i < 16 && !eph; ++i) {
    rnd(ephBytes.data(), ephBytes.size());
    if (auto k = PrivateKey::fromBytes(ephBytes)) eph = *k;
  }
  if (!eph) return fail("ecies: could not generate key");
  auto z = ECDH(*eph, pub);
  if (!z) return fail("ecies: invalid public key");
  Keys keys = deriveKeys(*z);
  PublicKey R = eph->publicKey();
  Bytes out(R.begin(), R.end());
  // The IV starts at offset 65 and the ciphertext at 81. With the tag, 194 bytes of plaintext
  // become 307.
  size_t ivAt = out.size();
  out.resize(ivAt + 16 + plain.size());
  rnd(out.data() + ivAt, 16);
  aes128ctr(keys.enc, out.data() + ivAt, plain, out.data() + ivAt + 16);
  // Taken before the tag is appended, because the span runs from the IV to the current end of out.
  auto t = tag(keys.mac, BytesView(out).subspan(ivAt), sharedMacData);
  out.insert(out.end(), t.begin(), t.end());
  OPENSSL_cleanse(&keys, sizeof keys);
  return out;
}

Result<Bytes> eciesDecrypt(const PrivateKey& key, BytesView msg, BytesView sharedMacData) {
  // The minimum length keeps the subtractions below from wrapping: a message of exactly 113 bytes
  // has a body that is just the IV and decrypts to nothing.
  if (msg.size() < kEciesOverhead || msg[0] != 0x04) return fail("ecies: invalid message");
  auto z = ECDH(key, msg.subspan(0, 65));
  if (!z) return fail("ecies: invalid public key");
  Keys keys = deriveKeys(*z);
  BytesView body = msg.subspan(65, msg.size() - 65 - 32);
  auto want = tag(keys.mac, body, sharedMacData);
  // The comparison takes the same time wherever the bytes differ, so timing does not tell how much
  // of a tag was right.
  if (CRYPTO_memcmp(want.data(), msg.data() + msg.size() - 32, 32) != 0) return fail("ecies: invalid message MAC");
  Bytes plain(body.size() - 16);
  aes128ctr(keys.enc, body.data(), body.subspan(16), plain.data());
  OPENSSL_cleanse(&keys, sizeof keys);
  return plain;
}

}  // namespace eth::p2p::rlpx
