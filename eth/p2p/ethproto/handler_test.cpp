#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <new>
#include <set>
#include <thread>

#include "eth/engines/test_env.hpp"
#include "eth/common/boundary.hpp"
#include "eth/common/hex.hpp"
#include "eth/core/tx_pool.hpp"
#include "eth/p2p/ethproto/core_pool.hpp"
#include "eth/p2p/ethproto/handler.hpp"
#include "eth/p2p/ethproto/raw_peer_testing.hpp"
#include "eth/p2p/ethproto/testing.hpp"
#include "eth/p2p/ethwire/forkid.hpp"
#include "eth/rlp/rlp.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::p2p::ethproto {
namespace {

using namespace std::chrono_literals;
using engines::testing::Env;
using namespace ethwire;
using namespace testing;

TEST(Handler, LateNodeSyncsTheWholeChainAndFollowsNewBlocks) {
  Node a, b;
  a.insert(makeChain(a.env, a.env.chain->genesis(), 450));  // several header batches
  b.server->dial(a.server->self());
  ASSERT_TRUE(eventually([&] { return b.height() == 450; })) << b.height();
  EXPECT_EQ(b.headHash(), a.headHash());
  // New blocks travel by announcement.
  a.insert(makeChain(a.env, a.env.chain->currentBlock(), 3));
  ASSERT_TRUE(eventually([&] { return b.height() == 453; }));
  EXPECT_EQ(b.headHash(), a.headHash());
  auto rs = b.env.chain->getReceiptsByHash(b.headHash());
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->size(), 1u);
}

TEST(Handler, SyncReorganisesOntoHeavierBranch) {
  Node a, b;
  auto common = makeChain(a.env, a.env.chain->genesis(), 10);
  a.insert(common);
  b.insert(common);
  a.insert(makeChain(a.env, common.back(), 250, 1));  // heavier branch, longer than one header batch
  b.insert(makeChain(a.env, common.back(), 5, 2));
  b.server->dial(a.server->self());
  ASSERT_TRUE(eventually([&] { return b.headHash() == a.headHash(); })) << b.height();
  EXPECT_EQ(b.height(), 260u);
}

TEST(Handler, TransactionsSpreadOnConnectAndWhenNew) {
  Node a, b;
  Env& e = a.env;
  ASSERT_TRUE(a.pool.add(engines::testing::signedTx(e.key, 0, e.key2.address(), uint256(5)), true).has_value());
  b.server->dial(a.server->self());
  ASSERT_TRUE(eventually([&] { return b.pooled() == 1; }));
  ASSERT_TRUE(a.pool.add(engines::testing::signedTx(e.key, 1, e.key2.address(), uint256(5)), true).has_value());
  ASSERT_TRUE(eventually([&] { return b.pooled() == 2; }));
  EXPECT_EQ(b.pool.stats().first, 2u);  // both executable there too
  EXPECT_EQ(a.pooled(), 2u);
}

// The fork choice of a chain whose validators seal in turns: at equal weight the lower hash wins, whichever
// head a node holds, so two nodes that see both heads agree on one.
Result<bool> lowerHashWins(const uint256& currentTD, const uint256& proposedTD, const Header& current,
                           const Header& proposed) {
  if (proposedTD != currentTD) return proposedTD > currentTD;
  return proposed.hash() < current.hash();
}

TEST(Handler, EqualWeightBranchesAreExchangedAndTheForkChoiceDecides) {
  Node a, b;
  a.env.engine->setElect(lowerHashWins);
  b.env.engine->setElect(lowerHashWins);
  auto common = makeChain(a.env, a.env.chain->genesis(), 5);
  a.insert(common);
  b.insert(common);
  auto forkA = makeChain(a.env, common.back(), 3, 1);
  auto forkB = makeChain(a.env, common.back(), 3, 2);
  a.insert(forkA);
  b.insert(forkB);
  ASSERT_EQ(a.env.chain->getTd(a.headHash(), 8), b.env.chain->getTd(b.headHash(), 8));  // same weight
  const Hash winner = std::min(forkA.back().hash(), forkB.back().hash());

  b.server->dial(a.server->self());
  // Each learns the other's head at the status exchange and imports its branch; both settle on one head.
  auto holds = [](Node& n, const std::vector<Block>& blocks) {
    return std::all_of(blocks.begin(), blocks.end(),
                       [&](const Block& blk) { return n.env.chain->getHeaderByHash(blk.hash()).has_value(); });
  };
  ASSERT_TRUE(eventually([&] { return holds(a, forkB) && holds(b, forkA); }));
  ASSERT_TRUE(eventually([&] { return a.headHash() == winner && b.headHash() == winner; }))
      << a.height() << " " << b.height();

  // Sealed on the winning head later: it travels as any new block does.
  a.insert(makeChain(a.env, a.env.chain->currentBlock(), 1, 3));
  ASSERT_TRUE(eventually([&] { return b.headHash() == a.headHash(); }));
  EXPECT_EQ(b.height(), 9u);
}

// A precompiled contract that costs no gas and sleeps for a while on every thread but the test's own, so the
// test makes and inserts its blocks at once while the nodes' imports of them take that long.
class SleepyPrecompile final : public vm::PrecompiledContract {
 public:
  SleepyPrecompile(std::thread::id quick, std::chrono::milliseconds sleep) : quick_(quick), sleep_(sleep) {}
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    if (std::this_thread::get_id() != quick_) std::this_thread::sleep_for(sleep_);
    return Bytes{};
  }

 private:
  std::thread::id quick_;
  std::chrono::milliseconds sleep_;
};

// A propagated block whose import takes three pong deadlines: the follower imports it while both ends go on
// reading each other's pings and pongs, so neither drops the other.
TEST(Handler, SlowBlockImportKeepsBothPeersConnected) {
  constexpr auto kPongTimeout = 1s;
  constexpr auto kImport = 3 * kPongTimeout + 300ms;
  const Address sleepy = HexToAddress("0x00000000000000000000000000000000000000f8");
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, sleepy,
                         std::make_shared<SleepyPrecompile>(std::this_thread::get_id(), kImport));
  auto quickPings = [&](ServerConfig& c) {
    c.pingInterval = 200ms;
    c.pongTimeout = kPongTimeout;
  };
  Node a(955101, quickPings), b(955101, quickPings);
  b.server->dial(a.server->self());
  ASSERT_TRUE(eventually([&] { return a.handler->peerCount() == 1 && b.handler->peerCount() == 1; }));
  const auto pa = a.server->peer(b.key.publicKey()), pb = b.server->peer(a.key.publicKey());
  ASSERT_TRUE(pa && pb);

  auto blocks = a.env.makeBlocks(a.env.chain->genesis(), 1, [&](core::BlockGen& g) {
    (void)g.addTx(engines::testing::signedTx(a.env.key, g.txNonce(a.env.addr), sleepy, uint256(0), 1337,
                                             uint256(1000000000), 100000));
  });
  const auto start = std::chrono::steady_clock::now();
  a.insert(blocks);  // on this thread: at once; a's broadcaster sends it to b
  ASSERT_TRUE(eventually([&] { return b.headHash() == a.headHash(); }, 60s)) << b.height();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kImport);  // the import did take that long
  EXPECT_FALSE(pa->closed()) << "a dropped b: " << discReasonText(pa->reason().value_or(DiscReason::Requested));
  EXPECT_FALSE(pb->closed()) << "b dropped a: " << discReasonText(pb->reason().value_or(DiscReason::Requested));
  EXPECT_EQ(a.server->peer(b.key.publicKey()), pa);
  EXPECT_EQ(b.server->peer(a.key.publicKey()), pb);
}

// A precompile that fails as a machine does (out of memory) the first time a thread other than the test's runs
// it, and answers from then on.
class FaultOncePrecompile final : public vm::PrecompiledContract {
 public:
  explicit FaultOncePrecompile(std::thread::id quick) : quick_(quick) {}
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    if (std::this_thread::get_id() != quick_ && !faulted_.exchange(true)) throw std::bad_alloc();
    return Bytes{};
  }
  bool faulted() const { return faulted_.load(); }

 private:
  std::thread::id quick_;
  mutable std::atomic<bool> faulted_{false};
};

// A block whose import fails on the follower's machine is no verdict on the block or on its sender: the
// follower keeps the peer and imports the block on a later try.
TEST(Handler, MachineFaultOnImportKeepsThePeerAndRetries) {
  const Address faulty = HexToAddress("0x00000000000000000000000000000000000000f7");
  auto pc = std::make_shared<FaultOncePrecompile>(std::this_thread::get_id());
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, faulty, pc);
  Node a(955101), b(955101);
  b.server->dial(a.server->self());
  ASSERT_TRUE(eventually([&] { return a.handler->peerCount() == 1 && b.handler->peerCount() == 1; }));
  const auto pa = a.server->peer(b.key.publicKey()), pb = b.server->peer(a.key.publicKey());
  ASSERT_TRUE(pa && pb);

  auto blocks = a.env.makeBlocks(a.env.chain->genesis(), 1, [&](core::BlockGen& g) {
    (void)g.addTx(engines::testing::signedTx(a.env.key, g.txNonce(a.env.addr), faulty, uint256(0), 1337,
                                             uint256(1000000000), 100000));
  });
  a.insert(blocks);
  ASSERT_TRUE(eventually([&] { return b.headHash() == a.headHash(); }, 60s)) << b.height();
  EXPECT_TRUE(pc->faulted());
  EXPECT_FALSE(pa->closed());
  EXPECT_FALSE(pb->closed());
}

// A pool whose additions take a while, as when its lock is held by a large batch or a reset.
class SlowAddingPool final : public TxPool {
 public:
  SlowAddingPool(std::shared_ptr<TxPool> inner, std::chrono::milliseconds delay) : inner_(std::move(inner)), delay_(delay) {}
  void addRemotes(const std::vector<Transaction>& txs) override {
    std::this_thread::sleep_for(delay_);
    inner_->addRemotes(txs);
  }
  std::optional<Transaction> get(const Hash& hash) const override { return inner_->get(hash); }
  std::vector<Transaction> pending() const override { return inner_->pending(); }
  std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) override {
    return inner_->subscribeNewTxs(std::move(ch));
  }

 private:
  std::shared_ptr<TxPool> inner_;
  std::chrono::milliseconds delay_;
};

// Transactions from a peer reach a pool that takes three pong deadlines to add them, and neither end drops
// the other meanwhile: the pool's work does not run on the thread that reads the peer's pings and pongs.
TEST(Handler, SlowPoolAdditionKeepsBothPeersConnected) {
  constexpr auto kPongTimeout = 1s;
  auto quickPings = [&](ServerConfig& c) {
    c.pingInterval = 200ms;
    c.pongTimeout = kPongTimeout;
  };
  Node a(955101, quickPings);
  Node b(955101, quickPings, [&](HandlerConfig& hc) {
    hc.txPool = std::make_shared<SlowAddingPool>(hc.txPool, 3 * kPongTimeout + 300ms);
  });
  b.server->dial(a.server->self());
  ASSERT_TRUE(eventually([&] { return a.handler->peerCount() == 1 && b.handler->peerCount() == 1; }));
  const auto pa = a.server->peer(b.key.publicKey()), pb = b.server->peer(a.key.publicKey());
  ASSERT_TRUE(pa && pb);
  Env& e = a.env;
  ASSERT_TRUE(a.pool.add(engines::testing::signedTx(e.key, 0, e.key2.address(), uint256(5)), true).has_value());
  ASSERT_TRUE(eventually([&] { return b.pooled() == 1; }, 60s));
  EXPECT_FALSE(pa->closed()) << "a dropped b: " << discReasonText(pa->reason().value_or(DiscReason::Requested));
  EXPECT_FALSE(pb->closed()) << "b dropped a: " << discReasonText(pb->reason().value_or(DiscReason::Requested));
}

TEST(Handler, ServesHeadersBodiesAndReceipts) {
  Node a;
  auto blocks = makeChain(a.env, a.env.chain->genesis(), 20);
  a.insert(blocks);
  RawPeer p(a);
  EXPECT_EQ(p.remoteStatus.head, a.headHash());
  EXPECT_EQ(p.remoteStatus.networkId, 955101u);
  EXPECT_EQ(p.remoteStatus.forkId, makeForkID(a.env.chain->genesis().hash(), {0}, 20));
  p.sendStatus(p.remoteStatus);

  struct Case {
    const char* name;
    HashOrNumber origin;
    uint64_t amount, skip;
    bool reverse;
    std::vector<uint64_t> want;
  } cases[] = {
      {"by number", {std::nullopt, 3}, 3, 0, false, {3, 4, 5}},
      {"by hash", {blocks[9].hash(), 0}, 2, 0, false, {10, 11}},
      {"skipping", {std::nullopt, 1}, 4, 2, false, {1, 4, 7, 10}},
      {"reverse", {std::nullopt, 5}, 10, 1, true, {5, 3, 1}},
      {"past the head", {std::nullopt, 19}, 5, 0, false, {19, 20}},
      {"unknown hash", {Hash{}, 0}, 5, 0, false, {}},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    p.send(kGetBlockHeadersMsg, encode(GetBlockHeaders{++id, c.origin, c.amount, c.skip, c.reverse}));
    auto m = p.reply();
    ASSERT_TRUE(m && m->code == kBlockHeadersMsg) << c.name;
    auto hs = decodeBlockHeaders(m->payload);
    ASSERT_TRUE(hs.has_value()) << c.name;
    EXPECT_EQ(hs->requestId, id) << c.name;
    std::vector<uint64_t> got;
    for (const auto& h : hs->headers) got.push_back(h.number);
    EXPECT_EQ(got, c.want) << c.name;
  }

  p.send(kGetBlockBodiesMsg, encode(HashRequest{7, {blocks[0].hash(), Hash{}, blocks[4].hash()}}));
  auto bm = p.reply();
  ASSERT_TRUE(bm && bm->code == kBlockBodiesMsg);
  auto bodies = decodeBlockBodies(bm->payload);
  ASSERT_TRUE(bodies.has_value());
  ASSERT_EQ(bodies->bodies.size(), 2u);  // the unknown hash is skipped
  EXPECT_EQ(bodies->bodies[1].transactions, blocks[4].transactions);

  p.send(kGetReceiptsMsg, encode(HashRequest{8, {blocks[2].hash()}}));
  auto rm = p.reply();
  ASSERT_TRUE(rm && rm->code == kReceiptsMsg);
  auto receipts = decodeReceipts(rm->payload);
  ASSERT_TRUE(receipts.has_value());
  ASSERT_EQ(receipts->receipts.size(), 1u);
  EXPECT_EQ(receipts->receipts[0].size(), 1u);
  EXPECT_EQ(receipts->receipts[0][0].cumulativeGasUsed, 21000u);
}

// Request fields at the edges of 64 bits: the walk ends where the next number would pass the head, go below
// zero or past 2^64, and never turns into a walk on the spot (a skip of 2^64 - 1 made a step of 0, which
// answered the origin a thousand times).
TEST(Handler, HeaderRequestsWithOverflowingFieldsEndTheWalk) {
  Node a;
  auto blocks = makeChain(a.env, a.env.chain->genesis(), 20);
  a.insert(blocks);
  RawPeer p(a);
  p.sendStatus(p.remoteStatus);
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* name;
    HashOrNumber origin;
    uint64_t amount, skip;
    bool reverse;
    std::vector<uint64_t> want;
  } cases[] = {
      {"skip 2^64-1 forwards", {std::nullopt, 0}, 1024, kMax, false, {0}},
      {"skip 2^64-1 backwards", {std::nullopt, 20}, 1024, kMax, true, {20}},
      {"skip 2^64-1 from the top", {std::nullopt, 20}, 1024, kMax, false, {20}},
      {"skip 2^64-1 by hash", {blocks[9].hash(), 0}, 1024, kMax, false, {10}},
      {"skip 2^64-2 from one: the step reaches 2^64", {std::nullopt, 1}, 5, kMax - 1, false, {1}},
      {"skip 2^63", {std::nullopt, 3}, 5, uint64_t(1) << 63, false, {3}},
      {"skip 2^63 backwards", {std::nullopt, 3}, 5, uint64_t(1) << 63, true, {3}},
      {"skip landing on the head", {std::nullopt, 0}, 5, 19, false, {0, 20}},
      {"skip landing past the head", {std::nullopt, 0}, 5, 20, false, {0}},
      {"skip landing on zero", {std::nullopt, 20}, 5, 9, true, {20, 10, 0}},
      {"origin 2^64-1", {std::nullopt, kMax}, 1024, 0, false, {}},
      {"origin 2^64-1 backwards", {std::nullopt, kMax}, 1024, 0, true, {}},
      {"origin 2^64-1 skipping 2^64-1", {std::nullopt, kMax}, 1024, kMax, false, {}},
      {"amount 2^64-1", {std::nullopt, 17}, kMax, 0, false, {17, 18, 19, 20}},
      {"amount 2^64-1 backwards", {std::nullopt, 2}, kMax, 0, true, {2, 1, 0}},
      {"amount 2^64-1 with skip 2^64-1", {std::nullopt, 5}, kMax, kMax, true, {5}},
      {"amount 0", {std::nullopt, 5}, 0, kMax, false, {}},
  };
  uint64_t id = 500;
  for (const auto& c : cases) {
    p.send(kGetBlockHeadersMsg, encode(GetBlockHeaders{++id, c.origin, c.amount, c.skip, c.reverse}));
    auto m = p.reply();
    ASSERT_TRUE(m && m->code == kBlockHeadersMsg) << c.name;
    auto hs = decodeBlockHeaders(m->payload);
    ASSERT_TRUE(hs.has_value()) << c.name;
    EXPECT_EQ(hs->requestId, id) << c.name;
    std::vector<uint64_t> got;
    for (const auto& h : hs->headers) got.push_back(h.number);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(a.server->peerCount(), 1u);  // none of these is a reason to drop the peer
}

// A peer whose head weighs as much as ours but differs, and a peer that announces a block by hash only, are
// asked for the branch backwards from that hash; the branch is imported and the fork choice applied.
TEST(Handler, FetchesCompetingBranchesBackwardsFromTheirHead) {
  Node a;
  auto common = makeChain(a.env, a.env.chain->genesis(), 4);
  a.insert(common);
  a.insert(makeChain(a.env, common.back(), 2, 1));
  auto branch = makeChain(a.env, common.back(), 3, 2);
  RawPeer p(a);
  Status s = p.remoteStatus;  // a's weight, with the peer's own head: two blocks of its branch
  s.head = branch[1].hash();
  p.sendStatus(s);
  auto asked = p.serve(branch, {branch[0].hash(), branch[1].hash()});
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].origin.hash, branch[1].hash());
  EXPECT_TRUE(asked[0].reverse);
  ASSERT_TRUE(eventually([&] { return a.env.chain->getHeaderByHash(branch[1].hash()).has_value(); }));
  EXPECT_EQ(a.height(), 6u);  // as heavy, not lower: the head stays

  // The branch grows; the peer only announces the hash, as many peers do for most of their neighbours.
  p.send(kNewBlockHashesMsg, encodeAnnouncements({{branch[2].hash(), 7}}));
  asked = p.serve(branch, {branch[2].hash()});
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].origin.hash, branch[2].hash());
  ASSERT_TRUE(eventually([&] { return a.headHash() == branch[2].hash(); }));  // now the heavier one
}

// A peer whose chain grew without a word to us (its announcements lost with a connection, say) is asked for
// the tip of its chain once our head has stood still a while; the tip, heavier, becomes our head.
TEST(Handler, HeadStandingStillAsksPeersForTheirTips) {
  Node a;
  auto common = makeChain(a.env, a.env.chain->genesis(), 4);
  a.insert(common);
  auto grown = makeChain(a.env, common.back(), 2);
  RawPeer p(a);
  p.answerTipProbes = false;
  p.sendStatus(p.remoteStatus);  // a's own head and weight: nothing to fetch
  std::vector<Block> holds = {a.env.chain->genesis()};
  holds.insert(holds.end(), common.begin(), common.end());
  holds.insert(holds.end(), grown.begin(), grown.end());
  auto asked = p.serve(holds, {grown[0].hash(), grown[1].hash()});
  ASSERT_FALSE(asked.empty());
  EXPECT_FALSE(asked[0].origin.hash);
  EXPECT_EQ(asked[0].amount, kTipProbeAmount);
  ASSERT_TRUE(eventually([&] { return a.headHash() == grown[1].hash(); }));
}

// A peer whose clock runs ahead serves blocks stamped in our future: the chain queues them, it does not store
// them. The node asks that peer again only when its own head moves or the earliest of them is due (not at once,
// round after round), and imports them when they are due.
TEST(Handler, PeerWithClockAheadIsAskedOncePerHeadMoveAndItsBlocksComeInWhenDue) {
  std::atomic<uint64_t> clock{1000};
  Node a(955101, {}, {}, [&] { return clock.load(); });
  // The peer's chain on genesis: 12 blocks a second apart from 1018, within the 30 s a block may be ahead.
  auto ahead = a.env.makeBlocks(a.env.chain->genesis(), 12, [&](core::BlockGen& g) {
    g.offsetTime(g.index() == 0 ? 1018 - 10 : 1 - 10);
    (void)g.addTx(engines::testing::signedTx(a.env.key, g.txNonce(a.env.addr), a.env.key2.address(), uint256(1)));
  });
  ASSERT_EQ(ahead.back().header.time, 1029u);
  std::vector<Block> holds = {a.env.chain->genesis()};
  holds.insert(holds.end(), ahead.begin(), ahead.end());

  // An honest peer on our head: its tip probes (sent while our head stands still) count the node's sync passes.
  RawPeer honest(a);
  honest.sendStatus(honest.remoteStatus);
  honest.serveInBackground({});
  RawPeer p(a);
  p.answerTipProbes = false;
  std::atomic<int> rounds{0};  // a round with the peer starts from a hash: its head's or a branch's
  std::atomic<int> requests{0};
  Status s = p.remoteStatus;
  s.head = ahead.back().hash();
  s.td = uint256(13);
  p.sendStatus(s);
  p.serveInBackground(holds, [&](const rlpx::Msg& m) {
    if (m.code != kGetBlockHeadersMsg && m.code != kGetBlockBodiesMsg) return;
    ++requests;
    if (auto req = decodeGetBlockHeaders(m.payload); req && req->origin.hash) ++rounds;
  });
  ASSERT_TRUE(eventually([&] { return a.env.chain->futureBlockCount() == ahead.size(); }))
      << a.env.chain->futureBlockCount();
  EXPECT_EQ(a.height(), 0u);

  // The head stands still: sync passes go by and the peer is not asked again.
  auto passes = [&](int n) {
    const int until = honest.tipProbes + n;
    return eventually([&] { return honest.tipProbes >= until; });
  };
  int asked = rounds;
  ASSERT_TRUE(passes(5)) << "the node never stands still: " << rounds << " rounds with the peer";
  EXPECT_EQ(rounds, asked);
  // Each honest block moves the head: the peer is asked once more, then left alone again.
  auto honestChain = makeChain(a.env, a.env.chain->genesis(), 3, 7);
  for (const auto& b : honestChain) {
    a.insert({b});
    ASSERT_TRUE(eventually([&] { return rounds > asked; })) << "not asked again after the head moved";
    asked = rounds;
    ASSERT_TRUE(passes(3));
    EXPECT_EQ(rounds, asked) << "asked again with the head at " << b.number();
  }
  EXPECT_EQ(a.height(), 3u);
  EXPECT_LE(requests, 4 * (asked + 1)) << "head, ancestor, headers and bodies per round";

  // Their time comes: nothing was lost, the heavier chain they make is imported.
  clock = 1030;
  ASSERT_TRUE(eventually([&] { return a.headHash() == ahead.back().hash(); })) << a.height();
  EXPECT_EQ(a.env.chain->futureBlockCount(), 0u);
  EXPECT_EQ(a.server->peerCount(), 2u);
}

// Peers that are on another chain, break the protocol or send bad blocks are disconnected.
TEST(Handler, DisconnectsPeersOnOtherChainsAndBadInput) {
  Node a;
  auto blocks = makeChain(a.env, a.env.chain->genesis(), 3);
  a.insert(blocks);
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> act;
    DiscReason want;
  } cases[] = {
      {"other network id",
       [](RawPeer& p) {
         Status s = p.remoteStatus;
         s.networkId = 1;
         p.sendStatus(s);
       },
       DiscReason::UselessPeer},
      {"other genesis",
       [](RawPeer& p) {
         Status s = p.remoteStatus;
         s.genesis[0] ^= 1;
         p.sendStatus(s);
       },
       DiscReason::UselessPeer},
      {"incompatible fork id",
       [](RawPeer& p) {
         Status s = p.remoteStatus;
         s.forkId.hash[0] ^= 1;
         p.sendStatus(s);
       },
       DiscReason::UselessPeer},
      {"message before status", [](RawPeer& p) { p.send(kTransactionsMsg, rlp::encodeList({})); },
       DiscReason::ProtocolError},
      {"malformed status", [](RawPeer& p) { p.send(kStatusMsg, rlp::encodeList({rlp::encodeUint(66)})); },
       DiscReason::ProtocolError},
      {"malformed transactions",
       [](RawPeer& p) {
         p.sendStatus(p.remoteStatus);
         p.send(kTransactionsMsg, rlp::encodeList({rlp::encodeUint(1)}));
       },
       DiscReason::ProtocolError},
      {"head it does not serve",
       [](RawPeer& p) {
         Status s = p.remoteStatus;
         s.td = uint256(1000000);  // claims more work, then ignores the synchroniser's requests
         s.head[0] ^= 1;
         p.sendStatus(s);
       },
       DiscReason::SubprotocolError},
      {"bad block",
       [&](RawPeer& p) {
         p.sendStatus(p.remoteStatus);
         Block bad = makeChain(a.env, blocks.back(), 1)[0];
         bad.header.root[0] ^= 1;  // a state root the block does not produce
         p.send(kNewBlockMsg, encode(NewBlock{bad, uint256(100)}));
       },
       DiscReason::SubprotocolError},
  };
  for (const auto& c : cases) {
    RawPeer p(a);
    c.act(p);
    EXPECT_EQ(p.disconnectReason(), c.want) << c.name;
  }
  EXPECT_EQ(a.height(), 3u);
  EXPECT_TRUE(eventually([&] { return a.server->peerCount() == 0; }));
}

// A pool that throws on one crafted transaction: when a peer asks for it by hash (on the thread that reads the
// peer's messages) and when a peer sends it (on the pool's work thread).
class ThrowingPool final : public TxPool {
 public:
  ThrowingPool(std::shared_ptr<TxPool> inner, Hash crafted) : inner_(std::move(inner)), crafted_(crafted) {}
  void addRemotes(const std::vector<Transaction>& txs) override {
    for (const auto& tx : txs)
      if (tx.hash() == crafted_) throw std::runtime_error("crafted transaction");
    inner_->addRemotes(txs);
  }
  std::optional<Transaction> get(const Hash& hash) const override {
    if (hash == crafted_) throw std::runtime_error("crafted lookup");
    return inner_->get(hash);
  }
  std::vector<Transaction> pending() const override { return inner_->pending(); }
  std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) override {
    return inner_->subscribeNewTxs(std::move(ch));
  }

 private:
  std::shared_ptr<TxPool> inner_;
  Hash crafted_;
};

std::mutex gEscapesMu;
std::vector<std::pair<std::string, std::string>> gEscapes;
void recordEscape(std::string_view where, std::string_view what) {
  std::lock_guard lk(gEscapesMu);
  gEscapes.emplace_back(where, what);
}
std::vector<std::pair<std::string, std::string>> escapes() {
  std::lock_guard lk(gEscapesMu);
  return gEscapes;
}

// An exception escaping the handling of one peer's message fails that message alone: it is reported once (where:
// the protocol, the message kind or the work, the peer; what: the exception's text), that peer is dropped as one
// that broke the protocol, and the node goes on serving its other peer, which keeps following its chain.
TEST(Handler, AnEscapeInAPeersMessageDropsThatPeerAndTheOthersKeepSyncing) {
  Env scratch;
  const Transaction crafted = engines::testing::signedTx(scratch.key2, 0, scratch.addr, uint256(77));
  Node hub(955101, {}, [&](HandlerConfig& hc) { hc.txPool = std::make_shared<ThrowingPool>(hc.txPool, crafted.hash()); });
  Node follower;
  hub.insert(makeChain(hub.env, hub.env.chain->genesis(), 5));
  follower.server->dial(hub.server->self());
  ASSERT_TRUE(eventually([&] { return follower.height() == 5; })) << follower.height();
  const auto toFollower = hub.server->peer(follower.key.publicKey());
  ASSERT_TRUE(toFollower);

  struct Case {
    const char* name;
    std::function<void(RawPeer&)> act;
    std::string where;  // how the report begins
    std::string what;
  };
  const std::vector<Case> cases = {
      {"handler on the reading thread",
       [&](RawPeer& p) { p.send(kGetPooledTransactionsMsg, encode(HashRequest{7, {crafted.hash()}})); },
       "p2p eth/66 GetPooledTransactions from peer ", "crafted lookup"},
      {"the pool's work for the message",
       [&](RawPeer& p) { p.send(kTransactionsMsg, encodeTransactions({crafted})); }, "p2p eth pool work for peer ",
       "crafted transaction"},
  };
  setEscapeSink(recordEscape);
  for (const auto& c : cases) {
    {
      std::lock_guard lk(gEscapesMu);
      gEscapes.clear();
    }
    RawPeer p(hub);
    p.sendStatus(p.remoteStatus);
    c.act(p);
    EXPECT_EQ(p.disconnectReason(), DiscReason::SubprotocolError) << c.name;
    ASSERT_TRUE(eventually([&] { return !escapes().empty(); })) << c.name;
    const auto got = escapes();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].first.rfind(c.where, 0), 0u) << c.name << ": " << got[0].first;
    EXPECT_EQ(got[0].second, c.what) << c.name;
    const std::string rawId = [&] {
      PublicKey pub = p.key.publicKey();
      return toHex(BytesView(pub.data() + 1, 8));
    }();
    EXPECT_NE(got[0].first.find(rawId), std::string::npos) << c.name << ": " << got[0].first;
  }
  setEscapeSink(nullptr);
  EXPECT_TRUE(eventually([&] { return hub.server->peerCount() == 1; }));

  EXPECT_FALSE(toFollower->closed());
  hub.insert(makeChain(hub.env, hub.env.chain->currentBlock(), 3));
  ASSERT_TRUE(eventually([&] { return follower.headHash() == hub.headHash(); })) << follower.height();
  EXPECT_EQ(hub.server->peer(follower.key.publicKey()), toFollower);
  EXPECT_EQ(escapes().size(), 1u);  // nothing else escaped meanwhile
}

}  // namespace
}  // namespace eth::p2p::ethproto
