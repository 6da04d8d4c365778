/*
 * Compares both derivations with fixed addresses, so a change in input order, encoding or
 * truncation shows up as a mismatch.
 */
#include "eth/types/contract_address.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth {
namespace {

TEST(ContractAddress, CreateAndCreate2) {
  auto sender = HexToAddress("0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0");
  // Nonce 0 is a case of its own: RLP writes it as an empty string (0x80), not as a zero byte.
  EXPECT_EQ(CreateAddress(sender, 0).lowerHex(), "0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d");
  EXPECT_EQ(CreateAddress(sender, 1).lowerHex(), "0x343c43a37d37dff08ae8c4a11544c718abb4fcf8");
  EXPECT_EQ(CreateAddress(sender, 2).lowerHex(), "0xf778b86fa74e846c4f0a1fbd1335fe81c00a0c91");
  // CREATE2 examples: zero sender, zero salt, init code 0x00; and init code 0xdeadbeef.
  EXPECT_EQ(CreateAddress2(Address(), Hash(), keccak256(Bytes{0})).hex(), "0x4D1A2e2bB4F88F0250f26Ffff098B0b30B26BF38");
  // The caller hashes the init code first; CreateAddress2 takes only the digest.
  EXPECT_EQ(CreateAddress2(HexToAddress("0x00000000000000000000000000000000deadbeef"), HexToHash("0xcafebabe"),
                           keccak256(*fromHex("deadbeef")))
                .hex(),
            "0x60f3f640a8508fC6a86d45DF051962668E1e8AC7");
}

}  // namespace
}  // namespace eth
