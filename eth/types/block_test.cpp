/*
 * Builds values, encodes them, decodes the bytes and compares the results; the decoders are also
 * fed input broken in one known place. One genesis header serves throughout: its hash is compared
 * with the well-known one, it heads a block, stands as that block's uncle and is split into items
 * for the refusal cases. The receipt test runs both encodings over the same receipt, so that what
 * one form carries and the other rebuilds can be compared.
 */
#include "eth/types/block.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth {
namespace {

// Fields not set here keep their defaults (empty roots, empty uncle list, zeros). The expected
// hash covers them too, so changing a default in Header breaks the hash test.
Header mainnetGenesisHeader() {
  Header h;
  h.root = HexToHash("d7f8974fb5ac78d9ac099b9ad5018bedc2ce0a72dad1827a1709da30580f0544");
  h.difficulty = uint256(17179869184ULL);
  h.gasLimit = 5000;
  h.extra = *fromHex("11bbe8db4e347b4e8c937c1c8370e4b5ed33adb3db69cbdb7a38e1e50b1b82fa");
  h.nonce = {0, 0, 0, 0, 0, 0, 0, 0x42};
  return h;
}

TEST(Header, HashOfWellKnownGenesisAndRoundTrip) {
  Header h = mainnetGenesisHeader();
  EXPECT_EQ(h.hash().hex(), "0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3");
  auto back = Header::decode(h.encode());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, h);
  // An empty list is the single RLP byte 0xc0, so both ways of hashing no uncles must give the
  // constant.
  EXPECT_EQ(keccak256(Bytes{0xc0}), Hash(kEmptyUncleHash));
  EXPECT_EQ(unclesHash({}), kEmptyUncleHash);
}

TEST(Block, RoundTripWithTransactionsAndUncles) {
  Block b;
  b.header = mainnetGenesisHeader();
  b.header.number = 7;
  Transaction tx;
  tx.nonce = 3;
  tx.gasPrice = 1000000000;
  tx.gas = 21000;
  tx.to = HexToAddress("0x00000000000000000000000000000000000000aa");
  tx.value = 5;
  auto key = PrivateKey::fromBytes(*fromHex("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1"));
  ASSERT_TRUE(key);
  // Signing for chain 1 gives V 37 or 38, so the block carries protected transactions through the
  // round trip.
  auto signedTx = Signer::eip155(1).sign(tx, *key);
  ASSERT_TRUE(signedTx);
  b.transactions = {*signedTx, *signedTx};
  b.uncles = {mainnetGenesisHeader()};
  auto back = Block::decode(b.encode());
  ASSERT_TRUE(back) << back.error().message;
  // The block hash covers the header alone, so transactions and uncles need comparisons of their
  // own.
  EXPECT_EQ(back->hash(), b.hash());
  EXPECT_EQ(back->transactions, b.transactions);
  EXPECT_EQ(back->uncles, b.uncles);
  auto body = Body::decode(b.body().encode());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->transactions, b.transactions);
}

// Header fields as separate RLP items, so a test can break one of them.
std::vector<Bytes> headerItems(const Header& h) {
  // The order must be that of Header::encode, since the cases below pick fields by index: 2 is the
  // coinbase, 6 the bloom, 8 the number and 14 the nonce.
  return {rlp::encodeBytes(h.parentHash.view()), rlp::encodeBytes(h.uncleHash.view()),
          rlp::encodeBytes(h.coinbase.view()), rlp::encodeBytes(h.root.view()),
          rlp::encodeBytes(h.txHash.view()), rlp::encodeBytes(h.receiptHash.view()),
          rlp::encodeBytes(BytesView(h.bloom.data(), 256)), rlp::encodeUint(h.difficulty),
          rlp::encodeUint(h.number), rlp::encodeUint(h.gasLimit), rlp::encodeUint(h.gasUsed),
          rlp::encodeUint(h.time), rlp::encodeBytes(h.extra), rlp::encodeBytes(h.mixDigest.view()),
          rlp::encodeBytes(BytesView(h.nonce.data(), 8))};
}

TEST(Block, DecodeRefusesMalformedInput) {
  const Header h = mainnetGenesisHeader();
  // Shows that the untouched items form the real encoding; otherwise a case could be refused for a
  // reason other than its own defect.
  ASSERT_EQ(rlp::encodeList(headerItems(h)), h.encode());
  auto with = [&](size_t i, Bytes item) {
    auto items = headerItems(h);
    items[i] = std::move(item);
    return rlp::encodeList(items);
  };
  auto without = [&](size_t i) {
    auto items = headerItems(h);
    items.erase(items.begin() + long(i));
    return rlp::encodeList(items);
  };
  Bytes trailing = h.encode();
  // 0x80 is a complete RLP item, an empty string, but it lies after the header's list.
  trailing.push_back(0x80);
  auto extraField = headerItems(h);
  extraField.push_back(rlp::encodeUint(1));
  struct Case {
    const char* name;
    Bytes in;
  };
  // Each input has one defect. For example, 0x82 0x00 0x01 spells the number 1 in two bytes where
  // the canonical form is the single byte 0x01, and 0x83 announces a three-byte string instead of
  // a list.
  const std::vector<Case> cases = {
      {"empty input", {}},
      {"trailing bytes", trailing},
      {"not a list", {0x83, 1, 2, 3}},
      {"7-byte nonce", with(14, rlp::encodeBytes(Bytes(7, 0)))},
      {"short bloom", with(6, rlp::encodeBytes(Bytes(255, 0)))},
      {"19-byte coinbase", with(2, rlp::encodeBytes(Bytes(19, 1)))},
      {"number with leading zero", with(8, Bytes{0x82, 0x00, 0x01})},
      {"missing nonce", without(14)},
      {"sixteenth field", rlp::encodeList(extraField)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Header::decode(c.in)) << c.name;

  // A typed transaction envelope inside a block body is refused as the rules refuse it.
  Bytes blk = rlp::encodeList({h.encode(), rlp::encodeList({rlp::encodeBytes(Bytes{0x01, 0xc0})}), rlp::encodeList({})});
  auto r = Block::decode(blk);
  ASSERT_FALSE(r);
  // The text is compared exactly, so the block decoder has to pass the transaction's error on
  // without adding a prefix.
  EXPECT_EQ(r.error().message, kErrTxTypeNotSupported);
}

TEST(Receipt, ConsensusAndStorageForms) {
  Receipt r;
  r.cumulativeGasUsed = 42000;
  Log l;
  l.address = HexToAddress("0x1111111111111111111111111111111111111111");
  l.topics = {HexToHash("0x01"), HexToHash("0x02")};
  l.data = {1, 2, 3};
  r.logs = {l};
  // The bloom has to match the logs here, because the stored form drops it and the decoded value
  // is compared with this one.
  r.bloom = logsBloom(r.logs);
  for (uint64_t status : {kReceiptStatusSuccessful, kReceiptStatusFailed}) {
    r.status = status;
    auto c = Receipt::decode(r.encode());
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->status, status);
    EXPECT_EQ(c->bloom, r.bloom);
    EXPECT_EQ(c->logs, r.logs);
    auto s = Receipt::decodeStorage(r.encodeForStorage());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bloom, r.bloom);  // rebuilt from the logs
    EXPECT_EQ(s->cumulativeGasUsed, 42000u);
  }
  EXPECT_TRUE(bloomMayContain(r.bloom, l.address.view()));
  EXPECT_TRUE(bloomMayContain(r.bloom, l.topics[1].view()));
  // A bloom can report items it never saw. The address and two topics set at most nine of the 2048
  // bits, and those do not cover all three bits of this topic.
  EXPECT_FALSE(bloomMayContain(r.bloom, HexToHash("0x03").view()));
  EXPECT_EQ(createBloom({r}), r.bloom);
}

}  // namespace
}  // namespace eth
