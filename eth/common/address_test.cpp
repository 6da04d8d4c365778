/*
 * Checks the text forms of Address and Hash: checksum output, lenient decoding, and strict parsing
 * with its errors. Expected values are literal texts, so most checks do not depend on another
 * conversion being right.
 */
#include "eth/common/address.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth {

TEST(Address, ChecksumText) {
  // Published checksum examples: all caps, all lower, mixed.
  for (const char* s : {"0x52908400098527886E0F7030069857D2E4169EE7", "0xde709f2102306220921060314715629080e2fb77",
                        "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    // parseAddress ignores letter case and keeps only the bytes, so the mixed case compared below
    // must be computed anew by hex().
    auto a = parseAddress(s);
    ASSERT_TRUE(a) << s;
    EXPECT_EQ(a->hex(), s);
    EXPECT_EQ(toChecksumHex(*a), s);
  }
  EXPECT_EQ(Address().lowerHex(), "0x0000000000000000000000000000000000000000");
}

TEST(Address, LenientHexToAddress) {
  struct Case { const char* in; const char* want; };
  for (auto [in, want] : {
           Case{"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
           Case{"5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED", "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
           Case{"0X01", "0000000000000000000000000000000000000001"},
           Case{"0x123", "0000000000000000000000000000000000000123"},     // odd: leading zero digit
           Case{"0x12g4", "0000000000000000000000000000000000000012"},    // stops at 'g'
           Case{"0x1g", "0000000000000000000000000000000000000001"},
           Case{"", "0000000000000000000000000000000000000000"},
           Case{"0x", "0000000000000000000000000000000000000000"},
           Case{"zz", "0000000000000000000000000000000000000000"},
           // longer than 20 bytes: the last 20 bytes are kept
           Case{"0xaabb5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
       }) {
    // Comparing all 40 digits also checks the alignment: short inputs must have their zeros in
    // front, not behind.
    EXPECT_EQ(toHex(HexToAddress(in).view()), want) << in;
  }
}

TEST(Address, StrictParsingAndHash) {
  EXPECT_TRUE(IsHexAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"));
  EXPECT_TRUE(IsHexAddress("5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"));
  // In order: 39 digits, 41 digits, the right length with a 'g' at the end, and no text.
  for (const char* bad : {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beae", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaedd",
                          "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaeg", ""}) {
    EXPECT_FALSE(IsHexAddress(bad)) << bad;
    EXPECT_EQ(parseAddress(bad).error().message, "invalid address") << bad;
  }
  Hash h = keccak256("");
  // The Keccak-256 hash of empty input; SHA3-256 pads differently and would give another value.
  EXPECT_EQ(h.hex(), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(*parseHash(h.hex()), h);
  // A single digit must decode to the byte 1 and land in the last place, as the one-byte input
  // does.
  EXPECT_EQ(HexToHash("0x1"), BytesToHash(Bytes{1}));
  EXPECT_FALSE(parseHash("0x1234"));
  Hash32 raw = h;  // converts back
  EXPECT_EQ(raw, keccak256(""));
  // The first and third entries are equal and collapse into one, which needs std::hash and
  // equality to agree on the same bytes.
  std::unordered_set<Address> set{HexToAddress("0x1"), HexToAddress("0x2"), HexToAddress("0x1")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace eth
