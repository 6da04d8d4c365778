// Blocks stamped ahead of a node's clock, sent by peers: what they may cost the node, and what they cost them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eth/common/hex.hpp"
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

// A branch the synchroniser fetched (announced by hash) whose blocks are ahead of the clock, while the future
// queue is full: they are neither stored nor queued, and the sender is held back until the earliest is due. The
// branch is not forgotten: when the hold ends it is fetched again and imported, though the queue is still full
// (its blocks are due by then and need no room in it).
TEST(FutureBlocks, ABranchThatFoundTheQueueFullIsFetchedAgainWhenTheHoldEnds) {
  std::atomic<uint64_t> clock{1000};
  constexpr size_t kMax = 2;
  std::mutex logMu;
  std::vector<std::pair<std::string, std::string>> logged;  // message, peer
  Node a(
      955101, {},
      [&](HandlerConfig& hc) {
        hc.log = [&](std::string_view, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) {
          std::string peer;
          for (const auto& [k, v] : f)
            if (k == "peer") peer = v;
          std::lock_guard lk(logMu);
          logged.emplace_back(msg, peer);
        };
      },
      [&] { return clock.load(); }, {}, nullptr, [](core::BlockChainOptions& o) { o.maxFutureBlocks = kMax; });
  const Block& genesis = a.env.chain->genesis();
  // An empty block on parent stamped at `time`.
  auto stamped = [&](const Block& parent, uint64_t time, uint8_t salt) {
    return a.env.makeBlocks(parent, 1, [&](core::BlockGen& g) {
      g.offsetTime(int64_t(time) - int64_t(parent.header.time) - 10);
      g.setExtra(Bytes{salt});
    })[0];
  };

  // A peer fills the queue with blocks due long after the branch's.
  RawPeer filler(a);
  filler.sendStatus(filler.remoteStatus);
  std::vector<Block> fill;
  for (size_t i = 0; i < kMax; ++i) fill.push_back(stamped(genesis, 1020, uint8_t(1 + i)));
  std::vector<Block> fillerHolds = {genesis};
  fillerHolds.insert(fillerHolds.end(), fill.begin(), fill.end());
  filler.serveInBackground(fillerHolds);
  for (const auto& b : fill) filler.send(kNewBlockMsg, encode(NewBlock{b, uint256(0)}));
  ASSERT_TRUE(eventually([&] { return a.env.chain->futureBlockCount() == kMax; })) << a.env.chain->futureBlockCount();

  // Another announces the head of a good branch of two blocks, due at 1005 and 1010.
  const Block b1 = stamped(genesis, 1005, 0x10);
  const Block b2 = stamped(b1, 1010, 0x11);
  RawPeer sender(a);
  sender.sendStatus(sender.remoteStatus);
  std::atomic<int> bodyRequests{0};
  std::atomic<bool> dropped{false};
  sender.serveInBackground({genesis, b1, b2}, [&](const rlpx::Msg& m) {
    if (m.code == kGetBlockBodiesMsg) ++bodyRequests;
    if (m.code == kDiscMsg) dropped = true;
  });
  const std::string senderId = toHex(BytesView(sender.key.publicKey()).subspan(1)).substr(0, 16);
  sender.send(kNewBlockHashesMsg, encodeAnnouncements({{b2.hash(), 2}}));
  // Fetched, and found no room: the sender is held back.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(logMu);
    return std::any_of(logged.begin(), logged.end(), [&](const auto& l) {
      return l.first == "Blocks from peer are ahead of the local clock, queued" && l.second == senderId;
    });
  }));
  EXPECT_EQ(bodyRequests.load(), 1);
  EXPECT_FALSE(a.env.chain->getHeaderByHash(b1.hash()).has_value());
  EXPECT_FALSE(a.env.chain->isFutureBlock(b1.hash()));
  EXPECT_FALSE(a.env.chain->isFutureBlock(b2.hash()));

  // Both due: the hold ends, the branch is fetched again and imported; the fillers still hold the queue.
  clock = 1010;
  EXPECT_TRUE(eventually([&] { return a.headHash() == b2.hash(); })) << "the branch was forgotten, head at " << a.height();
  EXPECT_TRUE(a.env.chain->getHeaderByHash(b1.hash()).has_value());
  EXPECT_EQ(bodyRequests.load(), 2);
  EXPECT_EQ(a.env.chain->futureBlockCount(), kMax);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(a.server->peerCount(), 2u);
}

}  // namespace
}  // namespace eth::p2p::ethproto
