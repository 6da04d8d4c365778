// Conformance: TransactionTests (the "Istanbul" result of every vector: sender and hash of the valid ones,
// refusal of the others) and BasicTests/txtest (signing known transactions under the Homestead rule).
#include <gtest/gtest.h>

#include <iostream>

#include "eth/common/bigint.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/hexutil.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/common/keccak.hpp"
#include "eth/types/transaction.hpp"

namespace eth {
namespace {

// Vectors whose chain id is 1 (the fixtures were made for the main network).
constexpr uint64_t kFixtureChainId = 1;

// What the Istanbul rules check of a lone transaction: it decodes, its sender recovers under the EIP-155
// signer of the chain, its nonce is below 2^64-1, gas * price fits 256 bits, and its gas covers the
// intrinsic gas. Returns the sender and the intrinsic gas.
Result<std::pair<Address, uint64_t>> checkIstanbul(BytesView raw) {
  auto tx = Transaction::decode(raw);
  if (!tx) return std::unexpected(tx.error());
  auto sender = Signer::eip155(kFixtureChainId).sender(*tx);
  if (!sender) return std::unexpected(sender.error());
  if (tx->nonce == ~0ULL) return fail("nonce has max value");
  if ((BigInt(tx->gasPrice) * BigInt(tx->gas)).bitLength() > 256) return fail("gas * gas price overflows 256 bits");
  auto intrinsic = IntrinsicGas(tx->data, tx->isContractCreation());
  if (!intrinsic) return std::unexpected(intrinsic.error());
  if (tx->gas < *intrinsic) return fail("intrinsic gas too low");
  return std::pair{*sender, *intrinsic};
}

uint256 jsonWord(const nlohmann::json& j) {
  if (j.is_number()) return uint256(j.get<uint64_t>());
  return *uint256::fromDecimal(j.get<std::string>());
}

}  // namespace

TEST(TransactionConformance, TransactionTestsIstanbul) {
  VYN_REQUIRE_ETHTESTS(root);
  int passed = 0, failed = 0;
  for (auto& file : testing::jsonFiles(root / "TransactionTests")) {
    const auto doc = testing::loadJson(file);
    for (auto& [name, tc] : doc.items()) {
      const auto& res = tc["result"];
      if (!res.contains("Istanbul")) continue;
      const auto& want = res["Istanbul"];
      auto raw = hexutil::decodeData(tc["txbytes"].get<std::string>());
      std::string why;
      auto got = raw ? checkIstanbul(*raw) : Result<std::pair<Address, uint64_t>>(std::unexpected(raw.error()));
      if (want.contains("exception")) {
        if (got) why = "accepted, expected " + want["exception"].get<std::string>();
      } else if (!got) {
        why = "refused: " + got.error().message;
      } else {
        if (got->first != *parseAddress(want["sender"].get<std::string>())) why = "sender " + got->first.hex();
        if (Hash(keccak256(*raw)) != *parseHash(want["hash"].get<std::string>())) why += " hash";
        if (got->second != *uint256::fromHex(want["intrinsicGas"].get<std::string>())) why += " intrinsic gas";
      }
      why.empty() ? ++passed : ++failed;
      EXPECT_TRUE(why.empty()) << file.parent_path().filename().string() << "/" << name << ": " << why;
    }
  }
  std::cout << "TransactionTests (Istanbul): " << passed << " passed, " << failed << " failed\n";
  EXPECT_GT(passed, 0);
}

TEST(TransactionConformance, BasicTxTest) {
  VYN_REQUIRE_ETHTESTS(root);
  const auto doc = testing::loadJson(root / "BasicTests" / "txtest.json");
  int passed = 0, failed = 0;
  for (auto& tc : doc) {
    Transaction tx;
    tx.nonce = tc["nonce"].get<uint64_t>();
    tx.gasPrice = jsonWord(tc["gasprice"]);
    tx.gas = tc["startgas"].get<uint64_t>();
    if (auto to = tc["to"].get<std::string>(); !to.empty()) tx.to = *parseAddress(to);
    tx.value = jsonWord(tc["value"]);
    tx.data = *fromHex(tc["data"].get<std::string>());
    auto key = *PrivateKey::fromHex(tc["key"].get<std::string>());
    bool ok = toHex(tx.encode()) == tc["unsigned"].get<std::string>();  // V, R, S all zero
    auto signed_ = Signer::homestead().sign(tx, key);
    ok = ok && signed_ && *recoverSender(*Transaction::decode(signed_->encode())) == key.address();
    // The fixture's signatures come from before the low-S rule: one of them carries S' = n - S (with the
    // other recovery id). Our signature must be the same point, in its canonical low-S form.
    auto theirs = Transaction::decode(*fromHex(tc["signed"].get<std::string>()));
    ok = ok && theirs;
    if (ok) {
      Transaction bare = *theirs;
      bare.v = bare.r = bare.s = uint256(0);
      const uint256 n = *uint256::fromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
      bool same = theirs->s == signed_->s && theirs->v == signed_->v;
      bool flipped = theirs->s == n - signed_->s && theirs->v + signed_->v == uint256(55);
      ok = bare == tx && theirs->r == signed_->r && (same || flipped);
    }
    ok ? ++passed : ++failed;
    EXPECT_TRUE(ok) << tc["unsigned"];
  }
  std::cout << "BasicTests/txtest: " << passed << " passed, " << failed << " failed\n";
}

}  // namespace eth
