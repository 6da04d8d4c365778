/*
 * Checks the Base58, Base64 and varint codecs with fixed vectors, round trips and exact error
 * texts. Base58 results are also compared with referenceEncode, a slow conversion that shares no
 * code with the codec, so a mistake made alike in encoding and decoding still shows. Input lengths
 * are chosen around the points where the decoders change loops: 400 Base58 digits, and whole
 * groups of four Base64 characters. Generated bytes come from fixed seeds, so a failing case
 * repeats on the next run. ASSERT_TRUE precedes the reading of a decoded value, because a failed
 * std::expected holds none.
 */
#include "src/util/encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

#include <limits>
#include <vector>

namespace vyn::util::encoding {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base58Test, Vectors) {
  // Both directions are checked against the same pair. For 0xff the number is 255 = 4 * 58 + 23,
  // and the digits 4 and 23 are '5' and 'Q'. Zero bytes in front add no digits, only one '1'
  // apiece, so {0} is "1" and not the empty text.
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
  // The position counts from the start of the whole text, including the leading '1' that the
  // decoder strips off first.
  EXPECT_EQ(Base58Decode("12O").error(), "invalid base58 character 'O' at 2");
}

// Digit-at-a-time conversions: the plain definition the word-at-a-time codec must agree with.
std::string referenceEncode(const Bytes& b) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) ++zeros;
  std::vector<int> digits;
  for (std::size_t i = zeros; i < b.size(); ++i) {
    // Each input byte multiplies the number so far by 256 and adds itself. The carry stays at 255
    // or less, since (57 * 256 + 255) / 58 rounds down to 255, so int is wide enough at any
    // length.
    int carry = b[i];
    for (auto& d : digits) {
      carry += d << 8;
      d = carry % 58;
      carry /= 58;
    }
    // What is left of the carry can need two digits: 255 on an empty number appends 23 and then 4,
    // least significant first.
    for (; carry > 0; carry /= 58) digits.push_back(carry % 58);
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

TEST(Base58Test, AgreesWithDigitAtATimeConversion) {
  std::uint32_t x = 12345;
  // The multiplication wraps modulo 2^32 by design. Callers take the top byte, because the low
  // bits of such a generator repeat after short periods.
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  // Every length up to 40 is tried, then steps of 13 that land exactly on 300.
  for (std::size_t len = 0; len <= 300; len += (len < 40 ? 1 : 13)) {
    for (int leadingZeros : {0, 1, 3}) {
      Bytes b(static_cast<std::size_t>(leadingZeros), 0);
      for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(next() >> 24));
      const std::string want = referenceEncode(b);
      ASSERT_EQ(Base58Encode(b), want) << len;
      auto back = Base58Decode(want);
      ASSERT_TRUE(back);
      ASSERT_EQ(*back, b) << len;
    }
  }
  // Texts that no encoder wrote decode to the number they spell: every text of up to 3 digits.
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (char a : alphabet)
    for (char c : alphabet) {
      // The last digit is fixed at 'z' (57), which gives 58 * 58 = 3364 texts. Those that begin
      // with '1' must come back with that '1', as in "11z", which decodes to {0, 0, 57}.
      const std::string t = {a, c, 'z'};
      auto d = Base58Decode(t);
      ASSERT_TRUE(d);
      EXPECT_EQ(referenceEncode(*d), t);
    }
  // Every byte value on its own, and the largest values of each length.
  for (int v = 0; v < 256; ++v) {
    const Bytes one{static_cast<std::uint8_t>(v)};
    EXPECT_EQ(Base58Encode(one), referenceEncode(one));
  }
  for (std::size_t n = 1; n <= 40; ++n) EXPECT_EQ(Base58Encode(Bytes(n, 0xff)), referenceEncode(Bytes(n, 0xff))) << n;
}

// Texts past the length where the conversion changes method: both methods must spell the same numbers.
TEST(Base58Test, LongTextsDecodeAsShortOnesDo) {
  std::uint32_t x = 777;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  // Up to 292 bytes give at most 399 digits and stay in the limb loop, while 300 bytes and more
  // exceed 400 digits and go to GMP. Leading '1's do not count towards that limit, so both values
  // of leadingZeros take the same path.
  for (std::size_t len : {280u, 290u, 291u, 292u, 293u, 300u, 511u, 1024u, 3001u}) {
    for (int leadingZeros : {0, 2}) {
      Bytes b(static_cast<std::size_t>(leadingZeros), 0);
      for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(next() >> 24));
      // Without this a random zero here would turn into one more '1' and shorten the number,
      // moving a length near the limit to the other method.
      b[static_cast<std::size_t>(leadingZeros)] |= 1;  // no further leading zero
      const std::string text = referenceEncode(b);
      auto back = Base58Decode(text);
      ASSERT_TRUE(back) << len;
      ASSERT_EQ(*back, b) << len;
    }
  }
  // The largest number of each length, and a bad character deep in a long text.
  for (std::size_t n : {401u, 402u, 2000u}) {
    // n digits of 57 spell 58^n - 1, which puts the most strain on the limb buffer's size
    // estimate. 401 is the shortest text that takes the GMP path.
    const std::string nines(n, 'z');
    auto d = Base58Decode(nines);
    ASSERT_TRUE(d);
    EXPECT_EQ(referenceEncode(*d), nines) << n;
  }
  std::string bad(5000, '2');
  bad[4321] = '0';
  EXPECT_EQ(Base58Decode(bad).error(), "invalid base58 character '0' at 4321");
}

TEST(Base58Test, LengthBoundRefusesBeforeDecoding) {
  // The bound is inclusive, so a text of exactly max characters still decodes, even when both are
  // 0.
  struct Case {
    std::size_t len, max;
    bool ok;
  } cases[] = {{0, 0, true}, {30, 30, true}, {31, 30, false}, {400000, 512, false}};
  for (const auto& c : cases) {
    const std::string text(c.len, '2');
    auto r = Base58Decode(text, c.max);
    EXPECT_EQ(r.has_value(), c.ok) << c.len;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "base58 text of " + std::to_string(c.len) + " characters is longer than " +
                               std::to_string(c.max));
    }
  }
}

TEST(Base64Test, Vectors) {
  // The bytes 0xfb 0xff split into the sextets 62, 63 and 60. The first two are where the
  // alphabets differ, giving "+/8" in one and "-_8" in the other.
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
  // The reported position depends on the rule broken: the end of the text when padding is short,
  // the offending character when it is surplus or foreign, and the last data character when bits
  // are left over. In "Zh==" the 'h' is 33 (100001), whose low four bits belong to no byte and
  // must be zero.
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

// Long texts are read four characters at a time until a line break, padding or a stray character; around
// such places the outcome must be that of the character-by-character rules.
TEST(Base64Test, LongTextsWithBreaksAndStrayCharacters) {
  std::mt19937 rng(7);
  // 47, 48 and 49 bytes cover the three remainders modulo 3, hence one, no and two '=' at the end.
  for (std::size_t len : {0u, 1u, 2u, 3u, 5u, 47u, 48u, 49u, 300u}) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const std::string text = Base64Encode(b);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, b) << len;
    // The step spreads about 17 positions over a long text: 400 characters are probed every 24.
    // Short texts are probed at every position.
    for (std::size_t at = 0; at <= text.size(); at += 1 + text.size() / 17) {
      std::string broken = text;
      broken.insert(at, "\r\n");
      auto r = Base64Decode(broken);
      ASSERT_TRUE(r) << len << " break at " << at;
      EXPECT_EQ(*r, b) << len << " break at " << at;
      // A break may follow the last character, but there is no character at this position to
      // replace.
      if (at == text.size()) continue;
      std::string stray = text;
      // '*' is in neither alphabet. In place of a '=' it must also be reported at its own
      // position, by the padding check if another '=' came before it.
      stray[at] = '*';
      r = Base64Decode(stray);
      EXPECT_EQ(r ? std::string("decoded") : r.error(), "illegal base64 data at input byte " + std::to_string(at))
          << len << " stray at " << at;
    }
  }
}

TEST(UvarintTest, RoundTripAndLength) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 300 is binary 10 0101100: the low seven bits with the high bit set give 0xac, then 2 remains.
  // The largest value fills nine bytes with 63 bits and leaves a single bit for the tenth.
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
    // A varint ends at its first byte below 0x80, so the extra byte must be neither read into the
    // value nor counted in the length.
    Bytes withTail = c.enc;
    withTail.push_back(0x55);
    auto r = ReadUvarint(withTail);
    ASSERT_TRUE(r) << c.x;
    EXPECT_EQ(r->value, c.x);
    EXPECT_EQ(r->length, c.enc.size());
  }
}

TEST(UvarintTest, IncompleteAndOverflowAreDistinct) {
  // Nine bytes carry 63 bits, so the tenth may only be 0 or 1. 0x02 there would be bit 64, and
  // 0x80 or 0x81 announces an eleventh byte, which is overflow even if the groups are zero.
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
