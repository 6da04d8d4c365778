/*
 * Checks, with GoogleTest, how identifiers and texts become addresses, how 32-byte words become
 * text, which chain errors count as invalid calls, and the factory names and function selectors.
 * The address tests share one constant, wrap it as an identifier or as hex and expect the same
 * address back. Trimming and error classification run over tables of cases. Results are asserted
 * to hold a value before they are dereferenced, because ASSERT leaves the test where EXPECT would
 * go on.
 */
#include "src/ethutils/conversions.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "src/ethutils/factory.hpp"

namespace vyn::ethutils {
namespace {

namespace id = format::id;

const eth::Address kAddr = eth::HexToAddress("0x1f2e3d4c5b6a79880102030405060708090a0b0c");

TEST(IdToAddress, AnyCodeWithA20BytePayload) {
  // The identifier's code plays no part in the conversion, even UNKNOWN passes; the payload
  // decides.
  for (id::Code c : {id::QLib, id::Q, id::Tenant, id::User, id::UNKNOWN}) {
    auto a = IdToAddress(id::NewID(c, kAddr.view()));
    ASSERT_TRUE(a) << int(c);
    EXPECT_EQ(*a, kAddr);
  }
  auto empty = IdToAddress(id::ID());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error()->Message(), "invalid address ID: ");
  // One byte short of an address. The same code passed above with 20 bytes, so only the length can
  // cause the failure.
  auto shortId = id::NewID(id::Q, eth::BytesView(kAddr.data(), 19));
  auto bad = IdToAddress(shortId);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Message(), "invalid address ID: " + shortId.String());
}

TEST(UnkStringToAddress, IdentifierOrHex) {
  auto hex = kAddr.lowerHex();
  for (std::string text : {hex, hex.substr(2), kAddr.hex(), id::NewID(id::QLib, kAddr.view()).String()}) {
    auto a = UnkStringToAddress(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(*a, kAddr) << text;
  }
  // 41 characters are the "0x" prefix and 39 digits, one digit short of an address.
  std::string t39 = hex.substr(0, 41);
  auto bad = UnkStringToAddress(t39);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Message(), "string value does not convert to an address: " + t39);
  // An identifier whose payload is no address fails as IdToAddress does.
  auto id21 = id::NewID(id::Q, eth::Bytes(21, 7)).String();
  EXPECT_EQ(UnkStringToAddress(id21).error()->Message(), "invalid address ID: " + id21);
}

// Left-aligns the bytes in a zero-filled word and cuts input after 32 bytes, so "alpha" is
// followed by 27 zero bytes that the trimming has to remove as well.
std::array<uint8_t, 32> word(std::string_view bytes) {
  std::array<uint8_t, 32> w{};
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 32), w.begin());
  return w;
}

TEST(Bytes32ToString, TrimsWhatIsNeitherLetterNorNumber) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"alpha", "alpha"},
      {"tenant.", "tenant"},
      {"  tenant_nfts  ", "tenant_nfts"},
      {"a b-c", "a b-c"},                          // inside characters stay
      {"\xff\xfe" "abc\xff", "abc"},               // bytes that do not decode are trimmed
      {"_\xc3\xa9t\xc3\xa9_", "\xc3\xa9t\xc3\xa9"},  // letters outside ASCII are kept
      {"--42--", "42"},
      {"...", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(Bytes32ToString(word(c.in)), c.want) << c.in;
  // A full word without padding.
  std::string full(32, 'x');
  // With 32 letters there is no zero byte to stop at, so the length of the word has to bound the
  // read.
  EXPECT_EQ(Bytes32ToString(word(full)), full);
  EXPECT_EQ(Bytes32ToString(nullptr), "");
}

// A revert counts only when the text and the code -32000 come together; the rows that change one
// of the two expect false. An "abi:" text counts whatever the code, and wrapping with errors::E
// must hide neither.
TEST(InvalidCallError, Matrix) {
  struct Case {
    const char* name;
    errors::Err err;
    bool want;
  } cases[] = {
      {"none", nullptr, false},
      {"revert with -32000", FromChain(eth::Error("execution reverted", -32000)), true},
      {"revert with a reason", FromChain(eth::Error("execution reverted: not owner", -32000)), true},
      {"revert text, other code", FromChain(eth::Error("execution reverted", 3)), false},
      {"revert text, no code", errors::Str("execution reverted"), false},
      {"-32000, other text", FromChain(eth::Error("out of gas", -32000)), false},
      {"abi error, plain", errors::Str("abi: attempting to unmarshall an empty string"), true},
      {"abi error, chain", FromChain(eth::Error("abi: cannot unmarshal", 0)), true},
      {"transport", FromChain(eth::Error("connection refused", 0)), false},
      {"no code at address", FromChain(eth::Error("no contract code at given address", 0)), false},
      {"wrapped revert", errors::E("call", FromChain(eth::Error("execution reverted", -32000))), true},
      {"wrapped abi", errors::E("call", errors::Str("abi: short")), true},
  };
  for (auto& c : cases) EXPECT_EQ(InvalidCallError(c.err), c.want) << c.name;
  // The same rule holds for a chain error handed over directly, without FromChain.
  EXPECT_TRUE(InvalidCallError(eth::Error("execution reverted", -32000)));
  EXPECT_FALSE(InvalidCallError(eth::Error("execution reverted", 0)));
}

TEST(FactoryMethod, NamesBothWays) {
  EXPECT_EQ(BaseContentFactoryV2.String(), "basecontentfactoryv2");
  // 6 and -1 lie just outside the kinds 0 to 5 on either side.
  EXPECT_EQ(FactoryMethod(6).String(), "");
  EXPECT_EQ(FactoryMethod(-1).String(), "");
  // Two kinds sharing a name would collapse into one entry of the reverse map and make this less
  // than 6.
  ASSERT_EQ(NameToFactoryMethod().size(), 6u);
  EXPECT_EQ(NameToFactoryMethod().at("basegroupfactory"), BaseGroupFactory);
  for (auto& [k, name] : FactoryMethodToName()) EXPECT_EQ(NameToFactoryMethod().at(name).value, k);
}

TEST(Selectors, TenantFunctions) {
  auto hex = [](const Selector& s) { return eth::toHex(eth::BytesView(s.data(), s.size())); };
  // The signature is hashed as exact text: a space or an argument name in it would give another
  // selector.
  auto tt = eth::keccak256(std::string_view("transferToken(bytes,uint256,address)"));
  auto ag = eth::keccak256(std::string_view("applyGroups(bytes,uint256,address)"));
  EXPECT_EQ(hex(Tt4Bytes()), eth::toHex(eth::BytesView(tt.data(), 4)));
  EXPECT_EQ(hex(Ag4Bytes()), eth::toHex(eth::BytesView(ag.data(), 4)));
  EXPECT_NE(Tt4Bytes(), Ag4Bytes());
}

}  // namespace
}  // namespace vyn::ethutils
