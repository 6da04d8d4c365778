#include "eth/core/blockchain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <mutex>

#include "eth/common/testing.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/vm/gate_testing.hpp"

namespace eth::core {
namespace {

using engines::testing::Env;

template <class T>
std::vector<T> drain(event::Chan<T>& ch) {
  std::vector<T> out;
  while (auto v = ch.tryRecv()) out.push_back(std::move(*v));
  return out;
}

// Per block: a transfer to key2's account and a call of the log contract.
std::function<void(BlockGen&)> transfersAndLogs(Env& env, const Address& to) {
  return [&env, to](BlockGen& g) {
    ASSERT_TRUE(g.addTx(engines::testing::signedTx(env.key, g.txNonce(env.addr), to, 1000)));
    ASSERT_TRUE(g.addTx(engines::testing::logTx(env.key, g.txNonce(env.addr))));
  };
}

TEST(BlockChain, StoppedChainRefusesImportsWithItsKind) {
  Env env;
  auto blocks = env.makeBlocks(env.chain->genesis(), 1, nullptr);
  env.chain->stop();
  auto r = env.chain->insertChain(blocks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "blockchain is stopped");
  EXPECT_TRUE(r.error().is(ErrorKind::Stopped));  // a peer's block is then dropped quietly, the peer kept
}

TEST(BlockChain, ImportStoresBlocksReceiptsLookupsAndSendsEvents) {
  Env env;
  auto chainCh = std::make_shared<event::Chan<ChainEvent>>(100);
  auto headCh = std::make_shared<event::Chan<ChainHeadEvent>>(100);
  auto logsCh = std::make_shared<event::Chan<NewLogsEvent>>(100);
  auto s1 = env.chain->subscribeChainEvent(chainCh);
  auto s2 = env.chain->subscribeChainHeadEvent(headCh);
  auto s3 = env.chain->subscribeLogsEvent(logsCh);
  const Address to = HexToAddress("0x00000000000000000000000000000000000000b0");
  auto blocks = env.makeBlocks(env.chain->genesis(), 5, transfersAndLogs(env, to));
  auto n = env.chain->insertChain(blocks);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(env.chain->currentBlock().hash(), blocks.back().hash());
  auto st = env.chain->state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->getBalance(to), uint256(5000));
  EXPECT_EQ(st->getNonce(env.addr), 10u);

  const Block& b3 = blocks[2];
  auto receipts = env.chain->getReceiptsByHash(b3.hash());
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 2u);
  EXPECT_EQ((*receipts)[0].gasUsed, 21000u);
  EXPECT_EQ((*receipts)[1].cumulativeGasUsed, b3.header.gasUsed);
  ASSERT_EQ((*receipts)[1].logs.size(), 1u);
  const Log& l = (*receipts)[1].logs[0];
  EXPECT_EQ(l.topics, std::vector<Hash>{engines::testing::kLogTopic});
  EXPECT_EQ(l.blockHash, b3.hash());
  EXPECT_EQ(l.txHash, b3.transactions[1].hash());
  EXPECT_EQ(l.txIndex, 1u);

  auto lookup = env.chain->getTransactionLookup(b3.transactions[0].hash());
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->blockHash, b3.hash());
  EXPECT_EQ(lookup->index, 0u);
  EXPECT_EQ(env.chain->getBlockByNumber(3)->hash(), b3.hash());

  auto chainEvents = drain(*chainCh);
  ASSERT_EQ(chainEvents.size(), 5u);
  EXPECT_EQ(chainEvents[4].hash, blocks[4].hash());
  EXPECT_EQ(drain(*headCh).size(), 5u);
  auto logEvents = drain(*logsCh);
  ASSERT_EQ(logEvents.size(), 5u);
  EXPECT_EQ(logEvents[2].logs[0].blockHash, b3.hash());

  // Importing the same blocks again changes nothing.
  ASSERT_TRUE(env.chain->insertChain(blocks));
  EXPECT_TRUE(drain(*chainCh).empty());
}

// A long run of blocks, each building on the state the one before left in memory (past the point where the
// chain drops that state and reads it from the store again): every block's state is complete in the store.
TEST(BlockChain, LongImportWritesEveryBlockStateToTheStore) {
  Env env;
  constexpr int kBlocks = 300;
  auto recipient = [](int i) {
    Address a;
    a[0] = 0xee;
    a[18] = uint8_t(i >> 8);
    a[19] = uint8_t(i);
    return a;
  };
  int made = 0;
  auto blocks = env.makeBlocks(env.chain->genesis(), kBlocks, [&](BlockGen& g) {
    ASSERT_TRUE(g.addTx(engines::testing::signedTx(env.key, g.txNonce(env.addr), recipient(made++), 1000)));
  });
  auto n = env.chain->insertChain(blocks);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(*n, size_t(kBlocks));
  for (int upTo : {1, 128, 129, 200, kBlocks}) {
    auto st = state::StateDB::open(&env.mem, blocks[size_t(upTo - 1)].header.root);
    ASSERT_TRUE(st) << upTo << ": " << st.error().message;
    for (int i = 0; i < kBlocks; ++i)
      EXPECT_EQ(st->getBalance(recipient(i)), uint256(i < upTo ? 1000 : 0)) << upTo << " " << i;
    EXPECT_EQ(st->getNonce(env.addr), uint64_t(upTo));
    EXPECT_FALSE(st->error()) << st->error()->message;
  }
}

// Each fault is found whether the block comes when it is due or ahead of the clock: ahead, every check that
// needs no state runs before the block is queued, and what only its execution finds is found when it is due,
// which drops it from the queue and tells who listens.
TEST(BlockChain, ImportRefusesFaultyBlocks) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "ahead of the clock" : "when due");
    std::atomic<uint64_t> clock{ahead ? 5u : 1000u};  // the blocks are at 10 and 20
    BlockChainOptions opts;
    opts.now = [&] { return clock.load(); };
    Env env(nullptr, opts);
    env.engine->setClock([&] { return clock.load(); });
    std::mutex mu;
    std::vector<std::pair<Hash, std::string>> refused;
    auto hook = env.chain->onFutureRefused([&](const Hash& h, const Error& e) {
      std::lock_guard l(mu);
      refused.emplace_back(h, e.message);
    });
    auto blocks = env.makeBlocks(env.chain->genesis(), 2, [&](BlockGen& g) {
      ASSERT_TRUE(g.addTx(engines::testing::signedTx(env.key, g.txNonce(env.addr), env.addr, 1)));
    });
    auto mutate = [&](auto f) {
      Block b = blocks[0];
      f(b);
      return b;
    };
    struct Case {
      const char* name;
      Block block;
      std::string error;
      bool bad = true;  // a header check's verdict on the block its hash names: recorded, refused from the record
      bool execution = false;  // found by its execution: ahead of the clock, it is queued
    };
    const std::vector<Case> cases = {
        {"unknown parent", blocks[1], "unknown ancestor", false},
        {"state root", mutate([](Block& b) { b.header.root = HexToHash("0x01"); }), "invalid merkle root", false, true},
        {"gas used", mutate([](Block& b) { b.header.gasUsed = 42000; }), "invalid gas used", false, true},
        {"transaction root", mutate([](Block& b) { b.transactions.push_back(b.transactions[0]); }),
         "transaction root hash mismatch", false},
        {"long extra-data", mutate([](Block& b) { b.header.extra = Bytes(33, 1); }), "extra-data too long"},
        {"gas limit jump", mutate([](Block& b) { b.header.gasLimit *= 2; }), "invalid gas limit"},
        {"timestamp", mutate([&](Block& b) { b.header.time = env.chain->genesis().header.time; }),
         "timestamp older than parent"},
        {"far future", mutate([](Block& b) { b.header.time = 1ULL << 40; }), "future block timestamp", false},
    };
    std::vector<std::pair<Hash, std::string>> queued;
    for (const auto& c : cases) {
      auto r = env.chain->insertChain({c.block});
      if (ahead && c.execution) {
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_TRUE(env.chain->isFutureBlock(c.block.hash())) << c.name;
        queued.emplace_back(c.block.hash(), c.error);
        continue;
      }
      ASSERT_FALSE(r) << c.name;
      EXPECT_FALSE(env.chain->isFutureBlock(c.block.hash())) << c.name;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
      const auto recorded = env.chain->badBlock(c.block.hash());
      EXPECT_EQ(recorded.has_value(), c.bad) << c.name;
      if (recorded) {
        EXPECT_EQ(*recorded, r.error()) << c.name;
      }
      auto again = env.chain->insertChain({c.block});
      ASSERT_FALSE(again) << c.name;
      if (c.bad) {
        EXPECT_EQ(again.error(), r.error()) << c.name;
      }
      EXPECT_NE(again.error().message.find(c.error), std::string::npos) << c.name << ": " << again.error().message;
    }
    EXPECT_EQ(env.chain->futureBlockCount(), queued.size());
    clock = 1000;
    env.chain->procFutureBlocks();
    EXPECT_EQ(env.chain->futureBlockCount(), 0u);
    EXPECT_EQ(env.chain->futureBlockBytes(), 0u);
    {
      std::lock_guard l(mu);
      ASSERT_EQ(refused.size(), queued.size());
      for (const auto& [hash, error] : queued) {
        auto it = std::find_if(refused.begin(), refused.end(), [&](const auto& r) { return r.first == hash; });
        ASSERT_NE(it, refused.end()) << error;
        EXPECT_NE(it->second.find(error), std::string::npos) << it->second;
      }
    }
    EXPECT_EQ(env.chain->currentBlock().number(), 0u);
    EXPECT_TRUE(env.chain->insertChain(blocks));  // its header with its own body: not the bad one of the same hash
  }
}

// The queue of blocks ahead of the clock holds a bounded number of blocks and bytes, whoever sends them; what
// finds it full is refused with the future kind (no verdict: not recorded as bad), and the room comes back
// when the queued blocks go in.
TEST(BlockChain, TheFutureQueueIsBoundedInBlocksAndBytes) {
  struct Case {
    const char* name;
    size_t maxBlocks, maxBytes;
    size_t dataBytes;  // call data of each block's transaction
    size_t fits;
  };
  const Case cases[] = {
      {"blocks", 4, 32 << 20, 0, 4},
      {"bytes", 256, 50'000, 20'000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> clock{5};
    BlockChainOptions opts;
    opts.now = [&] { return clock.load(); };
    opts.maxFutureBlocks = c.maxBlocks;
    opts.maxFutureBytes = c.maxBytes;
    Env env(nullptr, opts);
    env.engine->setClock([&] { return clock.load(); });
    // Branches of one block each on the genesis, as many senders would make them.
    std::vector<Block> blocks;
    for (uint8_t i = 0; i < c.fits + 3; ++i) {
      blocks.push_back(env.makeBlocks(env.chain->genesis(), 1, [&](BlockGen& g) {
        g.setExtra(Bytes{i});
        ASSERT_TRUE(g.addTx(engines::testing::signedTx(env.key, 0, env.addr, 1, 1337, uint256(1000000000),
                                                       21000 + 16 * c.dataBytes, Bytes(c.dataBytes, 0xab))));
      })[0]);
    }
    size_t queued = 0;
    for (const auto& b : blocks) {
      auto r = env.chain->insertChain({b});
      if (r) {
        ++queued;
        continue;
      }
      EXPECT_TRUE(r.error().is(ErrorKind::FutureBlock)) << r.error().message;
      EXPECT_FALSE(env.chain->badBlock(b.hash()));
    }
    EXPECT_EQ(queued, c.fits);
    EXPECT_EQ(env.chain->futureBlockCount(), c.fits);
    EXPECT_LE(env.chain->futureBlockBytes(), c.maxBytes);
    clock = 10;
    env.chain->procFutureBlocks();
    EXPECT_EQ(env.chain->currentBlock().number(), 1u);
    EXPECT_EQ(env.chain->futureBlockCount(), 0u);
    EXPECT_EQ(env.chain->futureBlockBytes(), 0u);
    EXPECT_TRUE(env.chain->insertChain({blocks.back()}));  // room again (and due now)
  }
}

// A block whose parent waits in the queue is checked against that parent before it is queued behind it.
TEST(BlockChain, ABlockBehindAQueuedParentIsCheckedBeforeItIsQueued) {
  std::atomic<uint64_t> clock{5};
  BlockChainOptions opts;
  opts.now = [&] { return clock.load(); };
  Env env(nullptr, opts);
  env.engine->setClock([&] { return clock.load(); });
  auto blocks = env.makeBlocks(env.chain->genesis(), 2, {});
  ASSERT_TRUE(env.chain->insertChain({blocks[0]}));
  Block bad = blocks[1];
  bad.header.gasLimit *= 2;
  auto r = env.chain->insertChain({bad});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("invalid gas limit"), std::string::npos) << r.error().message;
  EXPECT_EQ(env.chain->futureBlockCount(), 1u);
  ASSERT_TRUE(env.chain->insertChain({blocks[1]}));
  EXPECT_EQ(env.chain->futureBlockCount(), 2u);
  clock = 20;
  env.chain->procFutureBlocks();
  EXPECT_EQ(env.chain->currentBlock().hash(), blocks[1].hash());
}

// A writer of sealed blocks that comes while a batch of heavy blocks imports goes in after the block under way,
// not after the batch.
TEST(BlockChain, ASealedBlockWaitsForOneBlockOfABatchAtMost) {
  Env env;
  constexpr int kBlocks = 8;
  auto blocks = env.makeBlocks(env.chain->genesis(), kBlocks, [&](BlockGen& g) {
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(g.addTx(engines::testing::signedTx(env.key, g.txNonce(env.addr), env.key2.address(), 1)));
  });
  // The sealed block: a sibling of the batch's first, on the genesis state.
  Block sealed = env.makeBlocks(env.chain->genesis(), 1, [](BlockGen& g) { g.setExtra(Bytes{7}); })[0];
  auto stored = [&] {
    int n = 0;
    while (n < kBlocks && env.chain->getHeaderByHash(blocks[n].hash())) ++n;
    return n;
  };
  std::jthread batch([&] { ASSERT_TRUE(env.chain->insertChain(blocks)); });
  ASSERT_TRUE(eth::testing::eventually([&] { return stored() >= 1; }));
  const int before = stored();
  auto st = env.chain->stateAt(env.chain->genesis().header.root);
  ASSERT_TRUE(st);
  ASSERT_TRUE(env.chain->writeBlockWithState(sealed, {}, {}, *st, false));
  const int after = stored();
  batch.join();
  EXPECT_LT(after, kBlocks) << "the writer waited for the whole batch";
  std::cout << "asked with " << before << " blocks of " << kBlocks << " in, written with " << after << "\n";
  EXPECT_EQ(env.chain->currentBlock().hash(), blocks.back().hash());
}

TEST(BlockChain, FutureBlocksWaitForTheirTime) {
  std::atomic<uint64_t> clock{1000};
  BlockChainOptions opts;
  opts.now = [&] { return clock.load(); };
  Env env(nullptr, opts);
  env.engine->setClock([&] { return clock.load(); });
  auto blocks = env.makeBlocks(env.chain->genesis(), 3, {});
  // Genesis time 0, blocks at 10, 20, 30: with the clock at 15, blocks 2 and 3 wait.
  clock = 15;
  auto n = env.chain->insertChain(blocks);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(env.chain->currentBlock().number(), 1u);
  EXPECT_EQ(env.chain->futureBlockCount(), 2u);
  clock = 100;
  env.chain->procFutureBlocks();
  EXPECT_EQ(env.chain->currentBlock().number(), 3u);
  EXPECT_EQ(env.chain->futureBlockCount(), 0u);
}

// Queued blocks that come in another way once due (a peer serves them again) leave the queue, and the blocks
// after them are imported with them rather than queued behind them.
TEST(BlockChain, FutureBlocksServedAgainWhenDueLeaveTheQueue) {
  std::atomic<uint64_t> clock{15};
  BlockChainOptions opts;
  opts.now = [&] { return clock.load(); };
  Env env(nullptr, opts);
  env.engine->setClock([&] { return clock.load(); });
  auto blocks = env.makeBlocks(env.chain->genesis(), 4, {});  // at 10, 20, 30, 40
  ASSERT_TRUE(env.chain->insertChain(blocks));
  EXPECT_EQ(env.chain->futureBlockCount(), 3u);
  clock = 30;
  ASSERT_TRUE(env.chain->insertChain(blocks));
  EXPECT_EQ(env.chain->currentBlock().number(), 3u);
  EXPECT_EQ(env.chain->futureBlockCount(), 1u);  // the block at 40 alone
  clock = 40;
  env.chain->procFutureBlocks();
  EXPECT_EQ(env.chain->currentBlock().number(), 4u);
  EXPECT_EQ(env.chain->futureBlockCount(), 0u);
}

// A retry of the queue that has read it but not imported it yet, while a batch whose first block's parent is
// queued comes in: the batch finds that parent still queued and queues its blocks behind it (no "unknown
// ancestor"), and the next retries import them all.
TEST(BlockChain, ABatchOnAQueuedParentIsQueuedWhileARetryRuns) {
  std::atomic<uint64_t> clock{15};
  std::promise<void> taken, batchDone;
  auto batchDoneFuture = batchDone.get_future().share();
  std::atomic<bool> first{true};
  BlockChainOptions opts;
  opts.now = [&] { return clock.load(); };
  opts.futureTaken = [&] {
    if (!first.exchange(false)) return;
    taken.set_value();
    (void)batchDoneFuture.wait_for(std::chrono::seconds(60));  // the batch runs between the read and the import
  };
  Env env(nullptr, opts);
  env.engine->setClock([&] { return clock.load(); });
  auto blocks = env.makeBlocks(env.chain->genesis(), 4, {});  // at 10, 20, 30, 40
  ASSERT_TRUE(env.chain->insertChain({blocks[0], blocks[1]}));
  ASSERT_EQ(env.chain->futureBlockCount(), 1u);  // the block at 20
  clock = 25;
  std::jthread retry([&] { env.chain->procFutureBlocks(); });
  ASSERT_EQ(taken.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto n = env.chain->insertChain({blocks[2], blocks[3]});
  batchDone.set_value();
  ASSERT_TRUE(n) << n.error().message;
  retry.join();
  EXPECT_EQ(env.chain->currentBlock().number(), 2u);
  EXPECT_EQ(env.chain->futureBlockCount(), 2u);
  clock = 40;
  env.chain->procFutureBlocks();
  EXPECT_EQ(env.chain->currentBlock().hash(), blocks[3].hash());
  EXPECT_EQ(env.chain->futureBlockCount(), 0u);
}

// With the retry task on, queued blocks come in when they are due, nobody asking.
TEST(BlockChain, FutureBlocksComeInWhenDue) {
  std::atomic<uint64_t> clock{19};  // blocks at 10, 20, 30: the first goes in, the others wait
  Env env;
  auto blocks = env.makeBlocks(env.chain->genesis(), 3, {});
  db::MemoryDB db;
  ASSERT_TRUE(setupGenesisBlock(db, &env.genesis));
  auto engine = std::make_shared<engines::Faker>();
  engine->setClock([&] { return clock.load(); });
  BlockChainOptions opts;
  opts.now = [&] { return clock.load(); };
  auto chain = BlockChain::open(db, engine, opts);
  ASSERT_TRUE(chain) << chain.error().message;
  ASSERT_TRUE((*chain)->insertChain(blocks));
  EXPECT_EQ((*chain)->futureBlockCount(), 2u);
  clock = 30;
  EXPECT_TRUE(eth::testing::eventually([&] { return (*chain)->currentBlock().number() == 3; }));
  EXPECT_EQ((*chain)->futureBlockCount(), 0u);
}

TEST(BlockChain, ForkChoiceErrorKeepsBlockButNotHead) {
  std::vector<std::string> logged;
  BlockChainOptions opts;
  opts.log = [&](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) {
    std::string line = std::string(level) + " " + std::string(msg);
    for (const auto& [k, v] : f) line += " " + k + "=" + v;
    logged.push_back(line);
  };
  Env env(nullptr, opts);
  auto blocks = env.makeBlocks(env.chain->genesis(), 2, {});
  ASSERT_TRUE(env.chain->insertChain({blocks[0]}));
  std::vector<std::pair<uint256, uint256>> calls;
  env.engine->setElect([&](const uint256& cur, const uint256& prop, const Header& current, const Header& proposed) -> Result<bool> {
    calls.emplace_back(cur, prop);
    EXPECT_EQ(current.hash(), blocks[0].hash());
    EXPECT_EQ(proposed.hash(), blocks[1].hash());
    return fail("unknown ancestor");
  });
  auto chainCh = std::make_shared<event::Chan<ChainEvent>>(10);
  auto sideCh = std::make_shared<event::Chan<ChainSideEvent>>(10);
  auto s1 = env.chain->subscribeChainEvent(chainCh);
  auto s2 = env.chain->subscribeChainSideEvent(sideCh);
  auto r = env.chain->insertChain({blocks[1]});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown ancestor");
  EXPECT_EQ(logged, std::vector<std::string>{"error Failed to decide canonical prioritization error=unknown ancestor"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, uint256(2));   // genesis 1 + block 1
  EXPECT_EQ(calls[0].second, uint256(3));  // parent's 2 + 1
  EXPECT_TRUE(env.chain->getBlockByHash(blocks[1].hash()));
  EXPECT_EQ(env.chain->currentBlock().hash(), blocks[0].hash());
  EXPECT_TRUE(drain(*chainCh).empty());
  EXPECT_TRUE(drain(*sideCh).empty());

  // "false" makes it a side block.
  env.engine->setElect([](const uint256&, const uint256&, const Header&, const Header&) -> Result<bool> { return false; });
  auto b2 = env.makeBlocks(blocks[1], 1, {});
  ASSERT_TRUE(env.chain->insertChain(b2));
  EXPECT_EQ(env.chain->currentBlock().hash(), blocks[0].hash());
  ASSERT_EQ(drain(*sideCh).size(), 1u);
  EXPECT_TRUE(drain(*chainCh).empty());
}

TEST(BlockChain, ReorganisationRemovesLogsAndLookups) {
  Env env;
  auto common = env.makeBlocks(env.chain->genesis(), 1, {});
  const Address to = HexToAddress("0x00000000000000000000000000000000000000b1");
  auto branchA = env.makeBlocks(common[0], 2, transfersAndLogs(env, to));
  auto branchB = env.makeBlocks(common[0], 3, [&](BlockGen& g) { g.setExtra({0xbb}); });
  ASSERT_TRUE(env.chain->insertChain(common));
  ASSERT_TRUE(env.chain->insertChain(branchA));
  ASSERT_EQ(env.chain->currentBlock().hash(), branchA[1].hash());

  auto removedCh = std::make_shared<event::Chan<RemovedLogsEvent>>(10);
  auto sideCh = std::make_shared<event::Chan<ChainSideEvent>>(10);
  auto s1 = env.chain->subscribeRemovedLogsEvent(removedCh);
  auto s2 = env.chain->subscribeChainSideEvent(sideCh);
  ASSERT_TRUE(env.chain->insertChain(branchB));
  EXPECT_EQ(env.chain->currentBlock().hash(), branchB[2].hash());

  auto removed = drain(*removedCh);
  ASSERT_EQ(removed.size(), 1u);
  ASSERT_EQ(removed[0].logs.size(), 2u);
  for (const auto& l : removed[0].logs) {
    EXPECT_TRUE(l.removed);
    EXPECT_TRUE(l.blockHash == branchA[0].hash() || l.blockHash == branchA[1].hash());
  }
  // Side blocks: branch B's first two (less or equal difficulty), then the two blocks branch A lost.
  EXPECT_EQ(drain(*sideCh).size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(env.chain->getBlockByNumber(uint64_t(2 + i))->hash(), branchB[size_t(i)].hash());
  EXPECT_FALSE(env.chain->getTransactionLookup(branchA[0].transactions[0].hash()));
  auto st = env.chain->state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->getBalance(to), uint256(0));

  // A longer branch A brings the transfers back, and the canonical entries above its head go.
  auto moreA = env.makeBlocks(branchA[1], 2, {});
  ASSERT_TRUE(env.chain->insertChain(moreA));
  EXPECT_EQ(env.chain->currentBlock().hash(), moreA[1].hash());
  EXPECT_TRUE(env.chain->getTransactionLookup(branchA[0].transactions[0].hash()));
  EXPECT_EQ(env.chain->getBlockByNumber(3)->hash(), branchA[1].hash());
}


// A store that calls a hook on the writer's task right after a batch that moves the head marker has landed:
// the moment between the chain index changing and the head following it.
class HeadWatchStore final : public db::KeyValueStore {
 public:
  Result<std::optional<Bytes>> get(BytesView key) const override { return mem.get(key); }
  Result<bool> has(BytesView key) const override { return mem.has(key); }
  Result<void> put(BytesView key, BytesView value) override { return mem.put(key, value); }
  Result<void> del(BytesView key) override { return mem.del(key); }
  Result<void> write(const db::Batch& batch) override {
    auto r = mem.write(batch);
    static const Bytes kHead = {'L', 'a', 's', 't', 'B', 'l', 'o', 'c', 'k'};
    if (r && hook && std::ranges::any_of(batch.ops(), [](const auto& op) { return op.first == kHead; })) hook();
    return r;
  }
  std::unique_ptr<db::Iterator> newIterator(BytesView prefix, BytesView start) const override {
    return mem.newIterator(prefix, start);
  }
  db::MemoryDB mem;
  std::function<void()> hook;
};

TEST(BlockChain, ReadersNeverSeeTheIndexAheadOfTheHead) {
  HeadWatchStore store;
  Env env(&store);
  const Address toA = HexToAddress("0x00000000000000000000000000000000000000a1");
  const Address toB = HexToAddress("0x00000000000000000000000000000000000000b2");
  auto common = env.makeBlocks(env.chain->genesis(), 1, {});
  auto branchA = env.makeBlocks(common[0], 2, transfersAndLogs(env, toA));
  auto branchB = env.makeBlocks(common[0], 3, [&](BlockGen& g) {
    ASSERT_TRUE(g.addTx(engines::testing::signedTx(env.key2, g.txNonce(env.key2.address()), toB, 7)));
  });
  auto moreA = env.makeBlocks(branchA[1], 2, {});
  std::vector<Hash> txs;
  for (const auto* branch : {&branchA, &branchB})
    for (const auto& b : *branch)
      for (const auto& tx : b.transactions) txs.push_back(tx.hash());

  // Everything a client can find by number or by transaction must lie on the chain of the head it sees
  // next: a block by number at or below the head and its ancestor there, a transaction's block likewise.
  auto probe = [&]() -> std::vector<std::string> {
    std::vector<std::pair<uint64_t, Hash>> found;
    for (uint64_t n = 1; n <= 5; ++n) {
      if (auto b = env.chain->getBlockByNumber(n)) found.emplace_back(n, b->hash());
      if (auto h = env.chain->getHeaderByNumber(n)) found.emplace_back(n, h->hash());
    }
    for (const auto& tx : txs)
      if (auto loc = env.chain->getTransactionLookup(tx)) found.emplace_back(loc->blockNumber, loc->blockHash);
    const Block head = env.chain->currentBlock();
    std::vector<std::string> faults;
    for (const auto& [n, hash] : found) {
      std::optional<Header> h = head.header;
      while (h && h->number > n) h = env.chain->getHeader(h->parentHash, h->number - 1);
      if (!h || h->number != n || h->hash() != hash)
        faults.push_back("block " + std::to_string(n) + " " + hash.hex() + " seen with head " +
                         std::to_string(head.number()));
    }
    return faults;
  };
  // The reader runs on another task while the head batch has just landed. Until the head has moved it
  // may only wait; the writer lets it run for a moment, then goes on.
  std::vector<std::future<std::vector<std::string>>> readers;
  store.hook = [&] {
    readers.push_back(std::async(std::launch::async, probe));
    (void)readers.back().wait_for(std::chrono::milliseconds(250));
  };
  std::vector<std::string> faults;
  auto insert = [&](const std::vector<Block>& blocks) {
    for (const auto& b : blocks) {
      ASSERT_TRUE(env.chain->insertChain({b}));
      for (auto& r : readers)
        for (auto& f : r.get()) faults.push_back(f);
      readers.clear();
    }
  };
  insert(common);
  insert(branchA);
  insert(branchB);  // the third block takes over from branch A
  EXPECT_EQ(env.chain->currentBlock().hash(), branchB[2].hash());
  insert(moreA);  // and branch A comes back
  EXPECT_EQ(env.chain->currentBlock().hash(), moreA[1].hash());
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
}

// The chain's stop ends an import whose block waits on another process (its contract holds the call until the
// gate opens): at once, with its kind and no verdict on the block, which the next start on the store imports.
TEST(BlockChain, TheStopEndsAnImportUnderWayWithoutAVerdict) {
  using vm::testing::gGate;
  const Address gate = HexToAddress("0x00000000000000000000000000000000000000f4");
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, gate, std::make_shared<vm::testing::GateContract>());
  gGate = std::make_shared<vm::testing::Gate>();
  gGate->setOpen();  // the block is made at once
  Env builder;
  auto blocks = builder.makeBlocks(builder.chain->genesis(), 1, [&](BlockGen& g) {
    ASSERT_TRUE(g.addTx(engines::testing::signedTx(builder.key, 0, gate, 0, 1337, uint256(1), 100'000)));
  });
  gGate = std::make_shared<vm::testing::Gate>();  // its import waits
  db::MemoryDB store;
  auto importer = std::make_unique<Env>(&store);
  auto running = std::async(std::launch::async, [&] { return importer->chain->insertChain(blocks); });
  ASSERT_TRUE(gGate->waitInside(1));
  const auto stopping = std::chrono::steady_clock::now();
  importer->chain->stop();
  const auto r = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Stopped)) << r.error().message;
  EXPECT_EQ(importer->chain->currentBlock().number(), 0u);

  importer = std::make_unique<Env>(&store);
  gGate->setOpen();
  auto again = importer->chain->insertChain(blocks);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(importer->chain->currentBlock().hash(), blocks[0].hash());
}

}  // namespace
}  // namespace eth::core
