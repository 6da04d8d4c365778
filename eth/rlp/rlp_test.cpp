/*
 * Pins the RLP encoder, the strict decoder and the ListReader to exact bytes and exact error
 * messages. Encoded values are compared as hex text, and malformed inputs are written as hex
 * literals that hx turns into bytes. The reader test encodes one list and consumes its fields in
 * order, so each expectation there depends on the reads before it.
 */
#include "eth/rlp/rlp.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"

namespace eth::rlp {
namespace {
// The result is dereferenced with no test, so the argument must be valid hex.
Bytes hx(std::string_view s) { return *fromHex(s); }
}  // namespace

TEST(Rlp, EncodeScalarsAndLists) {
  EXPECT_EQ(toHex(encodeUint(0)), "80");
  EXPECT_EQ(toHex(encodeUint(0x7f)), "7f");
  EXPECT_EQ(toHex(encodeUint(0x80)), "8180");
  EXPECT_EQ(toHex(encodeUint(0x0400)), "820400");
  EXPECT_EQ(toHex(encodeUint(~0ULL)), "88ffffffffffffffff");
  // The limbs run from least to most significant, so this is 2^64: nine bytes, 01 and eight zeros,
  // behind the header 0x80 + 9 = 0x89.
  EXPECT_EQ(toHex(encodeUint(uint256(0, 1, 0, 0))), "89010000000000000000");
  EXPECT_EQ(toHex(encodeString("")), "80");
  EXPECT_EQ(toHex(encodeString("dog")), "83646f67");
  // The byte 0 is its own encoding, while the integer 0 above is the empty string, 80.
  EXPECT_EQ(toHex(encodeBytes(Bytes{0})), "00");
  std::string s55(55, 'a'), s56(56, 'a');
  // The short form ends at 55 bytes, 0x80 + 55 = 0xb7; at 56 the header becomes b8 and one length
  // byte, 0x38.
  EXPECT_EQ(toHex(encodeString(s55)).substr(0, 2), "b7");
  EXPECT_EQ(toHex(encodeString(s56)).substr(0, 4), "b838");
  EXPECT_EQ(toHex(Encoder().bigEndianUint(hx("000001")).out()), "01");

  Encoder e;
  size_t outer = e.beginList();
  e.string("cat").string("dog");
  size_t inner = e.beginList();
  e.endList(inner);
  e.endList(outer);
  // The payload is 4 + 4 + 1 = 9 bytes, hence 0xc0 + 9 = c9.
  EXPECT_EQ(toHex(e.out()), "c98363617483646f67c0");

  Encoder big;
  size_t m = big.beginList();
  for (int i = 0; i < 60; ++i) big.uint(1);
  big.endList(m);
  // Sixty one-byte items need the long form: f8 announces one length byte, 3c is 60, and 01 is the
  // first item.
  EXPECT_EQ(toHex(big.out()).substr(0, 6), "f83c01");
  EXPECT_EQ(encodeList({encodeString("cat"), encodeString("dog")}), hx("c88363617483646f67"));
}

TEST(Rlp, StrictDecodingErrors) {
  struct Case { const char* hex; const char* err; };
  for (auto [h, err] : {
           // A header claiming more than the input holds gives kErrValueTooLarge: 83646f announces
           // three payload bytes and has two.
           Case{"", kErrEmpty},
           Case{"8100", kErrCanonSize},        // single byte below 0x80 must stand alone
           Case{"817f", kErrCanonSize},
           Case{"b800", kErrCanonSize},        // long form for a short string
           Case{"b90001" "00", kErrCanonSize}, // leading zero in the size
           Case{"f80100", kErrCanonSize},
           Case{"83646f", kErrValueTooLarge},
           Case{"bf0f000000000000021111", kErrValueTooLarge},
           Case{"c3646f", kErrValueTooLarge},
           Case{"81", kErrValueTooLarge},
           Case{"b8", kErrValueTooLarge},
           Case{"8080", kErrMoreThanOne},
       }) {
    auto r = decode(hx(h));
    ASSERT_FALSE(r) << h;
    EXPECT_EQ(r.error().message, err) << h;
  }
  EXPECT_TRUE(decode(hx("8080"), /*allowTrailing=*/true));
}

TEST(Rlp, ListReaderFields) {
  // [nonce 5, addr, hash, [1, 2], "x"]
  Encoder e;
  Address a = HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  Hash h = HexToHash("0xff");
  size_t m = e.beginList();
  e.uint(5).address(a).hash(h);
  size_t in = e.beginList();
  e.uint(1).uint(2);
  e.endList(in);
  e.string("x");
  e.endList(m);

  auto r = ListReader::open(e.out());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->uint64(), 5u);
  EXPECT_EQ(*r->address(), a);
  EXPECT_EQ(*r->hash(), h);
  auto sub = r->list();
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub->uint256v(), uint256(1));
  EXPECT_EQ(*sub->uint64(), 2u);
  EXPECT_TRUE(sub->finish());
  // The string "x" is still unread here; a failed finish consumes nothing, so the read below still
  // gets it.
  EXPECT_FALSE(r->finish());
  EXPECT_EQ(r->finish().error().message, kErrTooMany);
  EXPECT_EQ(asString(*r->bytes()), "x");
  EXPECT_TRUE(r->finish());
  EXPECT_EQ(r->next().error().message, kErrTooFew);
  EXPECT_EQ(*countItems(ListReader::open(e.out()).value().next()->raw), 1u);

  // The error of reading the first field of a list.
  auto err = [](const char* h, int what) -> std::string {
    Bytes in = hx(h);
    auto lr = ListReader::open(in);
    EXPECT_TRUE(lr) << h;
    switch (what) {
      case 0: { auto v = lr->uint64(); return v ? "" : v.error().message; }
      case 1: { auto v = lr->list(); return v ? "" : v.error().message; }
      default: { auto v = lr->address(); return v ? "" : v.error().message; }
    }
  };
  EXPECT_EQ(err("c28100", 0), kErrCanonSize);
  EXPECT_EQ(err("c3820001", 0), kErrCanonInt);
  EXPECT_EQ(err("c100", 0), kErrCanonInt);
  EXPECT_EQ(err("ca89010000000000000000", 0), kErrUintOverflow);
  EXPECT_EQ(err("c1c0", 0), kErrExpectedString);
  // Inside a list the bound is the list's payload: 83 claims three bytes where one is left, and
  // the error is kErrElemTooLarge.
  EXPECT_EQ(err("c28364", 0), kErrElemTooLarge);
  EXPECT_EQ(err("c101", 1), kErrExpectedList);
  EXPECT_EQ(err("c3820102", 2), "rlp: input string too short for address");
  EXPECT_EQ(ListReader::open(hx("80")).error().message, kErrExpectedList);
}

}  // namespace eth::rlp
