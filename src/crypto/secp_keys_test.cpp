/*
 * Checks that identities, issuers and users turn into the expected secp256k1 keys, and that the
 * ECIES writer and reader agree on them. Fixed vectors pin exact results, while the other tests
 * use random keys and compare properties such as equality, case sensitivity and error texts. The
 * private KMS key reaches the derivations and the reader through a Diffie-Hellman callback built
 * by ecdhWith, so the tests can swap in callbacks that fail or answer with odd bytes. The ECIES
 * tests share a fixture whose ephemeral key stays fixed within a test, which lets the test
 * recompute a tag by itself.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <string>

#include "eth/common/hex.hpp"
#include "eth/crypto/bn256_vectors.hpp"
#include "src/crypto/ecies.hpp"
#include "src/crypto/secp_keys.hpp"

namespace vyn::crypto {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT can only leave a function that returns void. Bad
// hex is recorded as a failure and the test goes on with empty bytes.
eth::Bytes hexBytes(const std::string& s) {
  auto b = eth::fromHex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : eth::Bytes{};
}

// The hex must be a key that fromHex accepts, because the result is dereferenced unchecked.
eth::PrivateKey keyOf(const std::string& hex) { return *eth::PrivateKey::fromHex(hex); }

std::string msg(const errors::Err& e) { return errors::message(e); }

// The lambda holds its own copy of the key, so the callback stays usable after the argument is
// gone.
ECDHFunc ecdhWith(const eth::PrivateKey& k) {
  return [k](eth::BytesView p) { return EcdsaECDH(p, k); };
}

// The cases of tests/vectors/kms.txt, written by an independent implementation (tests/vectors/kms.mjs).
std::vector<eth::testing::VectorLine> kmsVectors() {
  auto v = eth::testing::readCurveVectors("kms.txt");
  // An empty vector list would make the loop over the cases pass without checking anything, so it
  // is reported here by its cause.
  EXPECT_FALSE(v.empty()) << "tests/vectors/kms.txt missing";
  return v;
}

}  // namespace

TEST(SecpKeys, VectorsOfAnIndependentImplementation) {
  // Filled by a kmskey line and used by the issuer, extuser, symkey and item lines, so a kmskey
  // line has to come before them in the vector file. A later kmskey line replaces the key for the
  // lines after it.
  std::optional<eth::PrivateKey> kms;
  std::map<std::string, int> seen;
  for (const auto& c : kmsVectors()) {
    const auto& f = c.fields;
    // Adds the line of the vector file to each failure message in this pass, since the same
    // assertions run for many cases.
    SCOPED_TRACE("kms.txt line " + std::to_string(c.line));
    ++seen[f[0]];
    if (f[0] == "kmskey") {
      kms = keyOf(f[1]);
    } else if (f[0] == "h2p") {
      EXPECT_EQ(eth::toHex(ComputeSecp256k1PKFromID(hexBytes(f[1]))), f[2]);
    } else if (f[0] == "issuer") {
      auto k = MakeIssuerKey(*kms, hexBytes(f[1]));
      ASSERT_TRUE(k) << msg(k.error());
      EXPECT_EQ(eth::toHex(k->bytes()), f[2]);
    } else if (f[0] == "extuser") {
      auto k = MakeExternalUserKey(*kms, hexBytes(f[1]), hexBytes(f[2]));
      ASSERT_TRUE(k) << msg(k.error());
      EXPECT_EQ(eth::toHex(k->bytes()), f[3]);
      // The address is compared as well as the key, which also covers the step from private key to
      // public key to address.
      EXPECT_EQ(eth::toHex(k->address()), f[4]);
    } else if (f[0] == "symkey") {
      // The identity is stored as hex and handed over as text; the temporary bytes live until the
      // end of the statement, after the derivation has returned.
      auto k = DeriveSecp256k1SymmetricKey(eth::asString(hexBytes(f[1])), ecdhWith(*kms));
      ASSERT_TRUE(k) << msg(k.error());
      EXPECT_EQ(eth::toHex(*k), f[2]);
    } else if (f[0] == "item") {
      // The writer with the same ephemeral key gives the same bytes; the reader gives the plain text back.
      const eth::Bytes plain = hexBytes(f[2]);
      auto ct = ECIESEncrypt(kHashSHA256, {}, {}, keyOf(f[1]), kms->publicKey(), plain);
      ASSERT_TRUE(ct) << msg(ct.error());
      // The reader gets V, C and T separately and only the KMS side's callback, while the writer
      // used the public key and the ephemeral private key.
      auto back = ECIESDecrypt(kHashSHA256, {}, {}, ct->V, ct->C, ct->T, ecdhWith(*kms));
      ASSERT_TRUE(back) << msg(back.error());
      EXPECT_EQ(*back, plain);
    }
  }
  // Minimum counts keep a shortened vector file from passing unnoticed. A kind that never occurred
  // counts as 0, since the map creates a missing entry with that value.
  EXPECT_GE(seen["h2p"], 5);
  EXPECT_GE(seen["extuser"], 3);
  EXPECT_GE(seen["item"], 5);
}

TEST(SecpKeys, DerivationsAreDeterministicAndCaseSensitive) {
  // A new random key in each run: the checks below compare derivations with each other and need no
  // fixed result.
  const auto kms = eth::PrivateKey::generate();
  const auto iss = eth::asBytes("https://issuer.example/");
  auto a = MakeExternalUserKey(kms, iss, eth::asBytes("bob"));
  auto b = MakeExternalUserKey(kms, iss, eth::asBytes("bob"));
  auto c = MakeExternalUserKey(kms, iss, eth::asBytes("Bob"));
  // All three results are dereferenced below, so a failed derivation has to end the test here.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // The difference already shows at the first step, the point made from the identity, before the
  // KMS key comes in.
  EXPECT_NE(ComputeSecp256k1PKFromID(eth::asBytes("bob")), ComputeSecp256k1PKFromID(eth::asBytes("Bob")));

  auto empty = MakeExternalUserKey(kms, iss, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(msg(empty.error()), "no user identity provided");
  EXPECT_TRUE(MakeIssuerKey(kms, {}));  // the empty issuer hashes to a point like any other

  // The symmetric key goes through the callback; a callback error comes back unchanged, and so does a
  // product that is not a point.
  auto failing = DeriveSecp256k1SymmetricKey("x", [](eth::BytesView) -> errors::Result<eth::Bytes> {
    return std::unexpected(errors::Str("kms unavailable"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(msg(failing.error()), "kms unavailable");
  auto junk = DeriveSecp256k1SymmetricKey("x", [](eth::BytesView) {
    // 65 bytes of value 7 have the length of an uncompressed point but start with 0x07 instead of
    // 0x04, so a length check alone would let them through.
    return errors::Result<eth::Bytes>(eth::Bytes(65, 7));
  });
  ASSERT_FALSE(junk);
  EXPECT_EQ(msg(junk.error()), "invalid secp256k1 public key");
}

TEST(SecpKeys, DiffieHellmanProducts) {
  const auto k = eth::PrivateKey::generate();
  const auto other = eth::PrivateKey::generate();
  const auto pub = other.publicKey();
  auto full = EcdsaECDH(pub, k);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 65u);
  // The x coordinate is the chain library's shared secret; the compressed input gives the same product.
  auto x = eth::ECDH(k, pub);
  ASSERT_TRUE(x);
  // Byte 0 is the prefix 0x04, so x lies in bytes 1 to 32 and y in bytes 33 to 64.
  EXPECT_EQ(eth::Bytes(full->begin() + 1, full->begin() + 33), eth::Bytes(x->begin(), x->end()));
  const auto compressed = eth::CompressPubkey(pub);
  auto viaScalar = ScalarSecpECDH(compressed, k.bytes());
  ASSERT_TRUE(viaScalar);
  EXPECT_EQ(*viaScalar, *full);

  // Only the uncompressed form is accepted by the KMS's product.
  for (const eth::Bytes& bad : {eth::Bytes(compressed.begin(), compressed.end()), eth::Bytes(pub.begin(), pub.end() - 1),
                                eth::Bytes{}, [&] { eth::Bytes b(pub.begin(), pub.end()); b[0] = 0x05; return b; }(),
                                [&] { eth::Bytes b(pub.begin(), pub.end()); b[64] ^= 1; return b; }()}) {
    // The inputs in order: 33 compressed bytes, 64 bytes with the last one cut off, nothing, a
    // wrong prefix 0x05, and a y with its lowest bit flipped, which keeps the form but leaves the
    // curve.
    auto r = EcdsaECDH(bad, k);
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), "invalid secp256k1 public key");
  }
  // Zero times a point is the point at infinity, which has no x and y to encode.
  auto zero = ScalarSecpECDH(pub, SecpScalar{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(msg(zero.error()), "invalid secp256k1 scalar");
}

TEST(SecpKeys, MultiHash) {
  const auto id = eth::asBytes("identity");
  // Returns a 64-byte array with the digest in the first 32 bytes and zeros after it, so callers
  // must compare only those 32.
  auto sha256 = [](eth::BytesView b) {
    std::array<uint8_t, 64> out{};
    unsigned n = 0;
    EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
  };
  auto plain = sha256(id);
  EXPECT_EQ(eth::toHex(SECP256k1_mhashit(32, 0, id)), eth::toHex(eth::BytesView(plain.data(), 32)));
  // Counter 7 as four big-endian bytes, 00 00 00 07, followed by the letters of the identity. The
  // call above with counter 0 hashes the letters alone.
  const eth::Bytes withCounter = {0, 0, 0, 7, 'i', 'd', 'e', 'n', 't', 'i', 't', 'y'};
  auto counted = sha256(withCounter);
  EXPECT_EQ(eth::toHex(SECP256k1_mhashit(32, 7, id)), eth::toHex(eth::BytesView(counted.data(), 32)));
  std::array<uint8_t, 64> sha512{};
  unsigned n = 0;
  EVP_Digest(id.data(), id.size(), sha512.data(), &n, EVP_sha512(), nullptr);
  // SHA-512 gives 64 bytes, of which the function keeps the first 32.
  EXPECT_EQ(eth::toHex(SECP256k1_mhashit(64, 0, id)), eth::toHex(eth::BytesView(sha512.data(), 32)));
}

// Holds one KMS key and one ephemeral key for the length of a test; GoogleTest builds a new
// fixture, and so new keys, for each test. The helpers encrypt and decrypt with this pair, by
// default with SHA-256 and empty parameters.
class Ecies : public ::testing::Test {
 protected:
  eth::PrivateKey kms = eth::PrivateKey::generate();
  // Kept as a member because rightTag needs the same ephemeral key that encrypt used to reach the
  // same shared secret.
  eth::PrivateKey eph = eth::PrivateKey::generate();

  ECIESCiphertext encrypt(eth::BytesView plain, int hashSize = kHashSHA256, eth::BytesView p1 = {},
                          eth::BytesView p2 = {}) {
    auto ct = ECIESEncrypt(hashSize, p1, p2, eph, kms.publicKey(), plain);
    EXPECT_TRUE(ct);
    return ct ? *ct : ECIESCiphertext{};
  }
  errors::Result<eth::Bytes> decrypt(const ECIESCiphertext& ct, int hashSize = kHashSHA256, eth::BytesView p1 = {},
                                     eth::BytesView p2 = {}) {
    return ECIESDecrypt(hashSize, p1, p2, ct.V, ct.C, ct.T, ecdhWith(kms));
  }
  // A tag that is right for the ciphertext c under this ephemeral key: what only a writer can make.
  eth::Bytes rightTag(eth::BytesView v, eth::BytesView c) {
    // The writer's side of the product: KMS public key times ephemeral scalar. It equals the
    // reader's product, V times the KMS key, because both are the same multiple of the generator.
    auto z = ScalarSecpECDH(kms.publicKey(), eph.bytes());
    eth::Bytes in(v.begin(), v.end());
    // Only x enters the hash, after V and before the four bytes 00 00 00 01.
    in.insert(in.end(), z->begin() + 1, z->begin() + 33);
    in.insert(in.end(), {0, 0, 0, 1});
    uint8_t k[32];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), k, &n, EVP_sha256(), nullptr);
    eth::Bytes data(c.begin(), c.end());
    // The tag covers the ciphertext and eight zero bytes after it, so 16 bytes of ciphertext
    // become 24 bytes of input. This form fits the default empty parameters only.
    data.resize(data.size() + 8, 0);
    uint8_t mac[32];
    // The second 16 bytes of the 32-byte hash are the HMAC key, and of the 32-byte HMAC the first
    // 16 bytes are the tag.
    HMAC(EVP_sha256(), k + 16, 16, data.data(), data.size(), mac, &n);
    return eth::Bytes(mac, mac + 16);
  }
};

TEST_F(Ecies, RoundTripsWithEveryHashAndParameters) {
  for (int hashSize : {32, 48, 64}) {
    // The lengths lie around the 16-byte block border: 15 gives 16 bytes of ciphertext, 16 and 17
    // both give 32, and 1000 gives 1008.
    for (size_t len : {1, 15, 16, 17, 1000}) {
      const eth::Bytes plain(len, static_cast<uint8_t>(len));
      const eth::Bytes p1 = {1, 2, 3}, p2 = {4, 5};
      auto ct = encrypt(plain, hashSize, p1, p2);
      EXPECT_EQ(ct.C.size(), (len / 16 + 1) * 16);  // 1 to 16 padding bytes, always
      auto back = decrypt(ct, hashSize, p1, p2);
      ASSERT_TRUE(back) << msg(back.error());
      EXPECT_EQ(*back, plain);
      // Other parameters: another key or another tag.
      EXPECT_FALSE(decrypt(ct, hashSize, p1, {}));
      EXPECT_FALSE(decrypt(ct, hashSize, {}, p2));
    }
  }
  auto bad = ECIESDecrypt(20, {}, {}, encrypt(eth::asBytes("x")).V, {}, {}, ecdhWith(kms));
  ASSERT_FALSE(bad);
}

TEST_F(Ecies, FailuresGiveNoPaddingOracle) {
  const eth::Bytes block(16, 0);  // one whole block of zero bytes: its padding is invalid
  auto ct = encrypt(block);
  ASSERT_EQ(ct.C.size(), 32u);
  // Has to hold before the table is built: the bad padding case relies on rightTag to get past the
  // tag check.
  ASSERT_EQ(rightTag(ct.V, ct.C), ct.T);  // the test's own tag is the writer's

  struct Case {
    const char* name;
    ECIESCiphertext ct;
    const char* want;
  };
  // Changes a copy, so each case differs from the good ciphertext in one respect and ct itself
  // stays intact.
  auto with = [&](auto change) {
    ECIESCiphertext c = ct;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"flipped tag bit", with([](auto& c) { c.T[3] ^= 1; }), "ECIES decryption failure - tag mismatch"},
      {"flipped bit of the last block", with([](auto& c) { c.C[31] ^= 1; }), "ECIES decryption failure - tag mismatch"},
      {"flipped bit of the first block", with([](auto& c) { c.C[0] ^= 0x80; }), "ECIES decryption failure - tag mismatch"},
      // The first block alone under a right tag decrypts to zero bytes: a bad padding looks like a bad tag.
      {"bad padding under a right tag", with([&](auto& c) { c.C.resize(16); c.T = rightTag(c.V, c.C); }),
       "ECIES decryption failure - tag mismatch"},
      {"not whole blocks", with([](auto& c) { c.C.pop_back(); }), "ECIES decryption failure"},
      {"no ciphertext", with([](auto& c) { c.C.clear(); }), "ECIES decryption failure"},
      {"empty plain text", encrypt({}), "ECIES decryption failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt(c.ct);
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), c.want);
  }
  // The unchanged ciphertext still decrypts, so the failures above come from the changes and not
  // from the setup.
  EXPECT_TRUE(decrypt(ct));
}

TEST_F(Ecies, CallbackAnswers) {
  auto ct = encrypt(eth::asBytes("content key"));
  // A compressed product works like the uncompressed one: only x is used.
  auto compressedEcdh = [&](eth::BytesView p) -> errors::Result<eth::Bytes> {
    auto full = EcdsaECDH(p, kms);
    eth::PublicKey pk;
    std::copy(full->begin(), full->end(), pk.begin());
    auto c = eth::CompressPubkey(pk);
    return eth::Bytes(c.begin(), c.end());
  };
  auto r = ECIESDecrypt(kHashSHA256, {}, {}, ct.V, ct.C, ct.T, compressedEcdh);
  ASSERT_TRUE(r);
  EXPECT_EQ(eth::asString(*r), "content key");

  auto wrongSize = ECIESDecrypt(kHashSHA256, {}, {}, ct.V, ct.C, ct.T,
                                [](eth::BytesView) { return errors::Result<eth::Bytes>(eth::Bytes(64)); });
  ASSERT_FALSE(wrongSize);
  // The size in the text is that of the callback's answer: 64 bytes match neither the 65 of an
  // uncompressed point nor the 33 of a compressed one.
  EXPECT_EQ(msg(wrongSize.error()), "invalid data sizde returned from ecdh: 64");
  auto failing = ECIESDecrypt(kHashSHA256, {}, {}, ct.V, ct.C, ct.T, [](eth::BytesView) -> errors::Result<eth::Bytes> {
    return std::unexpected(errors::Str("no key"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(msg(failing.error()), "no key");
}

}  // namespace vyn::crypto
