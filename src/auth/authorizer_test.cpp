/*
 * Tests the authority against a freshly generated key, a fixed vector file and hand-altered
 * signatures. The fixture wires a keyed provider and a shared configuration into the authority, so
 * results can be compared with what the key itself gives. Token tests follow the whole path:
 * authorize, encode, decode, then verify against the key's address. The signature and settings
 * tests at the end need no fixture.
 */
#include "src/auth/authorizer.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/crypto/bn256_vectors.hpp"
#include "eth/common/keccak.hpp"
#include "src/crypto/secp_keys.hpp"

namespace vyn::auth {
namespace {

namespace at = format::authtoken;
namespace id = format::id;

std::string msg(const errors::Err& e) { return errors::message(e); }

// Rebuilt for each test, with a new random key, so a change one test makes to the settings does
// not reach another.
class Authority : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg->InitDefaults();
    // Differs from the default of 86400, so a token that ignored the given settings would show in
    // its expiry.
    cfg->TokenExpiration = 60;
    provider = NewKeyedSecpTrustProvider(key);
    // The authority shares this configuration object instead of copying it, which lets a test
    // change the lifetime later through cfg.
    authz = NewSecpAuthorizer(provider, cfg);
  }

  eth::PrivateKey key = eth::PrivateKey::generate();
  std::shared_ptr<AuthConfig> cfg = std::make_shared<AuthConfig>();
  std::shared_ptr<keyedSecpTrustProvider> provider;
  std::shared_ptr<SecpAuthorizer> authz;
  const id::ID sid = id::NewID(id::QSpace, eth::Bytes(20, 1));
  const id::ID lid = id::NewID(id::QLib, eth::Bytes(20, 2));
  const id::ID qid = id::NewID(id::Q, eth::Bytes(20, 3));
};

// Builds a context map in place; where a key is repeated, the first entry is kept.
errors::MapPtr mapOf(std::initializer_list<std::pair<const std::string, errors::Value>> kv) {
  return std::make_shared<errors::Map>(kv.begin(), kv.end());
}

}  // namespace

TEST_F(Authority, StateChannelTokens) {
  const std::string user = "0x00000000000000000000000000000000000000aa";
  auto tok = authz->AuthorizeDirect(sid, lid, qid, user, at::Grants.Read, 1000, mapOf({{"k", "v"}}));
  ASSERT_TRUE(tok) << msg(tok.error());
  at::Token& t = **tok;
  EXPECT_EQ(t.Type, at::Types.StateChannel());
  EXPECT_EQ(t.Format, at::Formats.Json());
  EXPECT_EQ(t.SigType, at::SigTypes.ES256K());
  EXPECT_EQ(t.Subject, user);  // the text as given, even when it is an address
  EXPECT_EQ(t.Grant, "read");
  EXPECT_EQ(t.IssuedAt.UnixMilli(), 1000);
  // Issued at 1000 ms plus 60 seconds of lifetime.
  EXPECT_EQ(t.Expires.UnixMilli(), 61000);
  EXPECT_EQ(t.EthAddr, key.address());
  ASSERT_TRUE(t.Ctx);
  EXPECT_EQ(t.Ctx->size(), 1u);

  // The text carries its kind and reads back with a valid KMS signature.
  auto text = t.Encode();
  ASSERT_TRUE(text) << msg(text.error());
  EXPECT_EQ(text->substr(0, 6), "ascsj_");
  auto back = at::FromString(*text);
  ASSERT_TRUE(back) << msg(back.error());
  // A null error means that the signature verifies and comes from this address.
  EXPECT_EQ((*back)->VerifySignatureFrom(key.address()), nullptr);
  EXPECT_EQ((*back)->Subject, user);
  EXPECT_EQ((*back)->QID, qid);

  // No context for an empty or absent map; the expiry follows the shared settings.
  cfg->TokenExpiration = 86400;
  // Also shows that a settings change made after construction applies to the next token.
  auto bare = authz->AuthorizeDirect(sid, lid, qid, "u", at::Grants.ReadCrypt, 5, std::make_shared<errors::Map>());
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->Ctx, nullptr);
  // The LL suffix makes the product 64-bit; here it is 86400000 ms, plus the 5 ms of the issue
  // time.
  EXPECT_EQ((*bare)->Expires.UnixMilli(), 5 + 86400 * 1000LL);
  EXPECT_TRUE(authz->AuthorizeDirect(sid, lid, qid, "u", "read", 5, nullptr));
}

TEST_F(Authority, PlainTokens) {
  auto a = authz->AuthorizePlainToken(sid, lid, qid, "alice", 1, nullptr);
  auto b = authz->AuthorizePlainToken(sid, lid, qid, "bob", 999999, std::make_shared<errors::Map>());
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Type, at::Types.Plain());
  EXPECT_EQ((*a)->Subject, "");
  EXPECT_TRUE((*a)->IssuedAt.IsZero());
  EXPECT_EQ((*a)->EthAddr, key.address());
  auto text = (*a)->Encode();
  ASSERT_TRUE(text) << msg(text.error());
  EXPECT_EQ(text->substr(0, 6), "aplsj_");
  // Equal texts also need signing to be deterministic: the same key and claims must give the same
  // signature.
  EXPECT_EQ(*text, *(*b)->Encode());  // user and time are not used
  auto back = at::FromString(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->VerifySignatureFrom(key.address()), nullptr);

  // A context is carried into the claims (the token rules then refuse to encode it).
  auto withCtx = authz->AuthorizePlainToken(sid, lid, qid, "alice", 1, mapOf({{"x", 1}}));
  ASSERT_TRUE(withCtx);
  ASSERT_TRUE((*withCtx)->Ctx);
  EXPECT_EQ((*withCtx)->Ctx->size(), 1u);
}

TEST_F(Authority, ProviderOperations) {
  EXPECT_TRUE(authz->ValidateTrustAddress(key.address()));
  EXPECT_FALSE(authz->ValidateTrustAddress(eth::Address()));
  EXPECT_EQ(authz->GetPublicKey(), key.publicKey());
  // Equal addresses show that Secret returns a reference to the one stored key and not a fresh
  // copy.
  EXPECT_EQ(&provider->Secret(), &provider->Secret());
  EXPECT_EQ(provider->Secret(), key);

  const auto digest = eth::keccak256(std::string_view("message"));
  auto sig = authz->Sign(digest);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 65u);
  // The provider gives V as 0 or 1, not in the 27 or 28 form.
  EXPECT_LE((*sig)[64], 1);
  EXPECT_EQ(*eth::SigToAddress(digest, *sig), key.address());
  // Drops one byte, leaving 31, the length that the error text reports.
  auto shortDigest = authz->Sign(eth::BytesView(digest).subspan(1));
  ASSERT_FALSE(shortDigest);
  EXPECT_EQ(msg(shortDigest.error()), "hash is required to be exactly 32 bytes (31)");

  const auto other = eth::PrivateKey::generate().publicKey();
  auto product = authz->ECDH(other);
  ASSERT_TRUE(product);
  // The expected point is computed directly from the same two keys, so this checks that the
  // authority passes the call through unchanged.
  EXPECT_EQ(*product, *crypto::EcdsaECDH(other, key));

  // Outside users: the public key, the signature and the key agree; an empty identity is refused, an empty
  // issuer is not.
  const auto iss = eth::asBytes("https://id.example/");
  auto userKey = authz->ExtractExternalUserKey(iss, eth::asBytes("sub-1"));
  auto userPub = authz->ExternalUserPublicKey(iss, eth::asBytes("sub-1"));
  auto userSig = authz->ExternalUserSign(iss, eth::asBytes("sub-1"), digest);
  ASSERT_TRUE(userKey && userPub && userSig);
  EXPECT_EQ(userKey->publicKey(), *userPub);
  // Recovering the address from the signature ties it to the extracted key without comparing
  // signature bytes.
  EXPECT_EQ(*eth::SigToAddress(digest, *userSig), userKey->address());
  auto empty = authz->ExternalUserPublicKey(iss, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(msg(empty.error()), "no user identity provided");
  auto issuer = authz->GetIssuerAddress({});
  ASSERT_TRUE(issuer);
  // An empty issuer still derives a key, and the address must be that of this key.
  EXPECT_EQ(*issuer, crypto::MakeIssuerKey(key, {})->address());
}

TEST_F(Authority, ExternalUsersOfTheVectors) {
  // Addresses computed by an independent implementation for a fixed KMS key.
  std::shared_ptr<SecpAuthorizer> fixed;
  int n = 0;
  for (const auto& c : eth::testing::readCurveVectors("kms.txt")) {
    const auto& f = c.fields;
    // The key record must come before the user records that rely on it, since fixed is null until
    // then. The null configuration selects the defaults, which play no part in deriving users.
    if (f[0] == "kmskey") fixed = NewSecpAuthorizer(NewKeyedSecpTrustProvider(*eth::PrivateKey::fromHex(f[1])), nullptr);
    if (f[0] != "extuser") continue;
    ++n;
    auto pub = fixed->ExternalUserPublicKey(*eth::fromHex(f[1]), *eth::fromHex(f[2]));
    ASSERT_TRUE(pub);
    EXPECT_EQ(eth::toHex(eth::PubkeyToAddress(*pub)), f[4]);
  }
  // Guards against a vector file with too few user records, which would otherwise let the loop
  // pass without checking anything.
  EXPECT_GE(n, 3);
}

TEST(SigToAddress, Codes) {
  const auto k = eth::PrivateKey::generate();
  const auto digest = eth::keccak256(std::string_view("payload"));
  const auto raw = *eth::Sign(digest, k);
  // Makes variants of one valid signature: the code chooses the adjustment, vOffset shifts V from
  // its raw 0 or 1, and len can cut the bytes short. V is shifted before the cut, while byte 64
  // still exists; a length of 64 then removes it.
  auto sigOf = [&](uint8_t code, int vOffset, size_t len = 65) {
    eth::Bytes b(raw.begin(), raw.end());
    b[64] = static_cast<uint8_t>(b[64] + vOffset);
    b.resize(len);
    return format::sign::NewSig(code, b);
  };
  // For codes 1 and 2 a V of 27 or 28 is lowered, and a V already at 0 or 1 is accepted as well.
  EXPECT_EQ(*SigToAddress(sigOf(1, 27), digest), k.address());
  EXPECT_EQ(*SigToAddress(sigOf(1, 0), digest), k.address());
  EXPECT_EQ(*SigToAddress(sigOf(2, 27), digest), k.address());
  EXPECT_EQ(*SigToAddress(sigOf(3, 0), digest), k.address());  // recovered as it stands
  EXPECT_FALSE(SigToAddress(sigOf(3, 27), digest));           // V of 27 or 28 is kept, and refused
  EXPECT_FALSE(SigToAddress(sigOf(1, 27, 64), digest));
  // A signature with no content at all and one with a code but no bytes both have to fail as
  // errors.
  EXPECT_FALSE(SigToAddress(format::sign::Sig(), digest));
  EXPECT_FALSE(SigToAddress(format::sign::NewSig(1, {}), digest));
  // Recovery over another digest still yields an address, just a different one, so callers must
  // compare the address and not rely on success alone.
  EXPECT_NE(*SigToAddress(sigOf(1, 0), eth::keccak256(std::string_view("other"))), k.address());
}

TEST(AuthConfig, ConstructionDefaults) {
  AuthConfig c;
  EXPECT_EQ(&c.InitDefaults(), &c);
  EXPECT_EQ(c.TokenRequestAllot, 60);
  EXPECT_EQ(c.TokenExpiration, 86400);
  auto a = NewSecpAuthorizer(NewKeyedSecpTrustProvider(eth::PrivateKey::generate()), nullptr);
  // Config is declared on the concrete class only, hence the cast. A null configuration must equal
  // one filled by InitDefaults.
  EXPECT_EQ(dynamic_cast<authorizer&>(*a).Config(), c);
}

}  // namespace vyn::auth
