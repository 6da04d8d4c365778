/*
 * Tests signing, signer recovery, tamper detection and time limits of tokens. The tokens come
 * ready-made from the helpers: kmsKey signs state-channel tokens, userKey the other signed ones,
 * so a mix-up of signers shows as a wrong address. Time tests replace the process-wide clock
 * function with one that returns gNow, which has to be set before each call under test.
 */
#include <gtest/gtest.h>

#include "src/format/authtoken/test_tokens.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::authtoken {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The replacement clock takes no argument, so a test passes it the time through this variable.
utc::UTC gNow;
utc::UTC fixedNow() { return gNow; }

class ClockTest : public ::testing::Test {
 protected:
  // The exchange installs the fixed clock and yields the previous one, which TearDown puts back
  // for the tests that follow.
  void SetUp() override { saved_ = utc::nowFn.exchange(&fixedNow); }
  void TearDown() override { utc::nowFn.store(saved_); }
  utc::NowFn saved_;
};

// A signer that ignores the digest and returns the given bytes, to feed sign with chosen lengths
// and V values.
CalcECDSA returning(eth::Bytes sig) {
  return [sig](eth::BytesView) -> errors::Result<eth::Bytes> { return sig; };
}

TEST(Signing, CallbackResultsAndTypes) {
  auto sc = stateChannel();
  const auto before = sc->Signature;
  // The two lengths right next to the accepted 65.
  for (size_t len : {64u, 66u}) {
    auto err = sc->SignWithFunc(kmsKey().address(), returning(eth::Bytes(len, 1)));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(own(err, "reason"), "signature must be 65 bytes long");
    EXPECT_EQ(own(err, "len"), std::to_string(len));
    EXPECT_EQ(sc->Signature, before);
  }
  // Pairs of V as returned and as stored: 28 and 27 lose 27, while 1 is already in the small form.
  for (auto [v, stored] : {std::pair<uint8_t, uint8_t>{28, 1}, {27, 0}, {1, 1}}) {
    eth::Bytes sig(65, 2);
    sig[64] = v;
    auto buffer = sig;
    ASSERT_EQ(sc->SignWithFunc(kmsKey().address(), returning(buffer)), nullptr);
    // The raw form puts one type byte before the 65 signature bytes, so V moves from index 64 to
    // 65.
    EXPECT_EQ(sc->Signature.raw().size(), 66u);
    EXPECT_EQ(sc->Signature.raw()[65], stored);
    EXPECT_EQ(buffer[64], v);
  }
  auto t = validToken(Types.Plain(), Formats.Json());
  const auto sig = t->Signature;
  // The cast gives both list elements the same type; a bare nullptr would stop the deduction of
  // the list type.
  for (const TokenSigType* st : {SigTypes.Unsigned(), static_cast<const TokenSigType*>(nullptr)}) {
    auto err = t->SignWithT(userKey(), st);
    EXPECT_EQ(own(err, "reason"), "invalid signature type");
    EXPECT_EQ(t->Signature, sig);
  }
  auto unknown = t->SignWithT(userKey(), SigTypes.Unknown());
  ASSERT_NE(unknown, nullptr);
  // The unknown type fails one level deeper than the two above, so the hashToken error is the
  // cause inside the error of sign.
  EXPECT_EQ(errors::asError(errors::asError(unknown)->Cause())->Op(), "hashToken");
  auto failing = t->SignWithFunc(userKey().address(), [](eth::BytesView) -> errors::Result<eth::Bytes> {
    return std::unexpected(errors::Str("kms down"));
  });
  EXPECT_EQ(errors::message(errors::asError(failing)->Cause()), "kms down");

  auto unsignedTok = New(Types.Anonymous(), Formats.Json(), SigTypes.Unsigned());
  auto addr = unsignedTok->SignerAddress();
  ASSERT_FALSE(addr);
  EXPECT_EQ(own(addr.error(), "reason"), "token is not signed");
}

TEST(Signing, EIP191DigestIgnoresCompression) {
  auto a = validToken(Types.Plain(), Formats.Json());
  auto b = validToken(Types.Plain(), Formats.JsonCompressed());
  for (auto& t : {a, b}) ASSERT_EQ(t->SignWithT(userKey(), SigTypes.EIP191Personal()), nullptr);
  // Equal signatures need an equal digest and a signer that gives the same result for the same
  // input.
  EXPECT_EQ(a->Signature, b->Signature);
  auto c = validToken(Types.Plain(), Formats.Json());
  auto d = validToken(Types.Plain(), Formats.JsonCompressed());
  // These two keep the ES256K signature from validToken, whose digest covers the compressed bytes
  // and so differs by format.
  EXPECT_NE(c->Signature, d->Signature);
  // Decoding must bring back the uncompressed data from the compressed text, or the recovered
  // address would be another one.
  auto back = FromString(*b->Encode());
  ASSERT_TRUE(back) << errors::message(back.error());
  EXPECT_EQ(*(*back)->SignerAddress(), userKey().address());
}

// Changes one byte of the token data inside a token text.
std::string tamper(const std::string& text) {
  // Skips the 6-character prefix, which is not Base58 data of the body. The signature leads the
  // body and the token data ends it, so the third byte from the end belongs to the data.
  auto body = *util::encoding::Base58Decode(text.substr(6));
  body[body.size() - 3] ^= 0x01;
  return text.substr(0, 6) + util::encoding::Base58Encode(body);
}

TEST(Signing, OneTamperedByteFailsVerification) {
  // A plain token names its signer; decoding checks it.
  const std::string plain = *validToken(Types.Plain(), Formats.Json())->Encode();
  auto bad = FromString(tamper(plain));
  ASSERT_FALSE(bad);

  // A state-channel token names no signer: decoding alone accepts it, the trusted KMS check does not.
  const std::string sc = *stateChannel(Formats.Cbor())->Encode();
  ASSERT_TRUE(FromStringTrusted(sc, kmsKey().address()));
  // The text is intact and only the expected address differs, so the refusal comes from
  // VerifyKMSSigner and not from decoding.
  auto wrongKMS = FromStringTrusted(sc, userKey().address());
  ASSERT_FALSE(wrongKMS);
  EXPECT_EQ(errors::asError(wrongKMS.error())->Op(), "verify state channel token");
  auto tampered = FromString(tamper(sc));
  // The flipped bit may or may not break the decoding, so both outcomes are allowed. If the token
  // decodes, the signer check has to fail.
  if (tampered) {
    auto err = (*tampered)->VerifySignatureFrom(kmsKey().address());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(errors::asError(err)->Op(), "verify token signature");
    EXPECT_EQ(errors::asError(err)->Kind(), errors::K::Permission);
  }
  EXPECT_FALSE(FromStringTrusted(tamper(sc), kmsKey().address()));

  // A client token is accepted only with a state-channel token of the trusted KMS inside.
  const std::string client = *validToken(Types.Client(), Formats.Json())->Encode();
  EXPECT_TRUE(FromStringTrusted(client, kmsKey().address()));
  // userKey did sign the outer client token, but the address compared is that of the embedded
  // token's signer, kmsKey.
  EXPECT_FALSE(FromStringTrusted(client, userKey().address()));
}

TEST_F(ClockTest, VerifyTimes) {
  auto t = stateChannel();
  struct Case {
    utc::UTC now;
    std::chrono::nanoseconds maxValidity, skew;
    std::string reason;  // "" passes
  };
  // The token lives one hour. At 31 minutes a 30-minute limit refuses it, while -1ns switches that
  // limit off; 1 ms past expiry fails despite 5 minutes of skew.
  const Case cases[] = {
      {kIssued.Add(1min), 0ns, 0ns, ""},
      {kIssued.Add(-4min), 0ns, 5min, ""},
      {kIssued.Add(-6min), 0ns, 5min, "token not yet valid"},
      {kExpires.Add(1ms), 0ns, 5min, "token expired"},
      {kIssued.Add(31min), 30min, 0ns, "max token validity period expired"},
      {kIssued.Add(31min), -1ns, 0ns, ""},
  };
  for (const auto& c : cases) {
    gNow = c.now;
    auto err = t->VerifyTimes(c.maxValidity, c.skew);
    if (c.reason.empty()) {
      EXPECT_EQ(err, nullptr) << errors::message(err);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(errors::asError(err)->Op(), "verify validity times");
      EXPECT_EQ(own(err, "reason"), c.reason);
    }
  }
  gNow = kIssued;
  auto noExpiry = New(Types.StateChannel(), Formats.Json(), SigTypes.Unsigned());
  // A token whose Expires was never set counts as expired, not as valid without end.
  EXPECT_EQ(own(noExpiry->VerifyTimes(-1ns, 0ns), "reason"), "token expired");

  // Verify asks for the trusted address of the content and checks times unless both limits are -1.
  gNow = kExpires.Add(1h);
  // Knows one content ID, so a passing Verify also shows that the QID of the token was handed
  // over.
  const auto trusted = [](const id::ID& q) -> errors::Result<eth::Address> {
    if (q != kQ) return std::unexpected(errors::Str("unknown content"));
    return kmsKey().address();
  };
  EXPECT_EQ(t->Verify(trusted, -1ns, -1ns), nullptr);
  // The clock stands one hour past expiry: the call above skips the time checks, and a skew of 0
  // turns them on.
  EXPECT_NE(t->Verify(trusted, -1ns, 0ns), nullptr);
  gNow = kIssued;
  EXPECT_EQ(t->Verify(trusted, -1ns, 0ns), nullptr);
  auto other = [](const id::ID&) -> errors::Result<eth::Address> { return userKey().address(); };
  EXPECT_NE(t->Verify(other, -1ns, -1ns), nullptr);
  auto unsignedTok = New(Types.Anonymous(), Formats.Json(), SigTypes.Unsigned());
  // This token has no QID that the lookup knows, so this reason shows that the signature type is
  // checked before the lookup.
  EXPECT_EQ(own(unsignedTok->Verify(trusted, -1ns, -1ns), "reason"), "token not signed");
}

}  // namespace
}  // namespace vyn::format::authtoken
