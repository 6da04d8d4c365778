// Transaction lookups and receipts read alone, against what reading the whole block and all its receipts
// answers, for every form a lookup entry may have in a store.
#include <gtest/gtest.h>

#include "eth/common/test_fixtures.hpp"
#include "eth/core/rawdb.hpp"
#include "eth/core/rawdb_testing.hpp"
#include "eth/core/state_processor.hpp"
#include "eth/engines/test_env.hpp"

namespace eth::core {
namespace {

using engines::testing::addressOf;
using engines::testing::logTx;
using engines::testing::signedTx;
using engines::testing::testKey;

const Address kTo = HexToAddress("0x00000000000000000000000000000000000000d0");

// A chain in LevelDB whose genesis lets a block hold thousands of transactions.
struct BigEnv {
  BigEnv() {
    store = std::move(*db::LevelDB::open((dir.path() / "chaindata").string()));
    genesis = engines::testing::testGenesis({addressOf(keys[0]), addressOf(keys[1])});
    genesis.gasLimit = 400'000'000;
    if (auto s = setupGenesisBlock(*store, &genesis); !s) throw std::runtime_error(s.error().message);
    (void)setupGenesisBlock(scratch, &genesis);
    engine = std::make_shared<engines::Faker>();
    BlockChainOptions opts;
    opts.retryFutureBlocks = false;
    chain = std::move(*BlockChain::open(*store, engine, opts));
  }
  std::vector<Block> make(const Block& parent, int n, const std::function<void(BlockGen&)>& gen) {
    auto blocks = generateChain(genesis.config, parent, *engine, scratch, n, gen);
    if (!blocks) throw std::runtime_error(blocks.error().message);
    return *blocks;
  }
  // The i-th transaction of a mixed block: transfers, calls that log, creations, creations that fail.
  Transaction mixed(BlockGen& g, size_t i) {
    const PrivateKey& k = keys[(i / 4) % 2];
    const uint64_t nonce = g.txNonce(addressOf(k));
    switch (i % 4) {
      case 0: return signedTx(k, nonce, kTo, uint256(i + 1));
      case 1: return logTx(k, nonce);
      case 2: return signedTx(k, nonce, std::nullopt, 0, 1337, uint256(1000000000), 60000, Bytes{0x00});
      default: return signedTx(k, nonce, std::nullopt, 0, 1337, uint256(2000000000), 60000, Bytes{0xfe});
    }
  }

  testing::TempDir dir{"tx-lookup"};
  std::unique_ptr<db::LevelDB> store;
  db::MemoryDB scratch;
  Genesis genesis;
  std::shared_ptr<engines::Faker> engine;
  std::unique_ptr<BlockChain> chain;
  const PrivateKey keys[2] = {testKey(1), testKey(2)};
};

// What the handlers answered before lookups carried receipts: the block's receipts with their derived fields
// and each sender recovered.
struct WholeBlockAnswer {
  std::vector<Receipt> receipts;
  std::vector<Address> senders;
};
WholeBlockAnswer wholeBlock(const BigEnv& env, const Block& b) {
  WholeBlockAnswer out;
  out.receipts = *rawdb::readReceipts(*env.store, b.hash(), b.number());
  for (const auto& tx : b.transactions) out.senders.push_back(*txSender(env.genesis.config, b.number(), tx));
  return out;
}

void expectSameReceipt(const rawdb::TxReceipt& got, const Receipt& want, const Address& from, const Transaction& tx) {
  EXPECT_EQ(got.receipt.status, want.status);
  EXPECT_EQ(got.receipt.cumulativeGasUsed, want.cumulativeGasUsed);
  EXPECT_EQ(got.receipt.gasUsed, want.gasUsed);
  EXPECT_EQ(got.receipt.bloom, want.bloom);
  EXPECT_EQ(got.receipt.logs, want.logs);  // every log's index in the block and its place
  EXPECT_EQ(got.receipt.txHash, want.txHash);
  EXPECT_EQ(got.receipt.blockHash, want.blockHash);
  EXPECT_EQ(got.receipt.blockNumber, want.blockNumber);
  EXPECT_EQ(got.receipt.txIndex, want.txIndex);
  EXPECT_EQ(got.receipt.contractAddress, want.contractAddress);
  EXPECT_EQ(got.receipt.from, from);
  EXPECT_EQ(got.lookup.sender, from);
  EXPECT_EQ(got.lookup.index, want.txIndex);
  EXPECT_EQ(got.to, tx.to);
  EXPECT_EQ(got.gasPrice, tx.gasPrice);
}

// Blocks of 1 and of 5,000 transactions; each lookup as written on import, as one that holds the place alone
// (written without the receipts) and as written by older versions (the block number alone), the last also with
// the block stored without its senders. Every form answers as the whole block does; only the block stored
// without its senders has any sender recovered.
TEST(TxLookup, ReceiptReadAloneAgreesWithTheWholeBlock) {
  for (size_t count : {size_t(1), size_t(5000)}) {
    SCOPED_TRACE(std::to_string(count) + " transactions");
    BigEnv env;
    auto blocks = env.make(env.chain->genesis(), 1, [&](BlockGen& g) {
      for (size_t i = 0; i < count; ++i)
        if (auto r = g.addTx(env.mixed(g, count == 1 ? 2 : i)); !r) throw std::runtime_error(r.error().message);
    });
    const Block& b = blocks[0];
    ASSERT_EQ(b.transactions.size(), count);
    ASSERT_TRUE(env.chain->insertChain(blocks));
    const WholeBlockAnswer want = wholeBlock(env, b);
    size_t logs = 0, creations = 0, failed = 0;
    for (const auto& r : want.receipts) {
      logs += r.logs.size();
      creations += r.contractAddress.has_value();
      failed += r.status == kReceiptStatusFailed;
    }
    if (count > 1) {
      EXPECT_EQ(logs, count / 4);
      EXPECT_EQ(creations, count / 2);
      EXPECT_EQ(failed, count / 4);
    }

    // The i-th transaction's lookup, receipt and transaction as the whole block tells them.
    auto expectAnswersAt = [&](size_t i) {
      SCOPED_TRACE(i);
      const Hash h = b.transactions[i].hash();
      auto loc = env.chain->getTransactionLookup(h);
      ASSERT_TRUE(loc);
      EXPECT_EQ(loc->blockHash, b.hash());
      EXPECT_EQ(loc->blockNumber, 1u);
      EXPECT_EQ(loc->index, i);
      auto got = env.chain->getTransactionReceipt(h);
      ASSERT_TRUE(got);
      expectSameReceipt(*got, want.receipts[i], want.senders[i], b.transactions[i]);
      auto t = env.chain->getTransaction(h);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->second, b.transactions[i]);
      EXPECT_EQ(t->first.sender, want.senders[i]);
      EXPECT_EQ(t->first.blockHash, b.hash());
    };
    // Each as written on import: every transaction, no signature recovered.
    const uint64_t before = senderRecoveries();
    for (size_t i = 0; i < count; ++i) expectAnswersAt(i);
    EXPECT_EQ(senderRecoveries() - before, 0u);

    // The other forms, for a transaction of each kind and the last.
    const std::vector<size_t> sample =
        count == 1 ? std::vector<size_t>{0} : std::vector<size_t>{0, 1, 2, 3, 2501, 4998, count - 1};
    struct Form {
      const char* name;
      std::function<void(db::Batch&)> write;
      bool recovers;
    };
    const Form forms[] = {
        {"the place alone", [&](db::Batch& batch) { rawdb::writeTxLookups(batch, b, {}); }, false},
        {"the block number alone", [&](db::Batch& batch) { rawdb::testing::writeNumberOnlyLookups(batch, b); }, false},
        {"the block number alone, no senders stored",
         [&](db::Batch& batch) { rawdb::testing::deleteSenders(batch, b); }, true},
    };
    for (const auto& form : forms) {
      SCOPED_TRACE(form.name);
      db::Batch batch;
      form.write(batch);
      ASSERT_TRUE(env.store->write(batch));
      const uint64_t start = senderRecoveries();
      for (size_t i : sample) expectAnswersAt(i);
      if (!form.recovers) {
        EXPECT_EQ(senderRecoveries() - start, 0u);
      }
    }
    EXPECT_FALSE(env.chain->getTransactionReceipt(Hash()));
    EXPECT_FALSE(env.chain->getTransaction(Hash()));
  }
}

// A reorganisation writes the lookups of the blocks it makes canonical again from their stored receipts
// (without senders): they answer as the whole block does, the senders read from those the blocks were stored
// with, and the transactions only the old branch held have none.
TEST(TxLookup, ReorganisedBlocksAnswerAsTheWholeBlock) {
  BigEnv env;
  const PrivateKey& k = env.keys[0];
  const PrivateKey& k2 = env.keys[1];
  auto oldBranch = env.make(env.chain->genesis(), 1, [&](BlockGen& g) {
    (void)g.addTx(signedTx(k, 0, kTo, 1));
    (void)g.addTx(logTx(k2, 0));
  });
  auto newBranch = env.make(env.chain->genesis(), 2, [&](BlockGen& g) {
    if (g.index() == 0) {
      (void)g.addTx(signedTx(k, 0, kTo, 1));  // the same transaction as the old branch's first
      (void)g.addTx(logTx(k, 1));
      (void)g.addTx(signedTx(k2, 0, std::nullopt, 0, 1337, uint256(1000000000), 60000, Bytes{0x00}));
      (void)g.addTx(logTx(k, 2));
    } else {
      (void)g.addTx(logTx(k2, 1));
    }
  });
  ASSERT_EQ(newBranch[0].transactions.size(), 4u);
  ASSERT_TRUE(env.chain->insertChain(oldBranch));
  ASSERT_TRUE(env.chain->insertChain(newBranch));
  ASSERT_EQ(env.chain->currentHeader().hash(), newBranch[1].hash());

  EXPECT_FALSE(env.chain->getTransactionReceipt(oldBranch[0].transactions[1].hash()));
  EXPECT_FALSE(env.chain->getTransaction(oldBranch[0].transactions[1].hash()));
  for (const Block& b : newBranch) {
    const WholeBlockAnswer want = wholeBlock(env, b);
    const uint64_t start = senderRecoveries();
    for (size_t i = 0; i < b.transactions.size(); ++i) {
      SCOPED_TRACE(std::to_string(b.number()) + "/" + std::to_string(i));
      auto got = env.chain->getTransactionReceipt(b.transactions[i].hash());
      ASSERT_TRUE(got);
      expectSameReceipt(*got, want.receipts[i], want.senders[i], b.transactions[i]);
    }
    EXPECT_EQ(senderRecoveries() - start, 0u);
  }
}

// A block's senders are read as it was stored with them, none recovered; a block stored without them (by older
// versions) has them recovered once and kept.
TEST(TxLookup, BlockSendersAreStoredWithTheBlock) {
  BigEnv env;
  auto blocks = env.make(env.chain->genesis(), 2, [&](BlockGen& g) {
    for (size_t i = 0; i < 40; ++i)
      if (auto r = g.addTx(env.mixed(g, i)); !r) throw std::runtime_error(r.error().message);
  });
  ASSERT_TRUE(env.chain->insertChain(blocks));
  for (const Block& b : blocks) {
    std::vector<Address> want;
    for (const auto& tx : b.transactions) want.push_back(*txSender(env.genesis.config, b.number(), tx));
    uint64_t start = senderRecoveries();
    EXPECT_EQ(*env.chain->senders(b), want);
    EXPECT_EQ(senderRecoveries() - start, 0u);

    db::Batch batch;
    rawdb::testing::deleteSenders(batch, b);
    ASSERT_TRUE(env.store->write(batch));
    start = senderRecoveries();
    EXPECT_EQ(*env.chain->senders(b), want);
    EXPECT_EQ(senderRecoveries() - start, b.transactions.size());
    start = senderRecoveries();
    EXPECT_EQ(*env.chain->senders(b), want);
    EXPECT_EQ(senderRecoveries() - start, 0u);
  }
}

// The cache of recovered senders holds at most its bound of addresses, the least recently used blocks' leaving
// first; a block's senders larger than the bound are not kept.
TEST(TxLookup, RecoveredSendersAreBounded) {
  SenderCache cache(10);
  auto senders = [](size_t n) { return std::make_shared<const std::vector<Address>>(n); };
  const Hash a = HexToHash("0x01"), b = HexToHash("0x02"), c = HexToHash("0x03");
  cache.put(a, senders(4));
  cache.put(b, senders(4));
  EXPECT_TRUE(cache.get(a));  // a is now the most recently used
  cache.put(c, senders(4));   // 12 > 10: b leaves
  EXPECT_TRUE(cache.get(a));
  EXPECT_FALSE(cache.get(b));
  EXPECT_TRUE(cache.get(c));
  cache.put(b, senders(11));
  EXPECT_FALSE(cache.get(b));
}

}  // namespace
}  // namespace eth::core
