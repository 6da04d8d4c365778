// Blocks stamped ahead of a node's clock, sent by peers: what they may cost the node, and what they cost them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "eth/p2p/ethproto/raw_peer_testing.hpp"
#include "eth/p2p/ethproto/testing.hpp"

namespace eth::p2p::ethproto {
namespace {

using namespace testing;

// Peers with fresh keys flood a node with blocks ahead of its clock, each a branch of its own on the genesis.
// The first fill the node's future queue with blocks whose state root their execution does not produce; the
// others' blocks are good and find no room, which costs them nothing. The queue holds its bound, whatever the
// number of senders. When the time comes, the queued blocks are refused and their senders dropped; the blocks
// that found no room are fetched again from their senders, who stay; the queue is empty again.
TEST(FutureBlocks, AFloodFromFreshPeersStaysWithinTheBoundAndCostsTheSendersOfRefusedBlocks) {
  std::atomic<uint64_t> clock{1000};
  constexpr size_t kEach = 2, kSpoilt = 3, kGood = 5, kMax = kSpoilt * kEach;
  Node a(955101, {}, {}, [&] { return clock.load(); }, {}, nullptr,
         [](core::BlockChainOptions& o) { o.maxFutureBlocks = kMax; });
  struct Sender {
    std::unique_ptr<RawPeer> peer;
    std::vector<Block> blocks;
    std::atomic<bool> dropped{false};
  };
  std::vector<Sender> senders(kSpoilt + kGood);
  auto flood = [&](size_t p) {
    Sender& s = senders[p];
    for (size_t k = 0; k < kEach; ++k) {
      Block b = a.env.makeBlocks(a.env.chain->genesis(), 1, [&](core::BlockGen& g) {
        g.offsetTime(1010 + int64_t(p) - 10);
        g.setExtra(Bytes{uint8_t(p), uint8_t(k)});
        (void)g.addTx(engines::testing::signedTx(a.env.key, 0, a.env.key2.address(), uint256(1), 1337,
                                                 uint256(1000000000), 21000 + 16 * 4096, Bytes(4096, 0x5a)));
      })[0];
      if (p < kSpoilt) b.header.root[0] ^= 1;
      s.blocks.push_back(b);
    }
    s.peer = std::make_unique<RawPeer>(a);
    s.peer->sendStatus(s.peer->remoteStatus);
    std::vector<Block> holds = {a.env.chain->genesis()};
    holds.insert(holds.end(), s.blocks.begin(), s.blocks.end());
    s.peer->serveInBackground(holds, [&s](const rlpx::Msg& m) {
      if (m.code == kDiscMsg) s.dropped = true;
    });
    // Announced with no weight: the node does not take them for the peer's head.
    for (const auto& b : s.blocks) s.peer->send(kNewBlockMsg, encode(NewBlock{b, uint256(0)}));
  };
  for (size_t p = 0; p < kSpoilt; ++p) flood(p);
  ASSERT_TRUE(eventually([&] { return a.env.chain->futureBlockCount() == kMax; })) << a.env.chain->futureBlockCount();
  for (size_t p = kSpoilt; p < senders.size(); ++p) flood(p);
  EXPECT_EQ(a.env.chain->futureBlockCount(), kMax);
  EXPECT_LE(a.env.chain->futureBlockBytes(), kMax * 5000);
  EXPECT_EQ(a.server->peerCount(), senders.size());

  clock = 1030;
  a.env.chain->procFutureBlocks();
  EXPECT_EQ(a.env.chain->futureBlockCount(), 0u);
  for (size_t p = 0; p < kSpoilt; ++p)
    EXPECT_TRUE(eventually([&] { return senders[p].dropped.load(); })) << "the sender of refused blocks stays";
  for (size_t p = kSpoilt; p < senders.size(); ++p)
    for (const auto& b : senders[p].blocks)
      EXPECT_TRUE(eventually([&] { return a.env.chain->getHeaderByHash(b.hash()).has_value(); }))
          << "a good block of peer " << p << " was lost";
  EXPECT_EQ(a.env.chain->futureBlockBytes(), 0u);
  EXPECT_TRUE(eventually([&] { return a.server->peerCount() == kGood; })) << a.server->peerCount();
  for (size_t p = kSpoilt; p < senders.size(); ++p) EXPECT_FALSE(senders[p].dropped) << "peer " << p;
}

}  // namespace
}  // namespace eth::p2p::ethproto
