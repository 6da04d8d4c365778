/*
 * Maps identities to secp256k1 points and derives keys from them. ComputeSecp256k1PKFromID hashes
 * an identity to a point, a callback or a local key multiplies that point by a secret scalar, and
 * the product is hashed with a counter into a new scalar or a symmetric key. Derivations can be
 * chained: the scalar derived for an issuer is the multiplier for the keys of its users. The curve
 * operations share one context, created on first use.
 */
#include "src/crypto/secp_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <cstring>
#include <exception>

#include "eth/common/uint256.hpp"
#include "src/crypto/digest.hpp"

namespace vyn::crypto {
namespace {

// The field prime p = 2^256 - 2^32 - 977 and the group order n.
constexpr eth::uint256 kFieldPrime(0xFFFFFFFEFFFFFC2FULL, ~0ULL, ~0ULL, ~0ULL);
// The 64-bit words are given lowest first, so the first argument is the tail of n.
constexpr eth::uint256 kGroupOrder(0xBFD25E8CD0364141ULL, 0xBAAEDCE6AF48A03BULL, 0xFFFFFFFFFFFFFFFEULL,
                               0xFFFFFFFFFFFFFFFFULL);

const char* const kInvalidPoint = "invalid secp256k1 public key";

// One randomised context for the process; libsecp256k1 allows concurrent use through const pointers.
const secp256k1_context* ctx() {
  static const secp256k1_context* c = [] {
    secp256k1_context* x = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1 || !secp256k1_context_randomize(x, seed)) std::terminate();
    OPENSSL_cleanse(seed, sizeof seed);
    return x;
  }();
  return c;
}

// The Diffie-Hellman "hash" that keeps the whole product: 0x04 || x || y.
int keepPoint(unsigned char* out, const unsigned char* x32, const unsigned char* y32, void*) {
  out[0] = 0x04;
  std::memcpy(out + 1, x32, 32);
  std::memcpy(out + 33, y32, 32);
  // A return of 0 would make secp256k1_ecdh fail, and multiply would report that as a bad scalar.
  return 1;
}

// By default secp256k1_ecdh answers a SHA-256 of the product; keepPoint gives the product itself,
// which the derivations hash in their own way. It fails for a scalar that is 0 or not below n.
errors::Result<eth::Bytes> multiply(const secp256k1_pubkey& pk, const uint8_t scalar[32]) {
  eth::Bytes out(65);
  if (!secp256k1_ecdh(ctx(), out.data(), &pk, scalar, keepPoint, nullptr))
    return std::unexpected(errors::Str("invalid secp256k1 scalar"));
  return out;
}

// A hash of n + 5 becomes 5, and n itself becomes 0, a scalar that multiply refuses.
SecpScalar reduceModN(const std::array<uint8_t, 32>& h) {
  eth::uint256 k = eth::uint256::load32(h.data());
  if (k >= kGroupOrder) k -= kGroupOrder;  // below 2^256 < 2n: one subtraction suffices
  return k.toBytes32();
}

}  // namespace

// Counter 0 is left out of the hash, not hashed as four zero bytes; 258 goes in as 00 00 01 02. An
// unsupported hash size falls back to SHA-256, and longer digests are cut to their first 32 bytes.
std::array<uint8_t, 32> SECP256k1_mhashit(int hashSize, uint32_t counter, eth::BytesView identity) {
  const EVP_MD* md = digestForSize(hashSize);
  if (md == nullptr) md = digestForSize(32);
  uint8_t ctr[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
  uint8_t digest[64];
  if (!digestParts(md, {counter != 0 ? eth::BytesView(ctr, 4) : eth::BytesView(), identity}, digest))
    std::terminate();
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), digest, 32);
  return out;
}

// The point depends on the identity alone and needs no secret. Changing the hash, the step or the
// choice of root would change the keys derived from it.
eth::PublicKey ComputeSecp256k1PKFromID(eth::BytesView identity) {
  eth::uint256 x = eth::uint256::load32(sha256Parts({identity}).data());
  if (x >= kFieldPrime) x -= kFieldPrime;
  uint8_t enc[33];
  enc[0] = 0x02;  // the even root
  secp256k1_pubkey pk;
  // About half of all x values lie on the curve, so two tries are enough on average.
  for (;;) {
    x.store32(enc + 1);
    // The parser accepts x exactly when x^3 + 7 is a square (never 0 on this curve: it has no point of order 2).
    if (secp256k1_ec_pubkey_parse(ctx(), &pk, enc, sizeof enc)) break;
    x += eth::uint256(1);
    // The parser refuses an x that is not below p, so the search goes on from 0.
    if (x == kFieldPrime) x = eth::uint256(0);
  }
  eth::PublicKey out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

errors::Result<eth::Bytes> EcdsaECDH(eth::BytesView point, const eth::PrivateKey& key) {
  secp256k1_pubkey pk;
  // Only the uncompressed form is taken here. Parsing also refuses a point that is off the curve
  // before the key touches it.
  if (point.size() != 65 || point[0] != 0x04 || !secp256k1_ec_pubkey_parse(ctx(), &pk, point.data(), point.size()))
    return std::unexpected(errors::Str(kInvalidPoint));
  return multiply(pk, key.bytes().data());
}

// Unlike EcdsaECDH, this also takes the 33-byte compressed form.
errors::Result<eth::Bytes> ScalarSecpECDH(eth::BytesView point, const SecpScalar& scalar) {
  secp256k1_pubkey pk;
  if (point.empty() || !secp256k1_ec_pubkey_parse(ctx(), &pk, point.data(), point.size()))
    return std::unexpected(errors::Str(kInvalidPoint));
  return multiply(pk, scalar.data());
}

// The scalar is SHA-256(product || 00 00 00 01) modulo n, over the product's bytes exactly as the
// callback gives them. A callback must therefore keep to one encoding: the compressed form of the
// same point would yield another scalar.
errors::Result<SecpScalar> DeriveSecp256k1IdentityKey(eth::BytesView identity, const ECDHFunc& ecdh) {
  static constexpr uint8_t kCounter[4] = {0, 0, 0, 1};
  const eth::PublicKey p = ComputeSecp256k1PKFromID(identity);
  auto s = ecdh(p);
  if (!s) return std::unexpected(s.error());
  auto h = sha256Parts({*s, eth::BytesView(kCounter, 4)});
  OPENSSL_cleanse(s->data(), s->size());
  auto k = reduceModN(h);
  OPENSSL_cleanse(h.data(), h.size());
  return k;
}

errors::Result<SecpScalar> makeIssuerKeyBig(const eth::PrivateKey& kmsKey, eth::BytesView issuer) {
  return DeriveSecp256k1IdentityKey(issuer, [&kmsKey](eth::BytesView p) { return EcdsaECDH(p, kmsKey); });
}

namespace {
// Takes k by reference so that the caller's own copy is wiped, whether or not the conversion
// succeeds.
errors::Result<eth::PrivateKey> toPrivateKey(SecpScalar& k) {
  auto key = eth::PrivateKey::fromBytes(k);
  OPENSSL_cleanse(k.data(), k.size());
  if (!key) return std::unexpected(errors::Str(key.error().message));
  return *key;
}
}  // namespace

errors::Result<eth::PrivateKey> MakeIssuerKey(const eth::PrivateKey& kmsKey, eth::BytesView issuer) {
  auto k = makeIssuerKeyBig(kmsKey, issuer);
  if (!k) return std::unexpected(k.error());
  return toPrivateKey(*k);
}

// Works in two steps: kmsKey and the issuer give the issuer's scalar, then that scalar and the
// user identity give the user's key.
errors::Result<eth::PrivateKey> MakeExternalUserKey(const eth::PrivateKey& kmsKey, eth::BytesView issuer,
                                                   eth::BytesView userIdentity) {
  if (userIdentity.empty()) return std::unexpected(errors::Str("no user identity provided"));
  auto issuerKey = makeIssuerKeyBig(kmsKey, issuer);
  if (!issuerKey) return std::unexpected(issuerKey.error());
  auto userKey = DeriveSecp256k1IdentityKey(
      userIdentity, [&issuerKey](eth::BytesView p) { return ScalarSecpECDH(p, *issuerKey); });
  // The callback above holds issuerKey by reference, so the wipe has to wait until the derivation
  // has returned.
  OPENSSL_cleanse(issuerKey->data(), issuerKey->size());
  if (!userKey) return std::unexpected(userKey.error());
  return toPrivateKey(*userKey);
}

errors::Result<std::array<uint8_t, 32>> DeriveSecp256k1SymmetricKey(std::string_view identity, const ECDHFunc& ecdh) {
  static constexpr uint8_t kCounter[4] = {0, 0, 0, 1};
  const eth::PublicKey p = ComputeSecp256k1PKFromID(eth::asBytes(identity));
  auto s = ecdh(p);
  if (!s) return std::unexpected(s.error());
  // Parsing and serialising again brings the answer to 65 bytes, so compressed and uncompressed
  // answers for one point give the same key, unlike in DeriveSecp256k1IdentityKey.
  secp256k1_pubkey pk;
  const bool parsed = !s->empty() && secp256k1_ec_pubkey_parse(ctx(), &pk, s->data(), s->size());
  OPENSSL_cleanse(s->data(), s->size());
  if (!parsed) return std::unexpected(errors::Str(kInvalidPoint));
  uint8_t full[65];
  size_t len = sizeof full;
  secp256k1_ec_pubkey_serialize(ctx(), full, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  auto key = sha256Parts({eth::BytesView(full, sizeof full), eth::BytesView(kCounter, 4)});
  OPENSSL_cleanse(full, sizeof full);
  return key;
}

}  // namespace vyn::crypto
