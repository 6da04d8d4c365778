/*
 * Kills a process in the middle of a chain import and checks that the database it leaves can be
 * opened, is consistent and can take the rest of the blocks. The parent makes the blocks in memory
 * and forks; the child imports them into LevelDB and signals its progress through a pipe; the
 * parent then kills it and reopens the same path. The store is reopened twice, the second time to
 * see that the resumed import was itself kept.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "eth/common/test_fixtures.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/engines/test_env.hpp"

namespace eth::core {
namespace {

// Every canonical block up to the head is there with its parent link, total difficulty, receipts and
// transaction lookups, and the head's state holds what the blocks paid.
void expectConsistent(BlockChain& chain, const Address& to, uint64_t perBlock) {
  const Block head = chain.currentBlock();
  Hash expectParent;
  uint256 td;
  for (uint64_t n = 0; n <= head.number(); ++n) {
    auto b = chain.getBlockByNumber(n);
    ASSERT_TRUE(b) << "block " << n;
    if (n > 0) EXPECT_EQ(b->header.parentHash, expectParent) << n;
    // The total includes the genesis block's own difficulty, as the loop starts at 0.
    td = td + b->header.difficulty;
    EXPECT_EQ(chain.getTd(b->hash(), n), td) << n;
    auto receipts = chain.getReceiptsByHash(b->hash());
    ASSERT_TRUE(receipts) << n;
    EXPECT_EQ(receipts->size(), b->transactions.size());
    for (const auto& tx : b->transactions) EXPECT_TRUE(chain.getTransactionLookup(tx.hash())) << n;
    expectParent = b->hash();
  }
  EXPECT_EQ(expectParent, head.hash());
  EXPECT_FALSE(chain.getBlockByNumber(head.number() + 1));
  auto st = chain.state();
  ASSERT_TRUE(st) << st.error().message;
  // Each block after the genesis pays perBlock: with 3 transfers of 7, a head at 101 means a
  // balance of 2121.
  EXPECT_EQ(st->getBalance(to), uint256(head.number() * perBlock));
}

TEST(ChainPersistence, KillDuringImportReopensAtConsistentHead) {
  eth::testing::TempDir dir("chain-kill");
  const std::string path = (dir.path() / "chaindata").string();
  const Address to = HexToAddress("0x00000000000000000000000000000000000000c1");
  constexpr int kBlocks = 1000;
  constexpr int kTxs = 3;

  engines::testing::Env gen;  // makes the blocks in memory
  auto blocks = gen.makeBlocks(gen.chain->genesis(), kBlocks, [&](BlockGen& g) {
    for (int i = 0; i < kTxs; ++i) ASSERT_TRUE(g.addTx(engines::testing::signedTx(gen.key, g.txNonce(gen.addr), to, 7)));
  });

  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(progress[0]);
    // Opened only after the fork, so the parent never shares the child's database handle.
    auto store = db::LevelDB::open(path);
    if (!store) _exit(2);
    engines::testing::Env env(store->get());
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!env.chain->insertChain({blocks[i]})) _exit(3);
      // blocks[100] is block 101, as the genesis is not in the list, and the byte goes out only
      // after its insert has returned.
      if (i == 100) (void)!write(progress[1], "x", 1);
    }
    // _exit skips the exit handlers and test teardown copied from the parent.
    _exit(0);
  }
  // With the parent's write end closed, read returns 0 if the child dies early instead of waiting
  // forever.
  close(progress[1]);
  char c;
  ASSERT_EQ(read(progress[0], &c, 1), 1);  // the child is past block 100
  std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 50));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(progress[0]);
  // A child that ended through _exit was not signaled, and the test would then prove nothing about
  // an interrupted import.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import finished before the kill";

  // The scope closes the store before the next open, since LevelDB lets a database be opened only
  // once at a time.
  uint64_t headAfterKill = 0;
  {
    auto store = db::LevelDB::open(path);
    ASSERT_TRUE(store) << store.error().message;
    engines::testing::Env env(store->get());
    headAfterKill = env.chain->currentBlock().number();
    EXPECT_GE(headAfterKill, 101u);
    expectConsistent(*env.chain, to, 7 * kTxs);
    // The import resumes: blocks already there are skipped, the rest are added.
    auto n = env.chain->insertChain(blocks);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(env.chain->currentBlock().hash(), blocks.back().hash());
  }
  auto store = db::LevelDB::open(path);
  ASSERT_TRUE(store);
  engines::testing::Env env(store->get());
  EXPECT_EQ(env.chain->currentBlock().number(), uint64_t(kBlocks));
  expectConsistent(*env.chain, to, 7 * kTxs);
}

}  // namespace
}  // namespace eth::core
