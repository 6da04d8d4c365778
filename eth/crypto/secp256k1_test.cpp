/*
 * Tests the secp256k1 wrapper with fixed vectors, boundary values and fresh random keys. Key
 * parsing and signature checks are probed right at n and n/2, while signing, recovery and key
 * agreement are checked by round trips between functions that must agree. The last test runs key
 * generation, signing and recovery from several threads at once, since all share one library
 * context.
 */
#include "eth/crypto/secp256k1.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth {
namespace {

// Dereferences without a check, so it suits only constants known to decode.
Bytes hx(std::string_view s) { return *fromHex0x(s); }

}  // namespace

TEST(Secp256k1, PrivateKeyValidation) {
  struct Case { const char* hex; const char* err; };
  // A null err marks a key that must be accepted. The valid range is met from both ends: 1 and n-1
  // pass, 0 and n fail. The short input would have the value 1 but is refused for its length.
  for (auto [hex, err] : {
           Case{"0000000000000000000000000000000000000000000000000000000000000001", nullptr},
           Case{"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", nullptr},  // n-1
           Case{"0000000000000000000000000000000000000000000000000000000000000000", "invalid private key"},
           Case{"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "invalid private key"},  // n
           Case{"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "invalid private key"},
           Case{"00000000000000000000000000000000000000000000000000000000000001", "invalid length, need 256 bits"},
           Case{"zz00000000000000000000000000000000000000000000000000000000000001", "invalid hex character"},
       }) {
    auto k = PrivateKey::fromHex(hex);
    if (!err) {
      EXPECT_TRUE(k) << hex;
    } else {
      ASSERT_FALSE(k) << hex;
      EXPECT_EQ(k.error().message, err) << hex;
    }
  }
}

TEST(Secp256k1, KnownKeyAddressAndSignRecover) {
  auto key = *PrivateKey::fromHex("4646464646464646464646464646464646464646464646464646464646464646");
  EXPECT_EQ(key.address().hex(), "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F");
  Hash32 h = keccak256("message");
  auto sig = Sign(h, key);
  ASSERT_TRUE(sig);
  // Ecrecover takes ids up to 3, but 2 and 3 need a curve point whose X is at least n, which
  // practically never occurs.
  EXPECT_LE((*sig)[64], 1);
  EXPECT_TRUE(ValidateSignatureValues((*sig)[64], BytesView(sig->data(), 32), BytesView(sig->data() + 32, 32), true));
  EXPECT_EQ(*Ecrecover(h, *sig), key.publicKey());
  EXPECT_EQ(*SigToAddress(h, *sig), key.address());
  // A different hash recovers a different key.
  EXPECT_NE(*SigToAddress(keccak256("other"), *sig), key.address());

  EXPECT_EQ(Sign(BytesView(h.data(), 31), key).error().message, "hash is required to be exactly 32 bytes (31)");
  struct Bad { Bytes sig; const char* err; };
  Bytes badId(sig->begin(), sig->end());
  // 4 is the first id refused, as the check is sig[64] >= 4.
  badId[64] = 4;
  Bytes zeroR(sig->begin(), sig->end());
  // No curve point has R = 0 here, so this passes the length and id checks and fails in the
  // library's recovery.
  std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
  for (auto& [s, err] : std::vector<Bad>{{Bytes(64), "invalid signature length"},
                                          {Bytes(66), "invalid signature length"},
                                          {badId, "invalid signature recovery id"},
                                          {zeroR, "recovery failed"}}) {
    auto r = Ecrecover(h, s);
    ASSERT_FALSE(r) << err;
    EXPECT_EQ(r.error().message, err);
  }
}

TEST(Secp256k1, CompressDecompressAndEcdh) {
  auto a = PrivateKey::generate(), b = PrivateKey::generate();
  EXPECT_NE(a, b);
  auto pa = a.publicKey();
  auto c = CompressPubkey(pa);
  EXPECT_EQ(*DecompressPubkey(c), pa);
  EXPECT_EQ(*UnmarshalPubkey(pa), pa);
  // s1 is a times b's public key and s2 is b times a's compressed key. Both are the same point, so
  // the X coordinates must match, whichever encoding was passed.
  auto s1 = ECDH(a, b.publicKey()), s2 = ECDH(b, c);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *ECDH(b, pa));
  EXPECT_EQ(*s1, *s2);
  // Not on the curve / wrong lengths.
  PublicKey off = pa;
  // For a given X only Y and p-Y lie on the curve, so changing the lowest bit of Y moves the point
  // off it, barring a vanishingly rare key.
  off[64] ^= 1;
  EXPECT_FALSE(UnmarshalPubkey(off));
  EXPECT_FALSE(ECDH(a, off));
  EXPECT_FALSE(DecompressPubkey(BytesView(c.data(), 32)));
  EXPECT_FALSE(ECDH(a, Bytes(64)));
}

TEST(Secp256k1, SignatureValueBounds) {
  auto n = hx("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  auto nm1 = hx("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
  auto half = hx("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  auto halfp1 = hx("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1");
  // Neither has 32 bytes: one is padded on the left by the comparison, and the empty zero is
  // treated as the number 0.
  Bytes one{1}, zero{};
  struct Case { uint8_t v; Bytes r, s; bool homestead, ok; };
  // S equal to n/2 passes under homestead and n/2 + 1 does not, though the latter passes without
  // it. R may go up to n-1 in both modes, and v = 2 is refused even with good R and S.
  for (auto& c : std::vector<Case>{{0, one, one, true, true},     {1, nm1, half, true, true},
                                    {0, one, halfp1, true, false}, {0, one, halfp1, false, true},
                                    {0, one, nm1, false, true},    {0, n, one, false, false},
                                    {0, one, n, false, false},     {0, zero, one, false, false},
                                    {0, one, zero, false, false},  {2, one, one, false, false}}) {
    EXPECT_EQ(ValidateSignatureValues(c.v, c.r, c.s, c.homestead), c.ok)
        << toHex(c.r) << " " << toHex(c.s) << " v" << int(c.v);
  }
}

TEST(Secp256k1, ConcurrentUseOfSharedContext) {
  std::vector<std::jthread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&bad, t] {
      for (int i = 0; i < 50; ++i) {
        auto k = PrivateKey::generate();
        // Each message is distinct: thread 3, for example, signs "3000" to "3049".
        Hash32 h = keccak256(std::to_string(t * 1000 + i));
        auto sig = Sign(h, k);
        if (!sig || *SigToAddress(h, *sig) != k.address()) ++bad;
      }
    });
  // Destroying a jthread joins it, so the count below is read after all workers have finished.
  ts.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace eth
