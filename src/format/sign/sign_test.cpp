/*
 * Checks signatures from signing through text and back to the signer's address, with a fixed
 * private key so that the expected address is known. The recovery test varies V, trailing bytes
 * and scheme over one signature. The others pin the personal-message hash, the V adjustment, and
 * the operation names and fields of errors.
 */
#include "src/format/sign/sign.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace vyn::format::sign {
namespace {

// Reads one field of an error as text. The "<absent>" result tells a missing field from an empty
// one, which matters for the empty input string below. The error must not be null, since it is
// dereferenced unchecked.
std::string own(const errors::Err& e, std::string_view key) {
  auto [v, ok] = errors::asError(e)->Fields().Get(key);
  return ok ? v.text() : "<absent>";
}

// A 64-digit hex key with the value 7.
eth::PrivateKey testKey() { return *eth::PrivateKey::fromHex(std::string(63, '0') + "7"); }

TEST(Sig, SignAndRecoverWithEveryV) {
  const auto key = testKey();
  const auto hash = eth::keccak256("message");
  auto raw = eth::Sign(hash, key);
  ASSERT_TRUE(raw);
  const uint8_t v = (*raw)[64];
  // V as 0/1 or as 27/28, and trailing bytes beyond 65 with a high V, all recover the same signer.
  for (uint8_t offset : {0, 27}) {
    for (size_t extra : {0, 5}) {
      eth::Bytes b(raw->begin(), raw->end());
      b[64] = static_cast<uint8_t>(v + offset);
      // Trailing bytes are added only together with the high V, because EthAdjustBytes cuts to 65
      // bytes only when it lowers V. With offset 0 both values of extra give plain 65-byte input.
      b.resize(65 + (offset ? extra : 0), 0xee);
      for (SigCode code : {ES256K, EIP191Personal}) {
        Sig s = NewSig(code, b);
        auto addr = s.SignerAddressFromHash(hash);
        ASSERT_TRUE(addr) << errors::message(addr.error());
        EXPECT_EQ(*addr, key.address());
        auto parsed = FromString(s.String());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, s);
      }
    }
  }
  Sig s = NewSig(ES256K, eth::Bytes(raw->begin(), raw->end()));
  auto viaBytes = s.SignerAddress(eth::asBytes("message"));
  ASSERT_TRUE(viaBytes);
  EXPECT_EQ(*viaBytes, key.address());

  // A personal-message signature is verified over the EIP-191 hash.
  const std::string msg = "hello";
  auto personal = eth::Sign(HashEIP191Personal(eth::asBytes(msg)), key);
  Sig p = NewSig(EIP191Personal, eth::Bytes(personal->begin(), personal->end()));
  EXPECT_EQ(*p.SignerAddressFromHash(HashEIP191Personal(eth::asBytes(msg))), key.address());
  // SignerAddress hashes the bare message, which is not the hash that was signed. Recovery may
  // then fail or may produce some other address, so both outcomes are accepted.
  auto plain = p.SignerAddress(eth::asBytes(msg));
  EXPECT_TRUE(!plain || *plain != key.address());
}

TEST(Sig, HashEIP191PersonalIsThePersonalMessageHash) {
  // keccak256("\x19Ethereum Signed Message:\n5hello")
  EXPECT_EQ(eth::toHex(HashEIP191Personal(eth::asBytes("hello"))),
            "50b2c43fd39106bafbba0da34fc430e1f91e3c96ea2acee2bc34119f92b37750");
}

TEST(Sig, EthAdjustBytes) {
  eth::Bytes sig65(65, 1);
  sig65[64] = 28;
  eth::Bytes sig70(70, 1);
  sig70[64] = 27;
  eth::Bytes low(65, 1);
  low[64] = 3;
  struct Case {
    SigCode code;
    eth::Bytes in;
    size_t outLen;
    uint8_t outV;
  };
  // The rows cover 28 to 1, 27 to 0 with five trailing bytes cut, and a V of 3 left alone. The
  // 64-byte row has no V, so its value of 30 must survive. EIP712TypedData keeps 28 because its
  // code is not adjusted.
  const Case cases[] = {
      {ES256K, sig65, 65, 1},
      {EIP191Personal, sig70, 65, 0},
      {ES256K, low, 65, 3},
      {ES256K, eth::Bytes(64, 30), 64, 30},
      {EIP712TypedData, sig65, 65, 28},
  };
  for (const auto& c : cases) {
    auto out = EthAdjustBytes(c.code, c.in);
    ASSERT_EQ(out.size(), c.outLen);
    // For the 64-byte output the index falls back to the last byte, 63, so the read stays in
    // range.
    EXPECT_EQ(out[std::min<size_t>(64, out.size() - 1)], c.outV);
  }
  // ToString adjusts, the Sig's own text keeps what it holds.
  Sig held = NewSig(ES256K, sig65);
  auto adjusted = FromString(ES256K.ToString(sig65));
  ASSERT_TRUE(adjusted);
  EXPECT_EQ(adjusted->Bytes()[64], 1);
  EXPECT_EQ(FromString(held.String())->Bytes()[64], 28);
  EXPECT_EQ(ES256K.ToString({}), "");
}

TEST(Sig, ErrorsAndChecks) {
  // This scheme is refused by its code before the signature bytes are looked at, so well-formed
  // bytes make no difference.
  auto e712 = NewSig(EIP712TypedData, eth::Bytes(65, 1)).SignerAddressFromHash(eth::keccak256("x"));
  ASSERT_FALSE(e712);
  EXPECT_EQ(errors::asError(e712.error())->Op(), "SignerAddress");
  EXPECT_EQ(own(e712.error(), "sig_type"), "3");
  auto none = Sig().SignerAddressFromHash(eth::keccak256("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(own(none.error(), "reason"), "address recovery not available for signature type");
  EXPECT_EQ(own(none.error(), "sig_type"), "0");
  // The code is accepted here, but 64 bytes lack V, so the failure comes from the recovery step
  // and is carried as the cause.
  auto short64 = NewSig(ES256K, eth::Bytes(64, 1)).SignerAddressFromHash(eth::keccak256("x"));
  ASSERT_FALSE(short64);
  EXPECT_NE(errors::asError(short64.error())->Cause(), nullptr);

  // In order: no text, a text shorter than a prefix, a prefix with nothing after it, an unknown
  // prefix, and a body with 0, which is not a Base58 digit.
  for (std::string bad : {"", "ES256K", "ES256K_", "XXXXXXX1", "ES256K_0"}) {
    auto r = FromString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(errors::asError(r.error())->Op(), "parse Sig");
    EXPECT_EQ(own(r.error(), "string"), bad);
  }
  auto err = Sig().AssertCode(ES256K);
  EXPECT_EQ(errors::asError(err)->Op(), "SIG SigCode check");
  EXPECT_EQ(own(err, "expected"), "ES256K_");
  EXPECT_EQ(own(err, "actual"), "sunk___");
  // A mismatch still hands back the parsed Sig beside the error, so a caller can see which code it
  // really has.
  auto [s, mismatch] = EIP191Personal.FromString(NewSig(ES256K, eth::Bytes{1, 2}).String());
  EXPECT_EQ(s.Code(), ES256K);
  EXPECT_NE(mismatch, nullptr);
}

}  // namespace
}  // namespace vyn::format::sign
