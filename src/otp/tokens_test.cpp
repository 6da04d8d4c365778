/*
 * Checks how a one-time-password token is read from the text a client presents and how it is then
 * verified. The sign helper builds the signed form by appending a Base64 signature part to an
 * encoded token. The first test follows a token through encoding, parsing and hashing. The second
 * runs VerifyAuth against an in-memory store whose admin set and used bits steer the outcome, and
 * compares error messages, where an empty message means success.
 */
#include "src/otp/tokens.hpp"

#include <gtest/gtest.h>

#include "src/otp/testing.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::otp {
namespace {

namespace enc = util::encoding;

// Maps success to an empty string, so that one string comparison covers both outcomes.
template <class T>
std::string message(const errors::Result<T>& r) {
  return r ? std::string() : errors::message(r.error());
}

// "<first part>.<Base64 of the signature text>", signed over Keccak-256 of the first part's text.
std::string sign(const std::string& first, const eth::PrivateKey& key) {
  auto h = eth::keccak256(first);
  auto sig = *eth::Sign(eth::BytesView(h.data(), 32), key);
  const std::string text = format::sign::NewSig(format::sign::ES256K, eth::BytesView(sig.data(), sig.size())).String();
  return first + "." + enc::Base64Encode(enc::asBytes(text));
}

const errors::Err kNoErr;
CheckIATFunc anyTime() {
  return [](int64_t) -> errors::Err { return nullptr; };
}

TEST(Tokens, ReadingPresentedTexts) {
  auto fund = MakeFundToken("iten1", "QOTPabc", 300, 1700000000000, eth::BigInt(99));
  const std::string first = *fund.Encode();
  auto raw = enc::Base64Decode(first);
  EXPECT_EQ(std::string(raw->begin(), raw->end()),
            R"({"iid":"iten1","iat":1700000000000,"id":"QOTPabc","ord":300,"max":"99"})");

  auto plain = ExtractAuth(first);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->IssuerIDStr, "iten1");
  EXPECT_EQ(plain->IssuedAt, 1700000000000);
  EXPECT_EQ(plain->Ord, 300u);
  EXPECT_TRUE(plain->Sig.IsNil());
  // The hash is taken over the Base64 text as presented, not over the decoded JSON, and the
  // "Bearer " prefix checked below does not enter it.
  EXPECT_EQ(plain->TokenHash, eth::keccak256(first));
  auto bearer = ExtractAuth("Bearer " + first);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->TokenHash, plain->TokenHash);

  auto key = eth::PrivateKey::generate();
  auto signedTok = ExtractAuth(sign(first, key));
  ASSERT_TRUE(signedTok) << message(signedTok);
  EXPECT_FALSE(signedTok->Sig.IsNil());

  // The prefix is matched with its exact case, and a dot with nothing after it is refused instead
  // of being read as an unsigned token.
  EXPECT_FALSE(ExtractAuth("bearer " + first));
  EXPECT_EQ(message(ExtractAuth(first + ".a.b")), "invalid token format");
  EXPECT_FALSE(ExtractAuth(first + "."));
  // The same claims in another layout hash differently.
  const std::string relaid =
      enc::Base64Encode(enc::asBytes(R"({"iat":1700000000000,"iid":"iten1","id":"QOTPabc","ord":300})"));
  EXPECT_NE(ExtractAuth(relaid)->TokenHash, plain->TokenHash);
  EXPECT_EQ(DecodeFundToken(first)->MaxAmountStr, "99");
}

TEST(Tokens, VerifyAuthChecksTimeUsedBitAndSigner) {
  testing::MemoryStore store;
  auto admin = eth::PrivateKey::generate(), stranger = eth::PrivateKey::generate();
  store.admins.insert(admin.address());
  const std::string first = *MakeGroupsToken("iten1", "QOTPabc", 300, 5, {"igrp1"}).Encode();
  auto verify = [&](const std::string& text, CheckIATFunc iat = anyTime()) {
    return message(ExtractAuth(text)->VerifyAuth(store, iat));
  };
  // A token without a signature passes, so the admin check applies only when a signature part is
  // present.
  EXPECT_EQ(verify(first), "");
  EXPECT_EQ(verify(sign(first, admin)), "");
  EXPECT_EQ(verify(sign(first, stranger)), "invalid auth - signator is not admin");
  // Signed over another text (the JSON instead of its Base64): another signer.
  auto h = eth::keccak256(std::string_view(R"({"iid":"iten1"})"));
  auto sig = *eth::Sign(eth::BytesView(h.data(), 32), admin);
  const std::string wrong = first + "." +
                            enc::Base64Encode(enc::asBytes(
                                format::sign::NewSig(format::sign::ES256K, eth::BytesView(sig.data(), 65)).String()));
  EXPECT_EQ(verify(wrong), "invalid auth - signator is not admin");
  // The callback receives the token's issue time, here 5, and its error comes back unchanged.
  EXPECT_EQ(verify(first, [](int64_t iat) -> errors::Err { return Fail("late " + std::to_string(iat)); }), "late 5");
  // This comes last because the used bit stays set in the shared store and from then on refuses
  // even the admin's token.
  store.setUsed("QOTPabc", 300);
  EXPECT_EQ(verify(sign(first, admin)), "otp has already been used: QOTPabc, 300");
}

}  // namespace
}  // namespace vyn::otp
