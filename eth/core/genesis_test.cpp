/*
 * Checks how a genesis is read from JSON, turned into a block and used to set up a database. The
 * first two tests go from JSON text to a Genesis, one comparing state root, hash and JSON with a
 * stored vector, the other trying accepted and rejected spellings. The last two call
 * setupGenesisBlock several times on one database, so their steps depend on what the earlier calls
 * left stored and can't be reordered.
 */
#include "eth/core/genesis.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "eth/common/test_fixtures.hpp"
#include "eth/core/rawdb.hpp"
#include "eth/engines/test_env.hpp"

namespace eth::core {
namespace {

// The development genesis, its state root and hash computed once by an independent implementation.
TEST(Genesis, DevelopmentGenesisMatchesIndependentVector) {
  std::ifstream in(std::string(VYN_SOURCE_DIR) + "/tests/vectors/genesis/dev_genesis.json");
  ASSERT_TRUE(in) << "vector missing";
  auto vec = nlohmann::json::parse(in);
  auto g = Genesis::fromJson(vec["genesis"]);
  ASSERT_TRUE(g) << g.error().message;
  auto block = g->toBlock();
  ASSERT_TRUE(block) << block.error().message;
  EXPECT_EQ(block->header.root.hex(), vec["stateRoot"].get<std::string>());
  EXPECT_EQ(block->hash().hex(), vec["hash"].get<std::string>());
  EXPECT_EQ(block->header.extra.size(), 97u + 20u);
  // Our JSON form is the same document.
  EXPECT_EQ(nlohmann::json::parse(g->toJson().dump()), vec["genesis"]);
}

TEST(Genesis, JsonAcceptsCommonVariants) {
  auto g = Genesis::parse(R"({"config":{"chainId":5},"difficulty":"131072","gasLimit":"0x47b760",
    "alloc":{"0x00000000000000000000000000000000000000aa":{"balance":"1000","nonce":"0x2","code":"0x6000",
    "storage":{"0x01":"0x02"}}})");
  ASSERT_FALSE(g);  // storage keys must be full 32-byte hashes
  g = Genesis::parse(R"({"config":{"chainId":5},"difficulty":"131072","gasLimit":"0x47b760",
    "alloc":{"0x00000000000000000000000000000000000000aa":{"balance":"1000","nonce":"0x2","code":"0x6000"}}})");
  ASSERT_TRUE(g) << g.error().message;
  // HexToAddress pads a short form on the left with zeros, so 0xaa finds the account listed under
  // its full 40 digits.
  const auto& acct = g->alloc.at(HexToAddress("0xaa"));
  EXPECT_EQ(acct.balance, uint256(1000));
  EXPECT_EQ(acct.nonce, 2u);
  EXPECT_EQ(*g->difficulty, uint256(131072));
  // In turn: not an object, no config, an address that isn't hex, an account with a short address
  // and no balance, a gas limit with bad digits.
  for (const char* bad : {"[]", R"({"alloc":{}})", R"({"config":{},"alloc":{"zz":{"balance":"1"}}})",
                          R"({"config":{},"alloc":{"aa":{}}})", R"({"config":{},"gasLimit":"0xzz","alloc":{}})"})
    EXPECT_FALSE(Genesis::parse(bad)) << bad;
}

TEST(Genesis, SetupWritesOnceAndGuardsTheStoredGenesis) {
  db::MemoryDB db;
  Genesis g = engines::testing::testGenesis({engines::testing::addressOf(engines::testing::testKey(1))});
  auto first = setupGenesisBlock(db, &g);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->genesisHash, *g.hash());
  auto head = rawdb::readHeadBlockHash(db);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, first->genesisHash);
  // Opening the state at the stored header's root shows that the accounts were written too, not
  // only the block.
  auto st = state::StateDB::open(&db, rawdb::readHeader(db, *head, 0)->root);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->getBalance(engines::testing::addressOf(engines::testing::testKey(1))), engines::testing::ether(1000));

  // Same block, another Clique setting: stored.
  Genesis sameBlock = g;
  // The configuration is not hashed into the block, so this genesis keeps its hash and setup takes
  // it as the same one.
  sameBlock.config.clique = params::CliqueConfig{0, 1000, true};
  auto second = setupGenesisBlock(db, &sameBlock);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(rawdb::readChainConfig(db, first->genesisHash), sameBlock.config);

  // Another block: refused, nothing changes.
  Genesis other = g;
  // One more funded account changes the state root, and with it the block hash that setup
  // compares.
  other.alloc[HexToAddress("0x01")].balance = 1;
  auto third = setupGenesisBlock(db, &other);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "database contains incompatible genesis (have " + toHex(first->genesisHash.view()) +
                                       ", want " + toHex(other.hash()->view()) + ")");
  EXPECT_EQ(rawdb::readChainConfig(db, first->genesisHash), sameBlock.config);

  // Without a genesis the stored configuration comes back; an empty store has none.
  auto stored = setupGenesisBlock(db, nullptr);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->config, sameBlock.config);
  db::MemoryDB empty;
  EXPECT_FALSE(setupGenesisBlock(empty, nullptr));
}

TEST(Genesis, IncompatibleConfigRefusedOnceBlocksExist) {
  engines::testing::Env env;
  auto blocks = env.makeBlocks(env.chain->genesis(), 3, {});
  ASSERT_TRUE(env.chain->insertChain(blocks));
  Genesis moved = env.genesis;
  // The stored genesis has Petersburg at block 0 and the chain's head is block 3, so moving the
  // fork to 2 would change the rules for blocks already written.
  moved.config.petersburgBlock = moved.config.istanbulBlock = 2;
  auto r = setupGenesisBlock(*env.db, &moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mismatching Petersburg fork block in database (have 0, want 2, rewindto 0)");
  moved.config.petersburgBlock = moved.config.istanbulBlock = 10;  // beyond the head: still refused, the
  r = setupGenesisBlock(*env.db, &moved);                          // old value is within the written chain
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace eth::core
