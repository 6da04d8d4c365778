/*
 * Wraps libsecp256k1 for key handling, signing, recovery and key agreement. The library calls
 * share one context from ctx(), and public keys pass through parsePub on the way in and serialize
 * on the way out, so results have the uncompressed form. A PrivateKey can only be built by
 * fromBytes, fromHex or generate, or copied from another, which is why later code relies on its
 * scalar being in range. Addresses derive from the uncompressed key, whether it was computed or
 * recovered from a signature.
 */
#include "eth/crypto/secp256k1.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <exception>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth {
namespace {

// The group order n and n/2, big-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
// n is odd, so this is (n-1)/2. For a valid S above it, n-S lies at or below it, which is how one
// of each pair counts as canonical.
constexpr std::array<uint8_t, 32> kHalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

// One context for the whole process, created and randomised once; libsecp256k1 allows concurrent use of a
// context through const pointers.
const secp256k1_context* ctx() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  // Randomising blinds the arithmetic on secret scalars and does not alter results.
  static const secp256k1_context* c = [] {
    secp256k1_context* x = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1 && !secp256k1_context_randomize(x, seed)) std::terminate();
    OPENSSL_cleanse(seed, sizeof seed);
    return x;
  }();
  return c;
}

// Big-endian 32-byte compare of a value of up to 32 bytes against a 32-byte constant.
int cmp32(BytesView v, const std::array<uint8_t, 32>& k) {
  // Extra leading bytes may only be zero; a non-zero one makes the value larger than any 32-byte
  // constant.
  if (v.size() > 32) {
    for (size_t i = 0; i < v.size() - 32; ++i)
      if (v[i]) return 1;
    v = v.subspan(v.size() - 32);
  }
  uint8_t buf[32] = {};
  // Shorter values are right-aligned: the single byte 01 becomes 31 zero bytes and 01.
  std::memcpy(buf + 32 - v.size(), v.data(), v.size());
  return std::memcmp(buf, k.data(), 32);
}

// An empty view counts as zero, so a missing R or S is refused like a zero one.
bool isZero(BytesView v) {
  for (auto b : v)
    if (b) return false;
  return true;
}

Result<secp256k1_pubkey> parsePub(BytesView b) {
  secp256k1_pubkey pk;
  if (b.empty() || !secp256k1_ec_pubkey_parse(ctx(), &pk, b.data(), b.size())) return fail("invalid public key");
  return pk;
}

PublicKey serialize(const secp256k1_pubkey& pk) {
  PublicKey out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

// Replaces the library's default ECDH hash, which would return SHA-256 of the compressed point.
// Returning 1 reports success.
int copyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

}  // namespace

bool isValidPrivateKey(BytesView b) { return b.size() == 32 && !isZero(b) && cmp32(b, kOrder) < 0; }

Result<PrivateKey> PrivateKey::fromBytes(BytesView b) {
  if (b.size() != 32) return fail("invalid length, need 256 bits");
  if (!isValidPrivateKey(b)) return fail("invalid private key");
  PrivateKey k;
  std::memcpy(k.d_.data(), b.data(), 32);
  return k;
}

Result<PrivateKey> PrivateKey::fromHex(std::string_view hex) {
  auto b = eth::fromHex(hex);
  if (!b) return fail(b.error());
  auto k = fromBytes(*b);
  // fromBytes has already copied the bytes into k, so the decoded buffer is wiped whether or not
  // the key was accepted.
  OPENSSL_cleanse(b->data(), b->size());
  return k;
}

PrivateKey PrivateKey::generate() {
  PrivateKey k;
  // Redrawing keeps the choice uniform over 1 to n-1, where reducing modulo n would not. A redraw
  // is needed about once in 2^128 draws.
  do {
    if (RAND_bytes(k.d_.data(), 32) != 1) std::terminate();  // no randomness: nothing safe to do
  } while (!isValidPrivateKey(k.view()));
  return k;
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(d_.data(), d_.size()); }

PublicKey PrivateKey::publicKey() const {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(ctx(), &pk, d_.data())) std::terminate();  // cannot fail for a valid key
  return serialize(pk);
}

Address PrivateKey::address() const { return PubkeyToAddress(publicKey()); }

Result<Signature> Sign(BytesView hash, const PrivateKey& key) {
  if (hash.size() != 32)
    return fail("hash is required to be exactly 32 bytes (" + std::to_string(hash.size()) + ")");
  secp256k1_ecdsa_recoverable_signature rs;
  // The null nonce function selects the library's default, RFC 6979, so the same hash and key give
  // the same signature. The library also returns S in its low form.
  if (!secp256k1_ecdsa_sign_recoverable(ctx(), &rs, hash.data(), key.bytes().data(), nullptr, nullptr))
    return fail("signing failed");
  Signature sig;
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx(), sig.data(), &recid, &rs);
  // The compact form fills bytes 0 to 63 with R and S, leaving the last byte for the recovery id.
  sig[64] = uint8_t(recid);
  return sig;
}

Result<PublicKey> Ecrecover(BytesView hash, BytesView sig) {
  if (sig.size() != kSignatureLength) return fail("invalid signature length");
  if (hash.size() != 32) return fail("invalid message length, need 32 bytes");
  // Checked here because the library treats an id outside 0 to 3 as an illegal argument, which by
  // default aborts the process. A high S is not refused; that is left to ValidateSignatureValues.
  if (sig[64] >= 4) return fail("invalid signature recovery id");
  secp256k1_ecdsa_recoverable_signature rs;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx(), &rs, sig.data(), sig[64]))
    return fail("recovery failed");
  secp256k1_pubkey pk;
  if (!secp256k1_ecdsa_recover(ctx(), &pk, &rs, hash.data())) return fail("recovery failed");
  return serialize(pk);
}

Result<Address> SigToAddress(BytesView hash, BytesView sig) {
  auto pub = Ecrecover(hash, sig);
  if (!pub) return std::unexpected(std::move(pub.error()));
  return PubkeyToAddress(*pub);
}

Address PubkeyToAddress(const PublicKey& pub) {
  // Skips the 0x04 format byte; the address is bytes 12 to 31 of the digest.
  Hash32 h = keccak256(BytesView(pub.data() + 1, 64));
  return BytesToAddress(BytesView(h.data() + 12, 20));
}

Result<PublicKey> UnmarshalPubkey(BytesView b) {
  // The library would also parse compressed keys and the hybrid forms starting with 6 or 7, so
  // length and first byte are tested first.
  if (b.size() != kPublicKeyLength || b[0] != 4) return fail("invalid public key");
  auto pk = parsePub(b);
  if (!pk) return std::unexpected(std::move(pk.error()));
  return serialize(*pk);
}

std::array<uint8_t, kCompressedPublicKeyLength> CompressPubkey(const PublicKey& pub) {
  std::array<uint8_t, kCompressedPublicKeyLength> out{};
  // The first byte holds the parity of Y: a Y ending in an even byte gives 2, an odd one 3. The
  // point itself is not checked.
  out[0] = uint8_t(2 | (pub[64] & 1));
  std::memcpy(out.data() + 1, pub.data() + 1, 32);
  return out;
}

Result<PublicKey> DecompressPubkey(BytesView b) {
  if (b.size() != kCompressedPublicKeyLength) return fail("invalid public key");
  auto pk = parsePub(b);
  if (!pk) return std::unexpected(std::move(pk.error()));
  return serialize(*pk);
}

Result<std::array<uint8_t, 32>> ECDH(const PrivateKey& key, BytesView pub) {
  if (pub.size() != kPublicKeyLength && pub.size() != kCompressedPublicKeyLength) return fail("invalid public key");
  auto pk = parsePub(pub);
  if (!pk) return std::unexpected(std::move(pk.error()));
  std::array<uint8_t, 32> x;
  if (!secp256k1_ecdh(ctx(), x.data(), &*pk, key.bytes().data(), copyX, nullptr)) return fail("invalid public key");
  return x;
}

bool ValidateSignatureValues(uint8_t v, BytesView r, BytesView s, bool homestead) {
  // Must precede cmp32, which would find zero to be below n and let it pass.
  if (isZero(r) || isZero(s)) return false;
  if (homestead && cmp32(s, kHalfOrder) > 0) return false;
  return cmp32(r, kOrder) < 0 && cmp32(s, kOrder) < 0 && (v == 0 || v == 1);
}

}  // namespace eth
