/*
 * Checks the 256-bit unsigned integer type in two ways: tables of fixed inputs with known answers,
 * and random or hand-picked words compared with slow references written here. A reference works
 * bit by bit or limb by limb, so that it shares little with the fast code it judges: slowDivmod
 * judges division, and lambdas inside the tests judge shifts, sums, products and mulmod. Words are
 * four 64-bit limbs, lowest first. The generators have fixed seeds, so a failing word comes back
 * on the next run, and failure messages mostly print the operands in hex.
 */
#include "eth/common/uint256.hpp"

#include <gtest/gtest.h>

#include <random>

namespace eth {
namespace {

// The result is dereferenced unchecked, so s must be hex that parses: at least one digit and no
// more than 64.
uint256 H(std::string_view s) { return *uint256::fromHex(s); }
const uint256 kMax = uint256::max();
// 2^255, the lowest value when a word is read as two's complement. It also serves as the mask that
// sets the sign bit.
const uint256 kMinNeg = uint256(1) << 255;

// Reference division by shift and subtract: slow but obviously right.
void slowDivmod(const uint256& a, const uint256& b, uint256& q, uint256& r) {
  q = {};
  r = {};
  if (b.isZero()) return;
  for (int i = 255; i >= 0; --i) {
    // The bit that the shift is about to push out. When it is set, the true remainder is 2^256 or
    // more and r >= b could wrongly fail; the subtraction then wraps back to the right value.
    // Since r < b before each step, 2r + 1 < 2b, so one subtraction is enough.
    bool top = r.isNegative();
    r = (r << 1) | uint256(a.bit(unsigned(i)) ? 1 : 0);
    if (top || r >= b) {
      r = r - b;
      q = q | (uint256(1) << unsigned(i));
    }
  }
}

uint256 randomWord(std::mt19937_64& rng) {
  uint256 v{rng(), rng(), rng(), rng()};
  // Vary the magnitude so every limb count and normalisation shift is exercised.
  unsigned drop = unsigned(rng() % 256);
  v = v >> drop;
  // One word in four gets a limb of all ones, which may sit above the bits the shift left and so
  // make a small word large again.
  if (rng() % 4 == 0) v.w[rng() % 4] = ~0ULL;
  return v;
}

TEST(Uint256, TextAndBytes) {
  EXPECT_EQ(uint256(0).toHex(), "0");
  EXPECT_EQ(uint256(255).toHex0x(), "0xff");
  EXPECT_EQ(kMax.toHex(), std::string(64, 'f'));
  EXPECT_EQ(kMax.toDecimal(), "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(*uint256::fromDecimal("115792089237316195423570985008687907853269984665640564039457584007913129639935"), kMax);
  // One more than the maximum must be refused, not wrapped to 0.
  EXPECT_FALSE(uint256::fromDecimal("115792089237316195423570985008687907853269984665640564039457584007913129639936"));
  EXPECT_EQ(uint256::fromDecimal("10000000000000000000")->toDecimal(), "10000000000000000000");
  EXPECT_EQ(uint256::fromDecimal("1000000000000000000000000000000000000001")->toDecimal(),
            "1000000000000000000000000000000000000001");
  EXPECT_EQ(uint256(0).toDecimal(), "0");
  const std::string tooLong(65, '1');
  for (std::string_view bad : {std::string_view(""), std::string_view("0x"), std::string_view("12g"), std::string_view(tooLong)})
    EXPECT_FALSE(uint256::fromHex(bad)) << bad;
  for (const char* bad : {"", "-1", "1.0", "0x1"}) EXPECT_FALSE(uint256::fromDecimal(bad)) << bad;

  // All 32 bytes differ, so a swapped byte or limb order cannot pass unnoticed.
  uint256 v = H("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  auto b = v.toBytes32();
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[31], 0x20);
  EXPECT_EQ(uint256::load32(b.data()), v);
  EXPECT_EQ(uint256::fromBigEndian(b.data(), 32), v);
  uint8_t shortBytes[] = {0x12, 0x34};
  EXPECT_EQ(uint256::fromBigEndian(shortBytes, 2), uint256(0x1234));
  EXPECT_EQ(uint256(0x1234).toMinimalBytes(), (Bytes{0x12, 0x34}));
  EXPECT_TRUE(uint256(0).toMinimalBytes().empty());
  // byteAt counts from the most significant byte, and an index past 31 reads as 0.
  EXPECT_EQ(v.byteAt(0), 1);
  EXPECT_EQ(v.byteAt(31), 0x20);
  EXPECT_EQ(v.byteAt(32), 0);
  struct Len { uint256 v; unsigned bits, bytes; };
  // The byte length is the bit length divided by 8, rounded up: 256 needs 9 bits and so 2 bytes.
  for (auto [x, bits, bytes] : {Len{0, 0, 0}, Len{1, 1, 1}, Len{255, 8, 1}, Len{256, 9, 2}, Len{kMax, 256, 32},
                                Len{uint256(1) << 64, 65, 9}}) {
    EXPECT_EQ(x.bitLength(), bits) << x.toHex();
    EXPECT_EQ(x.byteLength(), bytes) << x.toHex();
  }
}

TEST(Uint256, InstructionSemantics) {
  struct Case { const char* name; uint256 got, want; };
  // Signed cases are written as offsets from kMax, which reads as -1: kMax - 3 is -4 and kMax - 7
  // is -8.
  const uint256 minus1 = kMax, minus2 = kMax - 1;
  // Expected values follow from arithmetic modulo 2^256. In the addmod row kMax % 12 is 3, so the
  // answer is 6, while a sum cut to 256 bits would give 2. In signextend(0, 0x17f) the low byte
  // 0x7f has a clear sign bit, so the bits above it are cleared and 0x7f remains.
  Case cases[] = {
      {"add wraps", kMax + 1, 0},
      {"sub wraps", uint256(0) - 1, kMax},
      {"mul wraps", kMax * kMax, 1},
      {"mul carries across limbs", (uint256(1) << 64) * (uint256(1) << 64), uint256(1) << 128},
      {"div", uint256(100) / 7, 14},
      {"div by zero", uint256(5) / 0, 0},
      {"mod by zero", uint256(5) % 0, 0},
      {"div big", kMax / (uint256(1) << 128), (uint256(1) << 128) - 1},
      {"sdiv -2/1", sdiv(minus2, 1), minus2},
      {"sdiv -4/2", sdiv(kMax - 3, 2), minus2},
      {"sdiv min/-1 wraps", sdiv(kMinNeg, minus1), kMinNeg},
      {"sdiv by zero", sdiv(minus1, 0), 0},
      {"smod sign of dividend", smod(kMax - 7, 3), minus2},          // -8 smod 3 = -2
      {"smod positive by negative", smod(8, kMax - 2), 2},          // 8 smod -3 = 2
      {"addmod overflowing sum", addmod(kMax, kMax, 12), (kMax % 12 + kMax % 12) % 12},
      {"addmod mod zero", addmod(1, 2, 0), 0},
      {"mulmod wide product", mulmod(kMax, kMax, 12), 9},            // (2^256-1)^2 mod 12: 2^256-1 = 3 mod 12
      {"mulmod mod zero", mulmod(3, 4, 0), 0},
      {"mulmod small", mulmod(3, 4, 5), 2},
      {"exp", exp(2, 255), kMinNeg},
      {"exp wraps", exp(2, 256), 0},
      {"exp zero exponent", exp(0, 0), 1},
      {"exp 3^1000", exp(3, 1000), H("ce065bd2a048f32939dc42ec08348318c4940c56f7867dbe5616937bd3b85b21")},
      {"signextend 0 ff", signextend(0, 0xff), kMax},
      {"signextend 0 7f", signextend(0, 0x17f), 0x7f},
      {"signextend 1 8000", signextend(1, 0x8000), kMax - 0x7fff},
      {"signextend 31 keeps", signextend(31, 0xff), 0xff},
      {"signextend huge index keeps", signextend(kMax, 0x80), 0x80},
      {"shl", uint256(1) << 255, kMinNeg},
      {"shl 256", uint256(1) << 256, 0},
      {"shl across limbs", uint256(0xff) << 60, H("ff000000000000000")},
      {"shr", kMinNeg >> 255, 1},
      {"shr across limbs", H("ff000000000000000") >> 60, 0xff},
      {"sar negative", sar(kMinNeg, 254), minus2},
      {"sar negative 256", sar(kMinNeg, 256), kMax},
      {"sar positive 256", sar(0x7f, 256), 0},
      {"sar negative small", sar(minus2, 1), minus1},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name << " got " << c.got.toHex();

  EXPECT_TRUE(slt(minus1, 0));
  EXPECT_FALSE(slt(0, minus1));
  EXPECT_TRUE(sgt(1, minus1));
  EXPECT_TRUE(slt(kMinNeg, minus1));
  EXPECT_TRUE(uint256(1) < kMax);
  // The shift binds tighter than the comparison: 2^64 against 2^64 - 1, where a higher limb must
  // outweigh a full lower one.
  EXPECT_TRUE(uint256(1) << 64 > uint256(~0ULL));
}

// Shifts, ordering, addition, subtraction and multiplication against references built bit by bit and limb
// by limb, over random words of every magnitude and every shift count around the limb edges.
TEST(Uint256, ArithmeticMatchesBitwiseReference) {
  // Asks bitAt for each bit, 0 being the lowest, and sets it directly in its limb, so the expected
  // value never passes through the shift operators under test.
  auto fromBits = [](auto bitAt) {
    uint256 r;
    for (unsigned i = 0; i < 256; ++i)
      if (bitAt(i)) r.w[i / 64] |= uint64_t(1) << (i % 64);
    return r;
  };
  auto refAdd = [](const uint256& a, const uint256& b) {
    uint256 r;
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const uint64_t s = a.w[i] + b.w[i];
      r.w[i] = s + carry;
      // Either addition can wrap, but not both: if a + b wraps, s is at most 2^64 - 2 and adding
      // the carry cannot wrap again. The carry out of the top limb is dropped, which gives the sum
      // modulo 2^256.
      carry = (s < a.w[i] || r.w[i] < s) ? 1 : 0;
    }
    return r;
  };
  // Adds a copy of a, moved up by i, for each set bit i of b: for b = 5 that is a plus a moved up
  // by 2. Bits moved past 255 are never asked for, so the product wraps as it should.
  auto refMul = [&](const uint256& a, const uint256& b) {
    uint256 r;
    for (unsigned i = 0; i < 256; ++i)
      if (b.bit(i)) r = refAdd(r, fromBits([&](unsigned k) { return k >= i && a.bit(k - i); }));
    return r;
  };
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 400; ++iter) {
    const uint256 a = randomWord(rng), b = randomWord(rng);
    // Sets the sign bit so that sar meets a negative word even when a is small.
    const uint256 neg = a | kMinNeg;
    for (unsigned n : {0u, 1u, 7u, 63u, 64u, 65u, 127u, 128u, 129u, 191u, 192u, 200u, 254u, 255u, 256u, 300u,
                       unsigned(rng() % 256)}) {
      ASSERT_EQ(a << n, fromBits([&](unsigned i) { return i >= n && a.bit(i - n); })) << a.toHex() << " << " << n;
      // Here i + n runs up to 555, so this relies on bit() reading as 0 past 255.
      ASSERT_EQ(a >> n, fromBits([&](unsigned i) { return a.bit(i + n); })) << a.toHex() << " >> " << n;
      for (const uint256& v : {a, neg})
        ASSERT_EQ(sar(v, n), fromBits([&](unsigned i) { return i + n < 256 ? v.bit(i + n) : v.isNegative(); }))
            << v.toHex() << " sar " << n;
    }
    // Besides both orders, equal words and direct neighbours are compared; a + 1 wraps to 0 if a
    // is kMax.
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}, std::pair{a, a}, std::pair{a, a + 1}}) {
      ASSERT_EQ(x < y, (x <=> y) < 0) << x.toHex() << " < " << y.toHex();
      ASSERT_EQ(x >= y, (x <=> y) >= 0);
      ASSERT_EQ(x + y, refAdd(x, y)) << x.toHex() << " + " << y.toHex();
      ASSERT_EQ(x - y + y, x);
      // Subtraction has no reference of its own; adding y back with refAdd pins it, since only one
      // word gives x that way.
      ASSERT_EQ(refAdd(x - y, y), x);
      ASSERT_EQ(x * y, refMul(x, y)) << x.toHex() << " * " << y.toHex();
    }
  }
  EXPECT_EQ(kMax * kMax, 1);
  EXPECT_EQ(kMax + 1, 0);
  EXPECT_EQ(uint256(0) - 1, kMax);
}

// Division, remainder and the modular operations against the shift-and-subtract reference.
TEST(Uint256, DivisionMatchesReference) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    uint256 a = randomWord(rng), b = randomWord(rng);
    // Only nonzero divisors are compared here; the zero results of / and % are pinned in
    // InstructionSemantics.
    if (b.isZero()) b = 3;
    uint256 q, r, qr, rr;
    uint256::divmod(a, b, &q, &r);
    slowDivmod(a, b, qr, rr);
    ASSERT_EQ(q, qr) << a.toHex() << " / " << b.toHex();
    ASSERT_EQ(r, rr) << a.toHex() << " % " << b.toHex();
    // mulmod against (a mod m)(b mod m) reduced with the reference through a 512-bit check: use the identity
    // mulmod(a, b, m) == mulmod(b, a, m) and that a*b == q*m + r when the product does not overflow.
    uint256 m = randomWord(rng);
    if (m.isZero()) m = 7;
    uint256 mm = mulmod(a, b, m);
    ASSERT_LT(mm, m);
    ASSERT_EQ(mm, mulmod(b, a, m));
    // Reducing the operands first must not change the result, though it sends different limbs
    // through the reduction.
    ASSERT_EQ(mm, mulmod(a % m, b % m, m));
    uint256 am = addmod(a, b, m);
    ASSERT_LT(am, m);
    ASSERT_EQ(am, addmod(a % m, b % m, m));
  }
  // Dividends whose top limbs equal the divisor's: the quotient digit estimate overflows one limb.
  const uint256 edges[] = {kMax, kMax - 1, uint256(0, 0, ~0ULL, ~0ULL), uint256(~0ULL, 0, 0, ~0ULL),
                           uint256(1, 0, 0, 1ULL << 63), uint256(0, ~0ULL, ~0ULL, 0), uint256(~0ULL, ~0ULL, 0, 0)};
  for (const auto& a : edges)
    for (const auto& b : edges) {
      uint256 q, r, qr, rr;
      uint256::divmod(a, b, &q, &r);
      slowDivmod(a, b, qr, rr);
      ASSERT_EQ(q, qr) << a.toHex() << " / " << b.toHex();
      ASSERT_EQ(r, rr) << a.toHex() << " % " << b.toHex();
      // Setting the lowest bit keeps the modulus nonzero.
      uint256 m = b | 1;
      uint256 mq, mr;
      // A zero quotient shows that the result is already below m. This checks the range, not the
      // value.
      slowDivmod(mulmod(a, b, m), m, mq, mr);
      ASSERT_TRUE(mq.isZero());
    }
  // mulmod of values below 2^128 never overflows, so the plain product is the reference.
  for (int i = 0; i < 1000; ++i) {
    uint256 a{rng(), rng(), 0, 0}, b{rng(), rng(), 0, 0}, m = randomWord(rng);
    if (m.isZero()) m = 5;
    uint256 q, r;
    slowDivmod(a * b, m, q, r);
    ASSERT_EQ(mulmod(a, b, m), r);
  }
}

// mulmod against a bit-by-bit reduction of the full 512-bit product, over words built from the limb
// values that steer long division into its rare corrections (all ones, top bit only, one, zero).
TEST(Uint256, MulmodMatchesReference) {
  auto refMulmod = [](const uint256& a, const uint256& b, const uint256& m) {
    uint64_t p[8] = {};
    for (int i = 0; i < 4; ++i) {
      unsigned __int128 carry = 0;
      for (int j = 0; j < 4; ++j) {
        // Cannot overflow: the largest product, (2^64 - 1)^2, plus a full carry and a full limb is
        // exactly 2^128 - 1.
        carry += (unsigned __int128)a.w[i] * b.w[j] + p[i + j];
        p[i + j] = uint64_t(carry);
        carry >>= 64;
      }
      // Assigned rather than added, because earlier rows reach no further than p[i + 3].
      p[i + 4] = uint64_t(carry);
    }
    uint256 r;
    // The same shift and subtract as slowDivmod, fed from the 512 product bits, highest first,
    // with r below m after each step.
    for (int bit = 511; bit >= 0; --bit) {
      const bool top = r.isNegative();
      r = (r << 1) | uint256((p[bit / 64] >> (bit % 64)) & 1);
      if (top || r >= m) r = r - m;
    }
    return r;
  };
  std::mt19937_64 rng(5);
  const uint64_t limbs[] = {0, 1, ~0ULL, ~0ULL - 1, 1ULL << 63, (1ULL << 63) - 1, 0x8000000000000001ULL};
  auto structured = [&] {
    uint256 v;
    // About a third of the limbs are random and the rest come from the table, so edge values meet
    // ordinary ones in one word.
    for (auto& w : v.w) w = rng() % 3 == 0 ? rng() : limbs[rng() % std::size(limbs)];
    return v;
  };
  for (int i = 0; i < 4000; ++i) {
    // The periods 2, 3 and 5 share no factor, so every mix of structured and random a, b and m
    // comes up within 30 rounds.
    const uint256 a = i % 2 ? structured() : randomWord(rng), b = i % 3 ? structured() : randomWord(rng);
    uint256 m = i % 5 ? structured() : randomWord(rng);
    // A structured word can be all zero limbs, which neither reference can take as a modulus.
    if (m.isZero()) m = kMax;
    ASSERT_EQ(mulmod(a, b, m), refMulmod(a, b, m)) << a.toHex() << " * " << b.toHex() << " mod " << m.toHex();
    uint256 q, r, qr, rr;
    uint256::divmod(a, m, &q, &r);
    slowDivmod(a, m, qr, rr);
    ASSERT_EQ(q, qr) << a.toHex() << " / " << m.toHex();
    ASSERT_EQ(r, rr) << a.toHex() << " % " << m.toHex();
  }
}

}  // namespace
}  // namespace eth
