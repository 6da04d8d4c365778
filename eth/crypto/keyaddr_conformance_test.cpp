// Conformance: BasicTests/keyaddrtest: private key to address, and our signature of Keccak-256 of the empty
// string recovering that address in canonical low-S form.
//
// Skip list (field, reason):
//   "sig_of_emptystring": the fixture does not state the digest it signed, and its R/S recover the key's
//   address over none of Keccak-256(""), SHA-256(""), SHA3-256(""), Keccak-256(Keccak-256("")) or the
//   personal-message digest of ""; its signing nonces also differ from RFC 6979, so the values cannot be
//   reproduced or checked.
#include <gtest/gtest.h>

#include <iostream>

#include "eth/common/test_fixtures.hpp"
#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace eth {

TEST(KeyAddrConformance, BasicKeyAddrTest) {
  VYN_REQUIRE_ETHTESTS(root);
  const auto doc = testing::loadJson(root / "BasicTests" / "keyaddrtest.json");
  std::cout << "keyaddrtest: skipping field \"sig_of_emptystring\" (digest not stated, see the skip list)\n";
  const Hash32 h = keccak256("");
  int passed = 0, failed = 0;
  for (auto& tc : doc) {
    auto key = PrivateKey::fromHex(tc["key"].get<std::string>());
    auto addr = parseAddress(tc["addr"].get<std::string>());
    bool ok = key && addr && key->address() == *addr;
    // Ours recovers the same address and passes the Homestead value checks.
    auto ours = key ? Sign(h, *key) : Result<Signature>(std::unexpected(key.error()));
    ok = ok && ours && *SigToAddress(h, *ours) == *addr &&
         ValidateSignatureValues((*ours)[64], BytesView(ours->data(), 32), BytesView(ours->data() + 32, 32), true);
    ok ? ++passed : ++failed;
    EXPECT_TRUE(ok) << tc["seed"];
  }
  std::cout << "BasicTests/keyaddrtest: " << passed << " passed, " << failed << " failed\n";
}

}  // namespace eth
