/*
 * Checks the fork identifier functions against mainnet's fork schedule and the message codec
 * against itself. The small builders make hashes, fork ids, transactions and headers that the
 * tests share. The fork tests compare a computed identifier, or the error text of a validation,
 * with a table of expected results. The message tests encode a value, decode the bytes and compare
 * fields, then feed hand-built RLP to the decoders and expect a refusal.
 */
#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/p2p/ethwire/forkid.hpp"
#include "eth/p2p/ethwire/messages.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::ethwire {
namespace {

// Needs valid hex for exactly 32 bytes: the parse result is dereferenced unchecked, and the copy
// writes as many bytes as were decoded.
Hash hashOf(const char* hex) {
  Hash h;
  auto b = *fromHex(hex);
  std::copy(b.begin(), b.end(), h.data());
  return h;
}

const Hash kMainnetGenesis = hashOf("d4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3");
// Homestead, DAO, Tangerine, Spurious (twice), Byzantium, Constantinople and Petersburg.
const std::vector<uint64_t> kMainnetForks = {1150000, 1920000, 2463000, 2675000, 2675000, 4370000, 7280000, 7280000};

// Splits the checksum with its high byte first, as makeForkID does, so 0xfc64ec04 becomes {0xfc,
// 0x64, 0xec, 0x04}.
ForkID id(uint32_t hash, uint64_t next) {
  return ForkID{{uint8_t(hash >> 24), uint8_t(hash >> 16), uint8_t(hash >> 8), uint8_t(hash)}, next};
}

// The heads sit on both sides of a fork because a fork counts as passed at its own block: 1149999
// still announces 1150000, while 1150000 has it in the checksum and announces 1920000. At 2675000
// the repeated entry must enter the checksum once, and from 7280000 on nothing is left to
// announce, so next is 0.
TEST(ForkID, MainnetIdentifiers) {
  struct Case {
    uint64_t head;
    ForkID want;
  } cases[] = {
      {0, id(0xfc64ec04, 1150000)},       {1149999, id(0xfc64ec04, 1150000)}, {1150000, id(0x97c2c34c, 1920000)},
      {1920000, id(0x91d1f948, 2463000)}, {2463000, id(0x7a64da13, 2675000)}, {2675000, id(0x3edd5b10, 4370000)},
      {4370000, id(0xa00bc324, 7280000)}, {7279999, id(0xa00bc324, 7280000)}, {7280000, id(0x668db0af, 0)},
      {7987396, id(0x668db0af, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(makeForkID(kMainnetGenesis, kMainnetForks, c.head), c.want) << c.head;
  // A chain with every rule set at genesis: the checksum of the genesis hash alone, nothing next.
  EXPECT_EQ(makeForkID(kMainnetGenesis, {0, 0, 0}, 5), id(0xfc64ec04, 0));
}

// Without repeats the schedule has six forks, so head 7987396 has passed six and head 7279999
// five. Checksum 0xa00bc324 covers five forks: for head 7987396 it is an older state, accepted
// with next 7280000 and stale with next 0. For head 4369999, which has passed four, the same
// checksum lies ahead and is accepted. A matching checksum still fails when its next fork is at or
// below our head, as with 88888888 at head 88888888.
TEST(ForkID, Validation) {
  const char* ok = nullptr;
  const char* stale = "remote stale";
  const char* incompatible = "local incompatible or needs update";
  struct Case {
    uint64_t head;
    ForkID remote;
    const char* err;
  } cases[] = {
      {7987396, id(0x668db0af, 0), ok},
      {7987396, id(0x668db0af, UINT64_MAX), ok},
      {7279999, id(0xa00bc324, 0), ok},
      {7279999, id(0xa00bc324, 7280000), ok},
      {7279999, id(0xa00bc324, UINT64_MAX), ok},
      {7987396, id(0xa00bc324, 7280000), ok},
      {7987396, id(0x3edd5b10, 4370000), ok},
      {7279999, id(0x668db0af, 0), ok},
      {4369999, id(0xa00bc324, 0), ok},
      {7987396, id(0xa00bc324, 0), stale},
      {7987396, id(0x5cddc0e1, 0), incompatible},
      {7279999, id(0x5cddc0e1, 0), incompatible},
      {7987396, id(0xafec6b27, 0), incompatible},
      {88888888, id(0x668db0af, 88888888), incompatible},
      {7279999, id(0xa00bc324, 7279999), incompatible},
  };
  for (const auto& c : cases) {
    auto r = validateForkID(kMainnetGenesis, kMainnetForks, c.head, c.remote);
    // A null err marks a remote that must be accepted.
    if (!c.err) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.head << ": " << r.error().message;
    } else {
      // ASSERT leaves the test here on an unexpected success, before the next line reads the
      // error.
      ASSERT_FALSE(r.has_value()) << c.head;
      EXPECT_EQ(r.error().message, c.err) << c.head;
    }
  }
}

// The signature values are fixed small numbers, not made with a key: the tests need the fields to
// survive coding, not a signature that verifies. The nonce tells the transactions apart.
Transaction signedTx(uint64_t nonce) {
  Transaction t;
  t.nonce = nonce;
  t.gasPrice = uint256(1000000000);
  t.gas = 21000;
  t.to = Address{};
  t.value = uint256(12345);
  t.v = uint256(27);
  t.r = uint256(1);
  t.s = uint256(2);
  return t;
}

// Number and time both follow n, so headers built for different n differ and a swapped order would
// show.
Header header(uint64_t n) {
  Header h;
  h.number = n;
  h.difficulty = uint256(2);
  h.gasLimit = 8000000;
  h.time = 1600000000 + n;
  h.extra = Bytes(32, 0xab);
  return h;
}

TEST(Messages, RoundTrips) {
  Status st;
  st.networkId = 955101;
  st.td = uint256(123456789);
  st.head = hashOf("0101010101010101010101010101010101010101010101010101010101010101");
  st.genesis = kMainnetGenesis;
  st.forkId = id(0xfc64ec04, 0);
  auto st2 = decodeStatus(encode(st));
  ASSERT_TRUE(st2.has_value());
  // Status has no equality operator, so its fields are compared one by one.
  EXPECT_EQ(st2->networkId, st.networkId);
  EXPECT_EQ(st2->td, st.td);
  EXPECT_EQ(st2->head, st.head);
  EXPECT_EQ(st2->genesis, st.genesis);
  EXPECT_EQ(st2->forkId, st.forkId);

  // One flag drives both the form of the origin and the direction, so two passes cover hash and
  // number as well as both values of reverse.
  for (bool byHash : {false, true}) {
    GetBlockHeaders g{7, {}, 192, 3, byHash};
    if (byHash) g.origin.hash = st.head;
    // The number is not sent when a hash is, and the decoder leaves it at 0, so any other value
    // here would fail the comparison below.
    g.origin.number = byHash ? 0 : 1000;
    auto g2 = decodeGetBlockHeaders(encode(g));
    ASSERT_TRUE(g2.has_value()) << g2.error().message;
    EXPECT_EQ(g2->requestId, 7u);
    // In the pass by number this also checks that the decoded hash stays unset.
    EXPECT_EQ(g2->origin.hash, g.origin.hash);
    EXPECT_EQ(g2->origin.number, g.origin.number);
    EXPECT_EQ(g2->amount, 192u);
    EXPECT_EQ(g2->skip, 3u);
    EXPECT_EQ(g2->reverse, byHash);
  }

  BlockHeaders bh{9, {header(1), header(2)}};
  auto bh2 = decodeBlockHeaders(encode(bh));
  ASSERT_TRUE(bh2.has_value());
  EXPECT_EQ(bh2->requestId, 9u);
  EXPECT_EQ(bh2->headers, bh.headers);

  HashRequest hr{11, {st.head, kMainnetGenesis}};
  auto hr2 = decodeHashRequest(encode(hr));
  ASSERT_TRUE(hr2.has_value());
  EXPECT_EQ(hr2->hashes, hr.hashes);

  // The second body is empty and must still count as an entry, since bodies are matched to blocks
  // by position.
  BlockBodies bb{12, {Body{{signedTx(0), signedTx(1)}, {header(5)}}, Body{}}};
  auto bb2 = decodeBlockBodies(encode(bb));
  ASSERT_TRUE(bb2.has_value()) << bb2.error().message;
  ASSERT_EQ(bb2->bodies.size(), 2u);
  EXPECT_EQ(bb2->bodies[0].transactions, bb.bodies[0].transactions);
  EXPECT_EQ(bb2->bodies[0].uncles, bb.bodies[0].uncles);

  Receipt r;
  r.cumulativeGasUsed = 21000;
  Log l;
  l.topics = {st.head};
  l.data = {1, 2, 3};
  r.logs = {l};
  // Two receipts for the first block and none for the second: the empty inner list must survive,
  // or the outer size would drop to 1.
  Receipts rs{13, {{r, r}, {}}};
  auto rs2 = decodeReceipts(encode(rs));
  ASSERT_TRUE(rs2.has_value()) << rs2.error().message;
  ASSERT_EQ(rs2->receipts.size(), 2u);
  // Compares encodings, which covers the logs and their topics as well as the gas.
  EXPECT_EQ(rs2->receipts[0][1].encode(), r.encode());

  PooledTransactions pt{14, {signedTx(3)}};
  auto pt2 = decodePooledTransactions(encode(pt));
  ASSERT_TRUE(pt2.has_value());
  EXPECT_EQ(pt2->txs, pt.txs);

  NewBlock nb{Block{header(8), {signedTx(4)}, {}}, uint256(99)};
  auto nb2 = decodeNewBlock(encode(nb));
  ASSERT_TRUE(nb2.has_value()) << nb2.error().message;
  EXPECT_EQ(nb2->block.hash(), nb.block.hash());
  // The total difficulty travels beside the block, not inside it, so the block's hash says nothing
  // about it.
  EXPECT_EQ(nb2->td, uint256(99));

  std::vector<BlockAnnouncement> ann = {{st.head, 5}, {kMainnetGenesis, 0}};
  auto ann2 = decodeAnnouncements(encodeAnnouncements(ann));
  ASSERT_TRUE(ann2.has_value());
  EXPECT_EQ(ann2->size(), 2u);
  EXPECT_EQ((*ann2)[0].number, 5u);

  auto txs = decodeTransactions(encodeTransactions({signedTx(0), signedTx(9)}));
  ASSERT_TRUE(txs.has_value());
  EXPECT_EQ((*txs)[1].nonce, 9u);
  auto hs = decodeHashes(encodeHashes({st.head}));
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ((*hs)[0], st.head);
}

// Each case returns whether a decoder accepted its input, so true is the failure. Most inputs are
// well-formed RLP of the wrong shape, which aims the test at the message checks rather than at the
// RLP parser.
TEST(Messages, MalformedInputIsRefused) {
  using rlp::encodeList;
  using rlp::encodeUint;
  // One byte short of a hash. The lambda that uses it captures by reference, which holds because
  // it runs inside this test.
  Bytes shortHash = rlp::encodeBytes(Bytes(31, 1));
  struct Case {
    const char* name;
    std::function<bool()> decodes;
  } cases[] = {
      {"status not a list", [] { return decodeStatus(encodeUint(1)).has_value(); }},
      {"status short fork hash",
       [] {
         // Everything before the fork id is valid, so decoding gets as far as the 3-byte checksum,
         // where 4 bytes are required.
         return decodeStatus(encodeList({encodeUint(66), encodeUint(1), encodeUint(1), rlp::encodeBytes(Bytes(32)),
                                         rlp::encodeBytes(Bytes(32)),
                                         encodeList({rlp::encodeBytes(Bytes(3)), encodeUint(0)})}))
             .has_value();
       }},
      {"header request without id", [] { return decodeGetBlockHeaders(encodeList({encodeUint(1)})).has_value(); }},
      {"header request reverse 2",
       [] {
         // The origin, amount and skip are valid; only the flag is out of range, as it must be 0
         // or 1.
         return decodeGetBlockHeaders(
                    encodeList({encodeUint(1), encodeList({encodeUint(1), encodeUint(1), encodeUint(0), encodeUint(2)})}))
             .has_value();
       }},
      {"header request origin list",
       [] {
         // An origin must be a byte string, read as a hash or a number; here it is an empty list.
         return decodeGetBlockHeaders(encodeList(
                    {encodeUint(1), encodeList({encodeList({}), encodeUint(1), encodeUint(0), encodeUint(0)})}))
             .has_value();
       }},
      {"hash of 31 bytes",
       [&] { return decodeHashRequest(encodeList({encodeUint(1), encodeList({shortHash})})).has_value(); }},
      {"extra element after request",
       [] { return decodeHashRequest(encodeList({encodeUint(1), encodeList({}), encodeUint(3)})).has_value(); }},
      {"header that is not a header",
       [] { return decodeBlockHeaders(encodeList({encodeUint(1), encodeList({encodeUint(5)})})).has_value(); }},
      {"new block without td", [] { return decodeNewBlock(encodeList({encodeList({})})).has_value(); }},
      {"typed transaction", [] { return decodeTransactions(encodeList({rlp::encodeBytes(Bytes{1, 0xc0})})).has_value(); }},
      {"trailing bytes", [] {
         // An empty list is the single byte 0xc0; the added zero lies outside it and must not be
         // ignored.
         Bytes b = encodeHashes({});
         b.push_back(0);
         return decodeHashes(b).has_value();
       }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decodes()) << c.name;
}

}  // namespace
}  // namespace eth::p2p::ethwire
