/*
 * Pins the conversions of BigInt and the hexutil encoders and decoders at the values where their
 * behaviour changes: zero, negative numbers, and the first number past 64 or 256 bits. A
 * conversion that fails gives a result that tests as false, and the hexutil decoders also carry a
 * message that is compared with the expected constant.
 */
#include "eth/common/bigint.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/common/hexutil.hpp"

namespace eth {

TEST(BigInt, TextBytesAndWordConversions) {
  const char* k2_256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
  auto big = *BigInt::fromDecimal(k2_256);
  EXPECT_EQ(big.toHex(), "1" + std::string(64, '0'));
  EXPECT_EQ(big.bitLength(), 257u);
  // 2^256 needs 257 bits, one more than uint256 holds, so the conversion fails; one less is
  // exactly the maximum.
  EXPECT_FALSE(big.toUint256());
  EXPECT_EQ(*(big - 1).toUint256(), uint256::max());
  EXPECT_EQ(BigInt(uint256::max()) + 1, big);
  // A leading zero byte is accepted on input but not written back: 00ff01 returns as ff01, and
  // zero has no bytes at all.
  EXPECT_EQ(toHex(BigInt::fromBigEndian(*fromHex("00ff01")).toBigEndian()), "ff01");
  EXPECT_TRUE(BigInt(0).toBigEndian().empty());
  EXPECT_EQ(BigInt::fromHex("-0x10")->toDecimal(), "-16");
  EXPECT_LT(*BigInt::fromDecimal("-5"), BigInt(3));
  // Division truncates toward zero: 7 / -2 is -3.5 and gives -3, where rounding down would give
  // -4.
  EXPECT_EQ((BigInt(7) / BigInt(-2)).toDecimal(), "-3");
  EXPECT_TRUE(BigInt(~0UL).fitsUint64());
  EXPECT_FALSE((BigInt(~0UL) + 1).fitsUint64());
  for (const char* bad : {"", "-", "1x", "+1", " 1"}) EXPECT_FALSE(BigInt::fromDecimal(bad)) << bad;
  for (const char* bad : {"", "0x", "0xg"}) EXPECT_FALSE(BigInt::fromHex(bad)) << bad;
}

TEST(HexUtil, QuantitiesAndData) {
  using namespace hexutil;
  EXPECT_EQ(encodeUint64(0), "0x0");
  EXPECT_EQ(encodeUint64(0x1234), "0x1234");
  EXPECT_EQ(encodeUint64(~0ULL), "0xffffffffffffffff");
  EXPECT_EQ(encodeUint256(uint256(0)), "0x0");
  // The words run from the least significant up, so a 1 in second place is 2^64: a one and sixteen
  // zero digits.
  EXPECT_EQ(encodeUint256(uint256(0, 1, 0, 0)), "0x10000000000000000");
  EXPECT_EQ(encodeBig(BigInt(-255)), "-0xff");
  EXPECT_EQ(encodeData({}), "0x");
  // Data keeps two digits for each byte, leading zeros included, unlike a quantity.
  EXPECT_EQ(encodeData(Bytes{0, 0xab}), "0x00ab");

  EXPECT_EQ(*decodeUint64("0x0"), 0u);
  EXPECT_EQ(*decodeUint64("0xFFffffffffffffff"), ~0ULL);
  EXPECT_EQ(*decodeUint256("0x" + std::string(64, 'f')), uint256::max());
  EXPECT_EQ(decodeBig("0x100")->toDecimal(), "256");
  struct Case { const char* in; const char* err; };
  for (auto [in, err] : {Case{"", kErrEmptyString}, Case{"12", kErrMissingPrefix}, Case{"0x", kErrEmptyNumber},
                         Case{"0x01", kErrLeadingZero}, Case{"0xg", kErrSyntax},
                         Case{"0x10000000000000000", kErrUint64Range}}) {
    auto r = decodeUint64(in);
    // Stops here if decoding succeeded, since error() may be read only on a failed result.
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message, err) << in;
  }
  EXPECT_EQ(decodeUint256("0x1" + std::string(64, '0')).error().message, kErrBig256Range);
  EXPECT_EQ(*decodeData("0x00ab"), (Bytes{0, 0xab}));
  EXPECT_TRUE(decodeData("0x")->empty());
  // As data, "0x" is a valid empty string, while the number decoder above rejects it as
  // kErrEmptyNumber.
  for (auto [in, err] : {Case{"", kErrEmptyString}, Case{"00", kErrMissingPrefix}, Case{"0x0", kErrOddLength},
                         Case{"0xzz", kErrSyntax}}) {
    auto r = decodeData(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message, err) << in;
  }
}

}  // namespace eth
