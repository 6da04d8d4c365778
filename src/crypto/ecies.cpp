/*
 * Encrypts and decrypts ECIES messages with OpenSSL primitives. In both directions a
 * Diffie-Hellman product yields Z, deriveKeys turns V, Z and P1 into an AES key and a MAC key, and
 * aesCbc and computeTag work from that pair. Decryption gets the product from the caller's
 * callback and checks the tag before it runs the cipher; encryption multiplies with the ephemeral
 * key itself and runs the cipher first, because the tag covers C. The fetched algorithms are
 * shared by the whole process, while contexts and derived keys live for one call.
 */
#include "src/crypto/ecies.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "src/crypto/digest.hpp"
#include "src/crypto/secp_keys.hpp"

namespace vyn::crypto {
namespace {

constexpr size_t kBlock = 16;
// The size of SHA-512, the longest digest that digestForSize offers, so the stack buffers below
// fit any supported hash size.
constexpr size_t kMaxDigest = 64;

const char* const kFailure = "ECIES decryption failure";
const char* const kTagMismatch = "ECIES decryption failure - tag mismatch";

// The cipher and the MAC are looked up once: a lookup by name per call costs more than a short item.
const EVP_CIPHER* aes128cbc() {
  // A function-local static is initialised once even when threads race here; the fetched object is
  // then kept until the process ends.
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return c;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Key material K1 || K2 wiped when it goes out of scope.
struct DerivedKeys {
  // K1 fills bytes 0 to 15 and K2 bytes 16 to 31.
  std::array<uint8_t, 2 * kEciesKeySize> k{};
  ~DerivedKeys() { OPENSSL_cleanse(k.data(), k.size()); }
  const uint8_t* aesKey() const { return k.data(); }
  const uint8_t* macKey() const { return k.data() + kEciesKeySize; }
};

// KDF2 with one counter block: H(V || Z || 00 00 00 01 || P1), its first 32 bytes.
bool deriveKeys(const EVP_MD* md, eth::BytesView v, eth::BytesView z, eth::BytesView p1, DerivedKeys& out) {
  static constexpr uint8_t kCounter[4] = {0, 0, 0, 1};
  uint8_t digest[kMaxDigest];
  const bool ok = digestParts(md, {v, z, eth::BytesView(kCounter, 4), p1}, digest);
  // The shortest supported digest has exactly the 32 bytes copied here; with SHA-512 the last 32
  // of its 64 bytes go unused.
  if (ok) std::memcpy(out.k.data(), digest, out.k.size());
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

// HMAC(K2, C || P2 || len(P2) as 8 bytes big-endian), its first 16 bytes.
bool computeTag(const EVP_MD* md, const DerivedKeys& keys, eth::BytesView c, eth::BytesView p2,
                uint8_t tag[kEciesTagSize]) {
  uint8_t l2[8];
  uint64_t n = p2.size();
  // Fills from the last byte backwards: a P2 of 300 bytes gives 00 00 00 00 00 00 01 2C.
  for (int i = 7; i >= 0; --i, n >>= 8) l2[i] = static_cast<uint8_t>(n);
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!ctx) return false;
  // OpenSSL selects the hash of an HMAC by name, so the name is read back from md; the length 0
  // makes it measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  uint8_t full[kMaxDigest];
  size_t len = 0;
  // The chain stops at the first failing step. An empty P2 is skipped, but its length still enters
  // the MAC as eight zero bytes.
  bool ok = EVP_MAC_init(ctx.get(), keys.macKey(), kEciesKeySize, params) == 1 &&
            EVP_MAC_update(ctx.get(), c.data(), c.size()) == 1 &&
            (p2.empty() || EVP_MAC_update(ctx.get(), p2.data(), p2.size()) == 1) &&
            EVP_MAC_update(ctx.get(), l2, sizeof l2) == 1 && EVP_MAC_final(ctx.get(), full, &len, sizeof full) == 1 &&
            len >= kEciesTagSize;
  if (ok) std::memcpy(tag, full, kEciesTagSize);
  return ok;
}

// AES-128-CBC with a zero IV over whole blocks, no padding handled here.
bool aesCbc(bool encrypt, const DerivedKeys& keys, eth::BytesView in, uint8_t* out) {
  // A fixed IV relies on an AES key that differs between messages, and that rests on a fresh
  // ephemeral key for each encryption.
  static constexpr uint8_t kZeroIV[kBlock] = {};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n1 = 0, n2 = 0;
  // With padding off the output is as long as the input, so out must hold in.size() bytes. Left
  // on, OpenSSL would strip and judge the padding itself, and ECIESDecrypt could not check it and
  // choose the error.
  return ctx && EVP_CipherInit_ex2(ctx.get(), aes128cbc(), keys.aesKey(), kZeroIV, encrypt ? 1 : 0, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &n1, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) == 1 && static_cast<size_t>(n1 + n2) == in.size();
}

errors::Err plain(const char* text) { return errors::Str(text); }

}  // namespace

// P1 enters the key derivation and P2 the tag, so both must equal what the writer used; a
// difference in either shows up as a tag mismatch.
errors::Result<eth::Bytes> ECIESDecrypt(int hashSize, eth::BytesView p1, eth::BytesView p2, eth::BytesView v,
                                        eth::BytesView c, eth::BytesView t, const ECDHFunc& ecdh) {
  const EVP_MD* md = digestForSize(hashSize);
  if (md == nullptr) return std::unexpected(errors::Str("ECIES: unsupported hash size " + std::to_string(hashSize)));
  auto shared = ecdh(v);
  if (!shared) return std::unexpected(shared.error());
  if (shared->size() != 33 && shared->size() != 65)
    return std::unexpected(errors::Str("invalid data sizde returned from ecdh: " + std::to_string(shared->size())));
  // Both encodings carry x in bytes 1 to 32, behind the prefix byte, so one subspan serves for 33
  // and 65 bytes. z is a view into shared, which therefore may be wiped only after deriveKeys has
  // read it.
  const eth::BytesView z = eth::BytesView(*shared).subspan(1, 32);

  DerivedKeys keys;
  const bool derived = deriveKeys(md, v, z, p1, keys);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!derived) return std::unexpected(plain(kFailure));
  // Whole, non-empty blocks are also what makes out.back() and the padding loop below valid.
  if (c.empty() || c.size() % kBlock != 0) return std::unexpected(plain(kFailure));

  // The tag first: nothing about the padding is revealed for a ciphertext that was not written under K2.
  uint8_t tag[kEciesTagSize];
  if (!computeTag(md, keys, c, p2, tag)) return std::unexpected(plain(kFailure));
  // The length test comes first because CRYPTO_memcmp reads 16 bytes of t. Its running time does
  // not depend on where the tags differ.
  if (t.size() != kEciesTagSize || CRYPTO_memcmp(tag, t.data(), kEciesTagSize) != 0)
    return std::unexpected(plain(kTagMismatch));

  eth::Bytes out(c.size());
  if (!aesCbc(false, keys, c, out.data())) return std::unexpected(plain(kFailure));
  // The last byte states the padding length: 13 bytes of text end in 03 03 03. Limiting it to 16
  // keeps the loop inside out, which has at least one block.
  const uint8_t pad = out.back();
  bool padOk = pad >= 1 && pad <= kBlock;
  for (size_t i = 0; padOk && i < pad; ++i) padOk = out[out.size() - 1 - i] == pad;
  if (!padOk) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(plain(kTagMismatch));
  }
  out.resize(out.size() - pad);
  if (out.empty()) return std::unexpected(plain(kFailure));
  return out;
}

errors::Result<ECIESCiphertext> ECIESEncrypt(int hashSize, eth::BytesView p1, eth::BytesView p2,
                                             const eth::PrivateKey& ephemeral, eth::BytesView w,
                                             eth::BytesView plainText) {
  const EVP_MD* md = digestForSize(hashSize);
  if (md == nullptr) return std::unexpected(errors::Str("ECIES: unsupported hash size " + std::to_string(hashSize)));
  // Multiplying w by the ephemeral scalar gives the same point as multiplying V by the private key
  // of w, so both sides reach the same Z.
  auto shared = ScalarSecpECDH(w, ephemeral.bytes());
  if (!shared) return std::unexpected(shared.error());
  ECIESCiphertext out;
  const auto pub = ephemeral.publicKey();
  out.V.assign(pub.begin(), pub.end());

  DerivedKeys keys;
  const bool derived = deriveKeys(md, out.V, eth::BytesView(*shared).subspan(1, 32), p1, keys);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!derived) return std::unexpected(plain("ECIES encryption failure"));

  // For 20 bytes of text, 20 % 16 is 4 and pad is 12; for 32 bytes it is 16, so the reader finds a
  // padding length in the last byte either way.
  const size_t pad = kBlock - plainText.size() % kBlock;  // 1 to 16 bytes, always added
  eth::Bytes padded(plainText.begin(), plainText.end());
  padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
  out.C.resize(padded.size());
  const bool encrypted = aesCbc(true, keys, padded, out.C.data());
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!encrypted) return std::unexpected(plain("ECIES encryption failure"));
  out.T.resize(kEciesTagSize);
  if (!computeTag(md, keys, out.C, p2, out.T.data())) return std::unexpected(plain("ECIES encryption failure"));
  return out;
}

}  // namespace vyn::crypto
