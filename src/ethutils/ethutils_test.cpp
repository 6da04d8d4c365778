/*
 * Checks the parameter packings and their hashes, the text form and hashing of context keys, and
 * the printing of token ids. Packings are compared as hex, once against recorded vectors from a
 * file and once against words built by hand, so that a failure shows which 32-byte word differs.
 * Context keys are written to text and read back, including malformed texts that must be refused.
 * Token ids are built from bytes whose position in the word decides between name and decimal.
 */
#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/crypto/bn256_vectors.hpp"
#include "eth/common/keccak.hpp"
#include "src/ethutils/context_key.hpp"
#include "src/ethutils/params_hash.hpp"
#include "src/ethutils/token_id.hpp"

namespace vyn::ethutils {
namespace {

std::string hexOf(const eth::Bytes& b) { return eth::toHex(b); }
// Hex of one 32-byte word that ends in the given byte: word(64) is 62 zeros followed by "40".
// Tails can be appended directly because toHex writes no prefix.
std::string word(uint8_t last, uint8_t fill = 0) {
  eth::Bytes w(32, fill);
  w[31] = last;
  return eth::toHex(w);
}

}  // namespace

TEST(HashParams, PackingsOfAnIndependentImplementation) {
  int n = 0;
  // In a record used here, field 0 names the packing, field 1 is the expected packing in hex,
  // field 2 the expected hash, and the fields from 3 on are the parameters. These are in hex too,
  // so a parameter may hold spaces or bytes that are not text.
  for (const auto& c : eth::testing::readCurveVectors("kms.txt")) {
    const auto& f = c.fields;
    if (f[0] != "nodepack" && f[0] != "clientpack") continue;
    SCOPED_TRACE("kms.txt line " + std::to_string(c.line));
    ++n;
    std::vector<Param> params;
    for (size_t i = 3; i < f.size(); ++i) params.emplace_back(std::string(eth::asString(*eth::fromHex(f[i]))));
    const bool client = f[0] == "clientpack";
    EXPECT_EQ(hexOf(client ? ClientPackParams(params) : NodePackParams(params)), f[1]);
    auto h = HashParams(params, client);
    ASSERT_TRUE(h);
    EXPECT_EQ(eth::toHex(*h), f[2]);
  }
  // Without a lower bound the test would pass without comparing anything if the file held no
  // matching records.
  EXPECT_GE(n, 20);
}

TEST(HashParams, Packings) {
  const std::vector<Param> none;
  EXPECT_TRUE(NodePackParams(none).empty());
  EXPECT_EQ(*HashParams(none, false), eth::Hash(eth::keccak256(eth::BytesView{})));
  EXPECT_EQ(*HashParams(none, true), eth::Hash(eth::keccak256(eth::BytesView{})));

  // ("a", ""): offsets 64 and 128, "a" with 31 zero bytes, then length 0.
  const std::vector<Param> aEmpty = {"a", ""};
  const eth::Bytes node = NodePackParams(aEmpty);
  // 160 bytes are two offsets (64), a length and one padded block for "a" (64), and a lone length
  // for the empty text (32).
  ASSERT_EQ(node.size(), 160u);
  EXPECT_EQ(hexOf(node), word(64) + word(128) + word(1) + "61" + std::string(62, '0') + word(0));

  const std::vector<Param> fiveAbc = {"5", "abc"};
  EXPECT_EQ(hexOf(ClientPackParams(fiveAbc)), word(5) + "616263");
  // "5" takes a full word and "abc" just its 3 bytes, as the client packing does not pad text.
  EXPECT_EQ(ClientPackParams(fiveAbc).size(), 35u);
  const std::vector<Param> minusOne = {"-1"};
  // -1 modulo 2^256 is 2^256 - 1, which is 32 bytes of ff.
  EXPECT_EQ(hexOf(ClientPackParams(minusOne)), std::string(64, 'f'));
  EXPECT_EQ(ClientPackParams(std::vector<Param>{"007"}), ClientPackParams(std::vector<Param>{"7"}));
  EXPECT_EQ(ClientPackParams(std::vector<Param>{"+7"}), ClientPackParams(std::vector<Param>{"7"}));
  // None of these is an optional sign followed by digits alone, so they are packed as their bytes.
  for (const char* text : {"0x10", "1_000", "", "-", "+", "1e3", " 1", "12a"})
    EXPECT_EQ(hexOf(ClientPackParams(std::vector<Param>{text})), eth::toHex(eth::asBytes(text))) << text;
  // 2^256 + 1 wraps to 1.
  EXPECT_EQ(hexOf(ClientPackParams(std::vector<Param>{
                "115792089237316195423570985008687907853269984665640564039457584007913129639937"})),
            word(1));

  // Integers are written in decimal before packing.
  EXPECT_EQ(ClientPackParams(std::vector<Param>{42, -1, uint64_t{7}}),
            ClientPackParams(std::vector<Param>{"42", "-1", "7"}));
  // A truth value must reach the packing as the word "true" and not as the integer 1.
  EXPECT_EQ(NodePackParams(std::vector<Param>{true}), NodePackParams(std::vector<Param>{"true"}));

  // The packings differ; the client packing tells "12" from "1","2" but not "ab" from "a","b".
  EXPECT_NE(*HashParams(fiveAbc, false), *HashParams(fiveAbc, true));
  // "12" is one word of 32 bytes, "1" and "2" are two words, 64 bytes.
  EXPECT_NE(ClientPackParams(std::vector<Param>{"12"}), ClientPackParams(std::vector<Param>{"1", "2"}));
  EXPECT_EQ(ClientPackParams(std::vector<Param>{"ab"}), ClientPackParams(std::vector<Param>{"a", "b"}));
  // The node packing keeps these apart, since it writes an offset and a length per parameter.
  EXPECT_NE(NodePackParams(std::vector<Param>{"ab"}), NodePackParams(std::vector<Param>{"a", "b"}));
}

TEST(ContextKey, TextAndHashing) {
  EXPECT_EQ((ContextKey{eth::Address(), 0}).ToString(), ":0x" + std::string(40, '0') + ":0");
  const eth::Address a = eth::HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  // The address was given in lower case and comes out in the mixed case of the EIP-55 checksum.
  EXPECT_EQ((ContextKey{a, 1700000000123}).ToString(), ":0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed:1700000000123");

  // {a, 1} appears twice and is kept once; the other entries differ from it in one field, so
  // equality has to look at both.
  std::unordered_set<ContextKey> set{{a, 1}, {a, 2}, {eth::Address(), 1}, {a, 1}};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(ContextKey{a, 2}));
}

TEST(ContextKey, ReadBackFromText) {
  const eth::Address a = eth::HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  auto k = ContextKey::FromString((ContextKey{a, 1700000000123}).ToString());
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (ContextKey{a, 1700000000123}));
  auto shortAddr = ContextKey::FromString("x:1f:5");  // the first piece is ignored, the address right-aligned
  ASSERT_TRUE(shortAddr);
  EXPECT_EQ(shortAddr->Address, eth::BytesToAddress(eth::Bytes{0x1f}));
  auto two = ContextKey::FromString(":0x01");
  ASSERT_FALSE(two);
  // Searching for the text lets the full message carry more around it.
  EXPECT_NE(errors::message(two.error()).find("invalid context key format: :0x01"), std::string::npos);
  EXPECT_FALSE(ContextKey::FromString(":0x01:12a"));
  // About 10^20, beyond the 64-bit range, so it must be refused and not wrapped.
  EXPECT_FALSE(ContextKey::FromString(":0x01:99999999999999999999"));
}

TEST(PrintTokenId, NamesAndNumbers) {
  EXPECT_EQ(PrintTokenId(eth::uint256(42)), "42");
  EXPECT_EQ(PrintTokenId(eth::uint256(0)), "0");
  // Pads on the right, which puts the text at the most significant end of the word. Passing the
  // short bytes straight to fromBigEndian would put them at the low end and leave the first byte
  // 0.
  auto fromBytes = [](eth::Bytes b) {
    b.resize(32, 0);
    return eth::uint256::fromBigEndian(b);
  };
  EXPECT_EQ(PrintTokenId(fromBytes(eth::toBytes("Star"))), "Star");
  EXPECT_EQ(PrintTokenId(fromBytes(eth::toBytes("caf\xc3\xa9"))), "caf\xc3\xa9");
  // Invalid UTF-8 before the first zero byte, a first byte of 0, no zero byte at all: decimal.
  const auto badUtf8 = fromBytes(eth::Bytes{'a', 0xC3, 0x28});
  EXPECT_EQ(PrintTokenId(badUtf8), badUtf8.toDecimal());
  const auto leadingZero = eth::uint256::fromBigEndian(eth::Bytes{0, 'S', 't', 'a', 'r'});
  EXPECT_EQ(PrintTokenId(leadingZero), leadingZero.toDecimal());
  const auto full = eth::uint256::fromBigEndian(eth::Bytes(32, 'x'));
  EXPECT_EQ(PrintTokenId(full), full.toDecimal());
  // In order: the surrogate U+D800, an overlong form of U+0000, U+110000 just past the last code
  // point, and a three-byte sequence cut after two bytes.
  for (const eth::Bytes& bad : {eth::Bytes{0xED, 0xA0, 0x80}, eth::Bytes{0xC0, 0x80}, eth::Bytes{0xF4, 0x90, 0x80, 0x80},
                                eth::Bytes{0xE2, 0x82}}) {
    const auto v = fromBytes(bad);
    EXPECT_EQ(PrintTokenId(v), v.toDecimal());
  }
}

}  // namespace vyn::ethutils
