#include "src/util/encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vyn::util::encoding {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base58Test, Vectors) {
  struct Case {
    Bytes in;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
      {bytesOf("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {bytesOf("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {{0xff}, "5Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(c.in), c.text);
    auto back = Base58Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.in) << c.text;
  }
}

TEST(Base58Test, RejectsCharactersOutsideAlphabet) {
  for (std::string_view bad : {"0", "1O", "abcI", "l", "a b", "+"}) {
    EXPECT_FALSE(Base58Decode(bad)) << bad;
  }
  EXPECT_EQ(Base58Decode("12O").error(), "invalid base58 character 'O' at 2");
}

TEST(Base64Test, Vectors) {
  struct Case {
    Bytes in;
    std::string std, url, rawStd, rawURL;
  } cases[] = {
      {{}, "", "", "", ""},
      {bytesOf("f"), "Zg==", "Zg==", "Zg", "Zg"},
      {bytesOf("fo"), "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {bytesOf("foo"), "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {bytesOf("foob"), "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {{0xfb, 0xff}, "+/8=", "-_8=", "+/8", "-_8"},
      {{0xfb, 0xef, 0xbe}, "++++", "----", "++++", "----"},
  };
  for (const auto& c : cases) {
    const std::pair<Base64Format, const std::string*> forms[] = {
        {kBase64Std, &c.std}, {kBase64URL, &c.url}, {kBase64RawStd, &c.rawStd}, {kBase64RawURL, &c.rawURL}};
    for (auto [f, text] : forms) {
      EXPECT_EQ(Base64Encode(c.in, f), *text);
      auto back = Base64Decode(*text, f);
      ASSERT_TRUE(back) << *text;
      EXPECT_EQ(*back, c.in);
    }
  }
}

TEST(Base64Test, StrictDecoding) {
  struct Case {
    std::string_view in;
    Base64Format f;
    std::string_view err;  // "" when it decodes
  } cases[] = {
      {"Zg==", kBase64Std, ""},
      {"Zm9v\r\nYg==", kBase64Std, ""},
      {"Zg", kBase64Std, "illegal base64 data at input byte 2"},  // padding missing
      {"Zg=", kBase64Std, "illegal base64 data at input byte 3"},
      {"Zg===", kBase64Std, "illegal base64 data at input byte 4"},
      {"Zg==", kBase64RawStd, "illegal base64 data at input byte 2"},
      {"Zh==", kBase64Std, "illegal base64 data at input byte 1"},  // unused bits set
      {"-_8=", kBase64Std, "illegal base64 data at input byte 0"},
      {"+/8=", kBase64URL, "illegal base64 data at input byte 0"},
      {"Z", kBase64RawStd, "illegal base64 data at input byte 0"},
      {"Zm9v=", kBase64Std, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", kBase64Std, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.f);
    if (c.err.empty())
      EXPECT_TRUE(r) << c.in;
    else
      EXPECT_EQ(r ? std::string("decoded") : r.error(), c.err) << c.in;
  }
}

TEST(UvarintTest, RoundTripAndLength) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t x;
    Bytes enc;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {kMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUvarint(c.x), c.enc) << c.x;
    EXPECT_EQ(LenUvarint(c.x), c.enc.size()) << c.x;
    Bytes withTail = c.enc;
    withTail.push_back(0x55);
    auto r = ReadUvarint(withTail);
    ASSERT_TRUE(r) << c.x;
    EXPECT_EQ(r->value, c.x);
    EXPECT_EQ(r->length, c.enc.size());
  }
}

TEST(UvarintTest, IncompleteAndOverflowAreDistinct) {
  struct Case {
    Bytes in;
    VarintError err;
  } cases[] = {
      {{}, VarintError::Incomplete},
      {{0x80}, VarintError::Incomplete},
      {{0xff, 0xff, 0xff}, VarintError::Incomplete},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, VarintError::Overflow},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00}, VarintError::Overflow},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, VarintError::Overflow},
  };
  for (const auto& c : cases) {
    auto r = ReadUvarint(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.err) << VarintErrorText(c.err);
  }
  EXPECT_NE(VarintErrorText(VarintError::Incomplete), VarintErrorText(VarintError::Overflow));
}

}  // namespace
}  // namespace vyn::util::encoding
