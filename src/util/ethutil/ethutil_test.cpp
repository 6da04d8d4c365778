/*
 * Checks where payloads and hex digits of various lengths land in an address, that an address
 * survives the trip through an ID and its text, and what the errors carry.
 */
#include "src/util/ethutil/ethutil.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"

namespace vyn::util::ethutil {
namespace {

using format::id::NewID;

TEST(EthUtil, IDToAddressPlacesPayload) {
  eth::Bytes b32(32);
  // Each byte equals its index, so the expected address 0c to 1f shows that the last 20 of the 32
  // bytes are kept.
  for (size_t i = 0; i < 32; ++i) b32[i] = static_cast<uint8_t>(i);
  struct Case {
    eth::Bytes payload;
    std::string hex;
  };
  const Case cases[] = {
      {eth::Bytes(20, 0x11), "0x" + std::string(40, '1')},
      {b32, "0x0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {{1, 2, 3}, "0x" + std::string(34, '0') + "010203"},
  };
  for (const auto& c : cases) EXPECT_EQ(IDToAddress(NewID(format::id::Q, c.payload)).lowerHex(), c.hex);

  eth::Address a = IDToAddress(NewID(format::id::Q, eth::Bytes(20, 0x42)));
  auto id = AddressToID(a, format::id::QLib);
  // The 20 address bytes and one more for the code.
  EXPECT_EQ(id.raw().size(), 21u);
  EXPECT_EQ(id.code(), format::id::QLib);
  auto back = IDStringToAddress(id.String());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  auto bad = IDStringToAddress("iq__0");
  ASSERT_FALSE(bad);
  // The op is the parser's own, which shows that IDStringToAddress passes the error on without
  // wrapping it.
  EXPECT_EQ(errors::asError(bad.error())->Op(), "parse ID");
}

TEST(EthUtil, HexToAddress) {
  struct Case {
    std::string in;
    std::string out;    // lower-case hex, "" when it fails
    std::string value;  // the "value" field of the error
  };
  // The 44 digits make 22 bytes, of which the first two are dropped. "0xabg" has three digits
  // after its prefix, so the error reports the padded "0abg", while the even "zz" is reported as
  // given.
  const Case cases[] = {
      {"", "0x" + std::string(40, '0'), ""},
      {"0xabc", "0x" + std::string(36, '0') + "0abc", ""},
      {"0XABCD", "0x" + std::string(36, '0') + "abcd", ""},
      {"0x" + std::string(44, '1'), "0x" + std::string(40, '1'), ""},
      {"0xabg", "", "0abg"},
      {"zz", "", "zz"},
  };
  for (const auto& c : cases) {
    auto r = HexToAddress(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      auto e = errors::asError(r.error());
      EXPECT_EQ(e->Op(), "HexToAddress");
      EXPECT_EQ(e->Fields().Get("value").first.text(), c.value);
      EXPECT_NE(e->Cause(), nullptr);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->lowerHex(), c.out);
    }
  }
}

}  // namespace
}  // namespace vyn::util::ethutil
