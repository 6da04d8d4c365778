/*
 * Checks the item format from both sides: what KmsEncrypt writes is read back by KmsDecrypt and
 * the record readers, stored vectors pin the exact bytes, and damaged items pin the error texts.
 * The Kms fixture plays the key authority, holding the private key and handing out its public key
 * and a callback that counts its calls. That count separates refusals made before the
 * Diffie-Hellman step from those made after it.
 */
#include "src/format/kms_item.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "eth/common/hex.hpp"
#include "eth/crypto/bn256_vectors.hpp"
#include "src/crypto/secp_keys.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format {
namespace {

namespace enc = util::encoding;

std::string msg(const errors::Err& e) { return errors::message(e); }

eth::Bytes hexBytes(const std::string& s) { return *eth::fromHex(s); }

// The KMS's Diffie-Hellman product, counting its calls.
struct Kms {
  eth::PrivateKey key = eth::PrivateKey::generate();
  // Shared between the fixture and its callbacks: with a plain counter captured by value, the
  // fixture would keep reading 0.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  crypto::ECDHFunc ecdh() const {
    // Captures copies of the key and of the counter's pointer, not the fixture itself, so the
    // callback stays usable after its Kms is gone.
    return [k = key, c = calls](eth::BytesView p) {
      ++*c;
      return crypto::EcdsaECDH(p, k);
    };
  }
  eth::Bytes pub() const {
    auto p = key.publicKey();
    return eth::Bytes(p.begin(), p.end());
  }
};

std::string itemOf(eth::BytesView raw) { return enc::Base64Encode(raw); }

}  // namespace

TEST(KmsItem, WriterToReader) {
  Kms kms;
  const auto compressed = eth::CompressPubkey(kms.key.publicKey());
  // The lengths sit around the 16-byte block: below one block, exactly one, one byte short of two,
  // and many blocks with a rest.
  for (size_t len : {1, 16, 31, 500}) {
    const eth::Bytes plain(len, 'q');
    for (const eth::Bytes& pub : {kms.pub(), eth::Bytes(compressed.begin(), compressed.end())}) {
      auto item = KmsEncrypt(plain, pub);
      ASSERT_TRUE(item) << msg(item.error());
      auto raw = enc::Base64Decode(*item);
      ASSERT_TRUE(raw);
      // Padding adds 1 to 16 bytes, so a whole block grows by another one: 1 byte gives 81 + 16 =
      // 97, 16 and 31 bytes both give 81 + 32 = 113, and 500 bytes give 81 + 512 = 593.
      EXPECT_EQ(raw->size(), 81 + (len / 16 + 1) * 16);
      // V starts with the uncompressed marker whichever form the recipient's key was passed in.
      EXPECT_EQ((*raw)[0], 0x04);
      auto back = KmsDecrypt(*item, kms.ecdh());
      ASSERT_TRUE(back) << msg(back.error());
      EXPECT_EQ(*back, plain);
    }
  }
  // Two items of the same text differ (a fresh ephemeral key each).
  EXPECT_NE(*KmsEncrypt(eth::asBytes("x"), kms.pub()), *KmsEncrypt(eth::asBytes("x"), kms.pub()));
  // Line breaks in the text are ignored.
  std::string item = *KmsEncrypt(eth::asBytes("wrapped"), kms.pub());
  // The later position goes first, so that both positions count from the unbroken text. One break
  // is CR LF, the other a bare LF.
  item.insert(40, "\r\n");
  item.insert(10, "\n");
  EXPECT_EQ(eth::asString(*KmsDecrypt(item, kms.ecdh())), "wrapped");
  // Another KMS cannot read it.
  EXPECT_FALSE(KmsDecrypt(item, Kms{}.ecdh()));

  client::concrypt::PrimaryKey record;
  record.ClearBlockSize = 2000000;
  record.SymmKey = keys::NewKID(keys::SymmetricKey, eth::Bytes(32, 5));
  record.SecretKey = keys::NewKID(keys::PrimSecretKey, eth::Bytes(48, 6));
  record.PublicKey = keys::NewKID(keys::PrimPublicKey, eth::Bytes(193, 7));
  record.SpaceId = id::NewID(id::QSpace, eth::Bytes(20, 1));
  record.Qid = id::NewID(id::Q, eth::Bytes(20, 2));
  auto conkItem = KmsEncrypt(eth::asBytes(*record.MarshalJSON()), kms.pub());
  ASSERT_TRUE(conkItem);
  auto conk = DecryptKMSConk(*conkItem, kms.ecdh());
  ASSERT_TRUE(conk) << msg(conk.error());
  EXPECT_EQ(*conk, record);
  // The item itself decrypts; it is the cut-off JSON inside that the record reader must refuse.
  auto notJson = DecryptKMSConk(*KmsEncrypt(eth::asBytes("{\"symm_key\":"), kms.pub()), kms.ecdh());
  EXPECT_FALSE(notJson);
}

TEST(KmsItem, ItemsOfAnIndependentImplementation) {
  // Set by a "kmskey" line and dereferenced by the lines after it, so the vector file must name a
  // key before its first item.
  std::optional<eth::PrivateKey> key;
  int items = 0;
  for (const auto& c : eth::testing::readCurveVectors("kms.txt")) {
    const auto& f = c.fields;
    SCOPED_TRACE("kms.txt line " + std::to_string(c.line));
    // Captures by reference, so it uses the key most recently read from the file.
    auto ecdh = [&](eth::BytesView p) { return crypto::EcdsaECDH(p, *key); };
    if (f[0] == "kmskey") {
      key = *eth::PrivateKey::fromHex(f[1]);
    } else if (f[0] == "item") {
      // Fields of an "item" line: f[1] the ephemeral private key in hex, f[2] the plain bytes in
      // hex, f[3] the item text.
      ++items;
      // The writer, given the same ephemeral key, writes the same item.
      auto ct = crypto::ECIESEncrypt(crypto::kHashSHA256, {}, {}, *eth::PrivateKey::fromHex(f[1]), key->publicKey(),
                                     hexBytes(f[2]));
      ASSERT_TRUE(ct);
      eth::Bytes written = ct->V;
      written.insert(written.end(), ct->T.begin(), ct->T.end());
      written.insert(written.end(), ct->C.begin(), ct->C.end());
      // Byte equality is possible only because the ephemeral key is given; KmsEncrypt makes a new
      // one on each call, which is why the test joins V, T and C by hand.
      EXPECT_EQ(itemOf(written), f[3]);
      auto plain = KmsDecrypt(f[3], ecdh);
      ASSERT_TRUE(plain) << msg(plain.error());
      EXPECT_EQ(eth::toHex(*plain), f[2]);
      // Items whose plain text is a verifier configuration are read a second time, in the quoted
      // form.
      if (eth::asString(*plain).starts_with("{\"issuer\"")) {
        auto cfg = DecryptJWTVerifierConfig("\"" + f[3] + "\"", ecdh);
        ASSERT_TRUE(cfg) << msg(cfg.error());
        EXPECT_EQ(cfg->Issuer, "https://accounts.example.com/");
        ASSERT_TRUE(cfg->Claims);
        EXPECT_EQ(cfg->Claims->size(), 2u);
        EXPECT_TRUE(cfg->Claims->contains("groups"));
      }
    } else if (f[0] == "conk") {
      ++items;
      auto conk = DecryptKMSConk(f[2], ecdh);
      ASSERT_TRUE(conk) << msg(conk.error());
      // The expected record comes as an identifier text whose key bytes are the record's JSON;
      // f[2] holds the item and f[5] the text of its symmetric key.
      auto kid = keys::KFromString(f[1]);
      ASSERT_TRUE(kid);
      client::concrypt::PrimaryKey want;
      ASSERT_EQ(want.UnmarshalJSON(eth::asString(kid->Bytes())), nullptr);
      EXPECT_EQ(*conk, want);
      EXPECT_EQ(conk->ClearBlockSize, client::concrypt::DefaultClearBlockSize);
      EXPECT_EQ(conk->SymmKey.String(), f[5]);
    }
  }
  // Without a lower bound, an empty or shortened vector file would pass with nothing checked.
  EXPECT_GE(items, 7);
}

TEST(KmsItem, ErrorTexts) {
  Kms kms;
  // The 16-byte plain text pads to two blocks, so raw is 81 + 32 = 113 bytes and dropping the last
  // one leaves a ciphertext of 31.
  auto raw = *enc::Base64Decode(*KmsEncrypt(eth::asBytes("sixteen bytes!!!"), kms.pub()));
  const eth::Bytes header(raw.begin(), raw.begin() + 81);
  struct Case {
    const char* name;
    std::string item;
    std::string want;
    bool callsKms;
  };
  // Byte 0 lies in V, byte 70 in T (65 to 80) and the last byte in C, so each changed item damages
  // one part. The callback counts before it computes, so a product that fails, as for a bad V,
  // still counts as a call.
  const Case cases[] = {
      {"80 bytes", itemOf(eth::BytesView(raw).subspan(0, 80)), "invalid KMS item: 80 bytes, at least 81 needed", false},
      {"empty", "", "invalid KMS item: 0 bytes, at least 81 needed", false},
      {"81 bytes: no ciphertext", itemOf(header), "ECIES decryption failure", true},
      {"not whole blocks", itemOf(eth::BytesView(raw).subspan(0, raw.size() - 1)), "ECIES decryption failure", true},
      {"not Base64", "AAAA*AAA", "illegal base64 data at input byte 4", false},
      {"V not uncompressed", [&] { auto b = raw; b[0] = 0x02; return itemOf(b); }(), "invalid secp256k1 public key", true},
      {"tag changed", [&] { auto b = raw; b[70] ^= 1; return itemOf(b); }(), "ECIES decryption failure - tag mismatch",
       true},
      {"ciphertext changed", [&] { auto b = raw; b.back() ^= 1; return itemOf(b); }(),
       "ECIES decryption failure - tag mismatch", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = *kms.calls;
    auto r = KmsDecrypt(c.item, kms.ecdh());
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), c.want);
    // The counter runs on through all cases, so the difference is compared and not the total.
    EXPECT_EQ(*kms.calls - before, c.callsKms ? 1 : 0);
  }
}

TEST(KmsItem, JWTVerifierConfig) {
  Kms kms;
  auto item = [&](std::string_view json) { return *KmsEncrypt(eth::asBytes(json), kms.pub()); };
  auto good = DecryptJWTVerifierConfig(item(R"({"issuer":"https://id.example/","claims":{"aud":"x","n":[1,2]}})"),
                                       kms.ecdh());
  ASSERT_TRUE(good) << msg(good.error());
  EXPECT_EQ(good->Issuer, "https://id.example/");
  EXPECT_EQ(good->Claims->size(), 2u);
  // An empty issuer and an empty claims object are both valid; what counts is that the fields are
  // there with the right types.
  auto emptyClaims = DecryptJWTVerifierConfig(item(R"({"issuer":"","claims":{}})"), kms.ecdh());
  ASSERT_TRUE(emptyClaims);
  EXPECT_TRUE(emptyClaims->Claims && emptyClaims->Claims->empty());

  const std::string issuerMsg = "invalid jwt verifier config: 'issuer' field is required";
  const std::string claimsMsg = "invalid jwt verifier config: 'claims' map is required";
  // A field of the wrong type gives the same text as a missing one. Where both fields could be at
  // fault the issuer is reported, since it is checked first.
  const std::pair<std::string, std::string> cases[] = {
      {item(R"({"issuer":7,"claims":{}})"), issuerMsg},
      {item(R"({"claims":{}})"), issuerMsg},
      {item(R"({"issuer":"i","claims":["a"]})"), claimsMsg},
      {item(R"({"issuer":"i"})"), claimsMsg},
      {"\"", "illegal base64 data at input byte 0"},  // one quote alone is kept and is no Base64
  };
  for (const auto& [text, want] : cases) {
    auto r = DecryptJWTVerifierConfig(text, kms.ecdh());
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), want);
  }
  // Both items decrypt; the refusal comes from the JSON step, once for a list in place of an
  // object and once for text that does not parse.
  EXPECT_FALSE(DecryptJWTVerifierConfig(item("[1]"), kms.ecdh()));
  EXPECT_FALSE(DecryptJWTVerifierConfig(item("not json"), kms.ecdh()));
}

}  // namespace vyn::format
