/*
 * Checks code generation and search against fixed vectors, values built directly from the cipher
 * and hash libraries, and the plain linear walk. The helpers rebuild seeds and AES blocks without
 * the code under test, so an error there cannot cancel itself out. The tests go from the PIN
 * generator through passwords and ordinal search to key derivation and ticket ids.
 */
#include "src/otp/codes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "eth/common/keccak.hpp"
#include "src/otp/pin.hpp"
#include "src/otp/testing.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::otp {
namespace {

namespace enc = util::encoding;

// Spreads v big-endian, the order in which getPINFromOrd folds the bytes back: 0x0102030405060708
// gives 1, 2 and so on up to 8.
std::array<uint8_t, 8> seedOf(uint64_t v) {
  std::array<uint8_t, 8> s{};
  for (int i = 0; i < 8; ++i) s[i] = uint8_t(v >> (56 - 8 * i));
  return s;
}

// AES-128 of one block, straight from the cipher library.
Block16 aes(const Block16& key, const Block16& in) {
  Block16 out{};
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Compares seven entries, four at the start and three from 604 on. PINs depend on this table, so a
// change in it would alter codes already issued.
TEST(Pin, StartTableIsTheGeneratorStateAfterItsDraws) {
  const auto& t = pinStartTable();
  EXPECT_EQ(t[0], -4181792142133755926);
  EXPECT_EQ(t[1], -4576982950128230565);
  EXPECT_EQ(t[2], 1395769623340756751);
  EXPECT_EQ(t[3], 5333664234075297259);
  EXPECT_EQ(t[604], 8382142935188824023);
  EXPECT_EQ(t[605], 9103922860780351547);
  EXPECT_EQ(t[606], 4152330101494654406);
}

TEST(Pin, VectorsOfTheFirstFourOrdinals) {
  struct Case {
    uint64_t seed;
    std::array<const char*, 4> pins;
  };
  const Case cases[] = {
      {0, {"6549", "7029", "0706", "5013"}},
      {1, {"6162", "5774", "3694", "8118"}},
      {~0ULL, {"7822", "3504", "2448", "2152"}},
      {0x0102030405060708ULL, {"7710", "7970", "8049", "7500"}},
  };
  for (const auto& c : cases) {
    for (uint32_t ord = 0; ord < 4; ++ord) {
      const uint32_t pin = getPINFromOrd(ord, seedOf(c.seed), 4);
      EXPECT_LT(pin, 10000u);
      // The texts are compared, not the numbers, because a leading zero counts: ordinal 2 of seed
      // 0 draws 706 and is issued as "0706".
      EXPECT_EQ(formatPIN(pin, 4), c.pins[ord]) << std::hex << c.seed << " ord " << ord;
    }
  }
  // A seed that is a multiple of 2^31 - 1 seeds like 0; PINs of one definition come from one sequence.
  EXPECT_EQ(getPINFromOrd(2, seedOf(2147483647ULL * 3), 4), getPINFromOrd(2, seedOf(0), 4));
  // Ordinal 2 must equal the third draw of a single generator, which shows that replaying from the
  // start yields one continuous sequence.
  PinRng rng(0);
  uint64_t v = 0;
  for (int i = 0; i < 3; ++i) v = rng.Draw();
  EXPECT_EQ(uint32_t(v >> 31) % 10000, getPINFromOrd(2, seedOf(0), 4));
  // Both lengths reduce the same draw, and 10^4 divides 10^6, so the last four digits of the
  // six-digit PIN are the four-digit PIN.
  EXPECT_EQ(getPINFromOrd(0, seedOf(0), 6) % 10000, 6549u);
  EXPECT_EQ(formatPIN(42, 4), "0042");
}

TEST(Passwords, CounterBlocksContextAndCut) {
  Block16 key{};
  // Gives each key byte a different value (1, 8, 15 up to 106), so a mix-up in byte order would
  // show.
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i * 7 + 1);
  // Empty context: the password is the Base58 text of the keystream block itself; ordinal 0 uses the zero
  // block, ordinal 256 has 0x01 in byte 1.
  Block16 zero{}, b256{};
  b256[1] = 1;
  EXPECT_EQ(ordBlock(256), b256);
  auto full = [&](const Block16& b) {
    auto ks = aes(key, b);
    return enc::Base58Encode(enc::BytesView(ks.data(), 16));
  };
  // Sixteen bytes take at most 22 Base58 characters, so a sensitivity of 30 cuts nothing.
  EXPECT_EQ(genOrdPassword(0, 30, key, {}), full(zero));
  EXPECT_EQ(genOrdPassword(256, 30, key, {}), full(b256));
  // With a context the plaintext is the first 16 bytes of its Keccak-256.
  const std::string ctx = "iten2xyzu1";
  auto h = eth::keccak256(ctx);
  auto ks = aes(key, zero);
  for (int i = 0; i < 16; ++i) ks[i] ^= h[i];
  const std::string whole = enc::Base58Encode(enc::BytesView(ks.data(), 16));
  EXPECT_EQ(genOrdPassword(0, 30, key, eth::asBytes(ctx)), whole);
  EXPECT_EQ(genOrdPassword(0, 6, key, eth::asBytes(ctx)), whole.substr(0, 6));
  // The generator accepts 0 and returns an empty text; it is Context::getOTPPasswordParams that
  // refuses such a setting.
  EXPECT_EQ(genOrdPassword(0, 0, key, eth::asBytes(ctx)), "");
}

TEST(Passwords, OrdinalSearchAgreesWithTheWalkForEveryCut) {
  Block16 key{};
  key[0] = 9;
  const std::string ctx = "ispc3ANLq8user@example.com";
  const uint32_t issued = 300;
  // The cuts reach different search paths: 1 and 2 must repeat within 300 ordinals or may do so, 8
  // goes through the index, 21 and 22 lie around the full text length, and 30 leaves the password
  // whole so that it can be inverted.
  for (int64_t sen : {1, 2, 8, 21, 22, 30}) {
    // 0 and 299 are the ends of the issued range, and 255 is the last ordinal that fits one block
    // byte.
    for (uint32_t ord : {0u, 1u, 13u, 255u, 299u}) {
      const std::string pw = genOrdPassword(ord, sen, key, eth::asBytes(ctx));
      auto walk = findPasswordOrdLinear(pw, issued, sen, key, eth::asBytes(ctx));
      auto fast = findPasswordOrd(pw, issued, sen, key, eth::asBytes(ctx));
      ASSERT_TRUE(walk && fast) << sen << " " << ord;
      // Short cuts repeat: both answer the first ordinal with that password.
      EXPECT_EQ(*fast, *walk) << sen << " " << ord;
      // Eight characters allow about 1.3 * 10^14 texts, so among 300 ordinals the match is
      // expected to be the original one; shorter cuts give no such assurance.
      if (sen >= 8) {
        EXPECT_EQ(*fast, ord);
      }
    }
  }
  // Not issued yet, nothing issued, or no such password.
  const std::string late = genOrdPassword(300, 30, key, eth::asBytes(ctx));
  const std::string lateCut = genOrdPassword(300, 8, key, eth::asBytes(ctx));
  // The first case decrypts to ordinal 300, which is not below 300, and the second misses in the
  // index. The third has an empty range. "zzz" is shorter than its sensitivity, so inversion is
  // tried, but it does not decode to 16 bytes.
  for (auto [pw, sen, max] :
       {std::tuple{late, 30, issued}, {lateCut, 8, issued}, {late, 30, 0u}, {std::string("zzz"), 8, issued}}) {
    auto r = findPasswordOrd(pw, max, sen, key, eth::asBytes(ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::message(r.error()), "provided password is invalid - ordinal not found");
  }
  // maxOrd is exclusive, so 301 is the smallest bound that admits ordinal 300.
  EXPECT_EQ(*findPasswordOrd(late, 301, 30, key, eth::asBytes(ctx)), 300u);
}

// Equal ids must give equal keys, and ids differing in the last character different ones; the
// issue and verify calls are then tied to that same key material.
TEST(Passwords, KeyMaterialIsTheKmsDerivationOfTheId) {
  auto tp = testing::TestProvider();
  auto a = getKeyBytes("QOTPabc", *tp);
  auto b = getKeyBytes("QOTPabc", *tp);
  auto c = getKeyBytes("QOTPabd", *tp);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->aes, b->aes);
  EXPECT_EQ(a->seed, b->seed);
  EXPECT_NE(a->aes, c->aes);
  auto pp = generatePasswordAndPIN(5, "QOTPabc", eth::asBytes("x"), *tp, 10, 4);
  ASSERT_TRUE(pp);
  EXPECT_EQ(pp->first, genOrdPassword(5, 10, a->aes, eth::asBytes("x")));
  EXPECT_EQ(pp->second, getPINFromOrd(5, a->seed, 4));
  // The bound 6 just admits ordinal 5, and the cut to 10 characters sends the search through the
  // index.
  auto v = verifyNTP("QOTPabc", eth::asBytes("x"), *tp, 10, 6, pp->first);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5u);
}

TEST(Tickets, IdsAndPasswords) {
  // Seven zero bytes become seven "1" characters, and the value 5 becomes "6".
  EXPECT_EQ(genTIDSuffix(0, 5), "11111116");
  const uint8_t one4[] = {0, 0, 0, 1};
  const uint8_t one8[] = {0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(genTIDSuffix(1, 0), enc::Base58Encode(enc::BytesView(one4, 4)));  // "xor" 2^32
  EXPECT_EQ(genTIDSuffix(1, 1), enc::Base58Encode(enc::BytesView(one8, 8)));  // "xor" 2^32 + 1
  auto h = eth::keccak256(std::string_view("QOTPabc:u@x.io"));
  EXPECT_EQ(genTIDPrefix("QOTPabc", "u@x.io", 10), enc::Base58Encode(enc::BytesView(h.data(), 10)));
  EXPECT_EQ(genTID("QOTPabc", "u@x.io", 5), genTIDPrefix("QOTPabc", "u@x.io", 10) + ".11111116");

  Block16 key{};
  key[3] = 3;
  // A ticket id decoding to 16 bytes or fewer is the counter block itself (zero-padded); a longer one is
  // hashed.
  const uint8_t small[] = {0, 7, 9};
  // The expected block is 0, 7, 9 and then zeros; the leading zero byte survives because Base58
  // writes it as a "1".
  Block16 block{};
  block[1] = 7;
  block[2] = 9;
  const std::string shortTid = enc::Base58Encode(enc::BytesView(small, 3));
  // The dot stands after the first character to show that its position does not matter.
  EXPECT_EQ(*genTIDPassword(shortTid.substr(0, 1) + "." + shortTid.substr(1), 30, key, {}),
            genPasswordInternal(block, 30, key, {}));
  const std::string tid = genTIDPrefix("QOTPabc", "u@x.io", 10) + ".zzzzzzzzzzzz";
  auto decoded = enc::Base58Decode(tid.substr(0, tid.find('.')) + tid.substr(tid.find('.') + 1));
  // Makes sure the example really takes the hashing branch.
  ASSERT_GT(decoded->size(), 16u);
  auto dh = eth::keccak256(eth::BytesView(decoded->data(), decoded->size()));
  Block16 hb{};
  std::copy_n(dh.begin(), 16, hb.begin());
  EXPECT_EQ(*genTIDPassword(tid, 12, key, eth::asBytes("ctx")), genPasswordInternal(hb, 12, key, eth::asBytes("ctx")));
  EXPECT_FALSE(genTIDPassword("abc.0OIl", 12, key, {}));
}

}  // namespace
}  // namespace vyn::otp
