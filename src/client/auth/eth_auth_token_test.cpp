/*
 * Checks the access token from both ends: what an anonymous and a signed token look like as bearer
 * text, and what the receiving side accepts or refuses. Fixed identifiers and small private keys
 * make the tokens repeatable. An errors::Err is false when there is no error, so EXPECT_FALSE
 * around Verify or SignWith expects success.
 */
#include "src/client/auth/eth_auth_token.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "eth/common/keccak.hpp"
#include "src/format/sign/sign.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::client::auth {
namespace {

namespace id = format::id;
namespace enc = util::encoding;

const id::ID kSpace = id::NewID(id::QSpace, eth::Bytes(20, 0x11));
const id::ID kLib = id::NewID(id::QLib, eth::Bytes(20, 0x22));

// Needs a real error, as the result of asError is used unchecked.
std::string reason(const errors::Err& e) { return errors::asError(e)->GetField("reason").first; }
// A failed decoding gives a marker text, so it shows up as a plain mismatch in the comparison.
std::string decoded(std::string_view b64) {
  auto b = enc::Base64Decode(b64);
  return b ? std::string(b->begin(), b->end()) : "<bad base64>";
}
// The private key is the number k as 32 big-endian bytes, so key(7) is the same key in each run. k
// must not be 0, which is no valid secp256k1 key.
eth::PrivateKey key(uint8_t k) {
  eth::Bytes b(32, 0);
  b[31] = k;
  return *eth::PrivateKey::fromBytes(b);
}

// Without an address ToBearer needs no signing and encodes on demand. The address is still
// written, as an empty text.
TEST(EthAuthToken, AnonymousTokenIsItsEncodedForm) {
  EthAuthToken t;
  t.QSpaceID = kSpace;
  t.QLibID = kLib;
  auto bearer = t.ToBearer();
  ASSERT_TRUE(bearer) << bearer.error()->Message();
  EXPECT_EQ(bearer->find('.'), std::string::npos);
  EXPECT_EQ(decoded(*bearer), R"({"qspace_id":")" + kSpace.String() + R"(","qlib_id":")" + kLib.String() +
                                  R"(","addr":""})");
  // Without a library only the two members that are always written.
  EthAuthToken bare;
  EXPECT_EQ(decoded(*bare.ToBearer()), R"({"qspace_id":"","addr":""})");
  EXPECT_FALSE(Verify(&bare));
}

// Follows one token from the refusal before signing, through signing and reading back, to two ways
// of breaking the match between address, text and signature.
TEST(EthAuthToken, SignedBearerAndVerification) {
  auto k = key(7);
  EthAuthToken t;
  t.QSpaceID = kSpace;
  t.QLibID = kLib;
  t.WithEthAddr(k.address()).WithTxID("0x" + std::string(64, 'a'));
  auto unsignedBearer = t.ToBearer();
  ASSERT_FALSE(unsignedBearer);
  EXPECT_EQ(reason(unsignedBearer.error()), "token not signed");
  EXPECT_EQ(errors::asError(unsignedBearer.error())->Op(), "ToBearer");

  ASSERT_FALSE(t.SignWith(k));
  EXPECT_TRUE(t.Signature.starts_with(format::sign::ES256K.Prefix()));
  auto bearer = t.ToBearer();
  ASSERT_TRUE(bearer);
  ASSERT_EQ(std::count(bearer->begin(), bearer->end(), '.'), 1);
  auto dot = bearer->find('.');
  // Encoding again gives the kept text, as no field was changed since signing.
  EXPECT_EQ(bearer->substr(0, dot), *t.encodeToBytes());
  EXPECT_EQ(decoded(bearer->substr(dot + 1)), t.Signature);
  EXPECT_NE(decoded(bearer->substr(0, dot)).find(R"("tx_id":"0x)"), std::string::npos);
  EXPECT_FALSE(t.Verify());

  // The receiving side reads the bearer back and checks it.
  auto back = ParseBearer(*bearer);
  ASSERT_TRUE(back) << back.error()->Message();
  EXPECT_EQ(back->QSpaceID, kSpace);
  EXPECT_EQ(back->QLibID, kLib);
  EXPECT_EQ(back->EthAddr, k.address().hex());
  EXPECT_FALSE(back->Verify());

  // Another address, or other signed bytes, no longer match.
  auto forged = t;
  // Only the field changes; the kept text and the signature stay those of key 7. Recovery
  // therefore still gives key 7's address, which the error reports as "client addr".
  forged.WithEthAddr(key(8).address());
  auto err = forged.Verify();
  ASSERT_TRUE(err);
  EXPECT_EQ(reason(err), "invalid sender address or token was tampered with");
  EXPECT_TRUE(errors::Is(err, errors::K::Permission));
  EXPECT_EQ(errors::asError(err)->GetField("client addr").first, k.address().hex());
  EthAuthToken other;
  other.QSpaceID = kLib;
  other.WithEthAddr(k.address());
  auto otherBody = *other.encodeToBytes();
  // Joins the body of one token to the signature of another. It parses, since ParseBearer does not
  // check the signature. Over a different hash, recovery may fail or give some other address, so
  // only the presence of an error is expected.
  auto tampered = ParseBearer(otherBody + bearer->substr(dot));
  ASSERT_TRUE(tampered);
  EXPECT_TRUE(tampered->Verify());
}

// The signing function is replaced to give a short signature, an error, and a signature with the
// other numbering of V.
TEST(EthAuthToken, SignFunctionResults) {
  EthAuthToken t;
  t.WithEthAddr(key(3).address());
  auto err = t.SignWithFunc([](eth::BytesView) -> errors::Result<eth::Bytes> { return eth::Bytes(64, 1); });
  ASSERT_TRUE(err);
  EXPECT_EQ(reason(err), "signature must be 65 bytes long");
  EXPECT_EQ(errors::asError(err)->GetField("len").first, "64");
  EXPECT_EQ(errors::asError(err)->Op(), "signWithFunc");
  EXPECT_TRUE(t.Signature.empty());
  EXPECT_FALSE(t.tokenString().empty());  // the encoded form is kept
  // The address alone does not block the bearer here: the test in ToBearer is whether a text was
  // kept, and the failed signing kept one.
  auto bearer = t.ToBearer();  // kept form, no signature
  ASSERT_TRUE(bearer);
  EXPECT_EQ(*bearer, t.tokenString());

  auto failing = t.SignWithFunc([](eth::BytesView) -> errors::Result<eth::Bytes> {
    return std::unexpected(errors::Str("device unplugged"));
  });
  ASSERT_TRUE(failing);
  EXPECT_NE(failing->Message().find("device unplugged"), std::string::npos);

  // V 28 is kept as 1.
  auto k = key(3);
  // The true V is overwritten with 28, which must be stored as 28 - 27 = 1. It may not be the V
  // that belongs to this signature, so the token is not verified afterwards.
  ASSERT_FALSE(t.SignWithFunc([&](eth::BytesView h) -> errors::Result<eth::Bytes> {
    auto s = *eth::Sign(h, k);
    eth::Bytes b(s.begin(), s.end());
    b[64] = 28;
    return b;
  }));
  auto sig = format::sign::FromString(t.Signature);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Bytes()[64], 1);
}

// Covers the four combinations of address and transaction on a token that was never signed; a null
// reason stands for success.
TEST(EthAuthToken, UnsignedTokenRules) {
  struct Case {
    bool addr, tx;
    const char* reason;
  } cases[] = {
      {false, false, nullptr},
      {true, true, "required: no address and no transaction id"},
      {true, false, "required: no address"},
      {false, true, "required: no transaction"},
  };
  for (auto& c : cases) {
    EthAuthToken t;
    if (c.addr) t.WithEthAddr(key(1).address());
    // Far shorter than a real transaction hash, which is enough because Verify only asks whether
    // the field is empty.
    if (c.tx) t.WithTxID("0x01");
    auto err = t.Verify();
    if (!c.reason) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(reason(err), c.reason);
  }
  EXPECT_EQ(reason(Verify(nullptr)), "token is nil");
  // Each text stops at a different check in ParseBearer: the Base64 decoding, the empty part after
  // the dot, and the test for a JSON object.
  for (std::string_view bad : {"!!", "e30=.", "WzFd"})  // bad Base64, empty signature, a JSON list
    EXPECT_FALSE(ParseBearer(bad)) << bad;
}

}  // namespace
}  // namespace vyn::client::auth
