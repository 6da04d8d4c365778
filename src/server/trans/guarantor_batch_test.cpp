/*
 * Settles batches of charges on a simulated chain and compares the returned statuses with what the
 * node was sent and what the chain logged. One chain and one content space are built for the whole
 * suite, while SetUp clears the chain's hooks and gives the test a manager that logs to its own
 * MemoryLog. A test typically builds charges, installs hooks that count or refuse transactions,
 * runs ProcessGuarantorBatch and reads the chain's logs back from a block noted beforehand.
 * Because the space is shared, the test that switches it to the legacy factory has to run after
 * the others.
 */
#include "src/server/trans/guarantor_batch.hpp"

#include <gtest/gtest.h>

#include <map>

#include "eth/common/keccak.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::trans {
namespace {

using eth::Address;
using eth::BigInt;
using tests::chainsim::MemoryLog;
using tests::chainsim::SimChain;

// One space with a few content objects, shared by the tests of this suite.
class GuarantorBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new SimChain(8);
    auto tm = chain_->Manager(0);
    auto s = tests::chainsim::DeployContentSpace(*tm, 3);
    ASSERT_TRUE(s) << errors::message(s.error());
    space_ = new tests::chainsim::ContentSpace(*s);
  }
  static void TearDownTestSuite() {
    delete space_;
    delete chain_;
  }
  // The hooks belong to the shared chain and the tests' lambdas capture locals and the fixture by
  // reference, so they must be dropped here before the next test sends anything through them.
  void SetUp() override {
    *chain_->hooks = {};
    tm = chain_->Manager(0, logs.lg());
  }

  // n charges of the space's content objects by distinct users and time stamps.
  GuarantorBatch charges(size_t n, uint64_t tsBase) {
    GuarantorBatch b;
    b.spaceAddr = space_->space;
    for (size_t i = 0; i < n; ++i) {
      Address user;
      user[0] = 0xaa;
      // The last two bytes hold i, which keeps users distinct up to 65536 charges: charge 249 ends
      // in 00 f9, charge 256 would end in 01 00.
      user[18] = uint8_t(i >> 8);
      user[19] = uint8_t(i);
      b.opCodes.push_back(1 + i % 2);
      b.from.push_back(user);
      b.to.push_back(space_->contents[i % space_->contents.size()]);
      b.reqNonces.emplace_back(0);
      b.val.emplace_back(long(i));
      // The users repeat from test to test, so the time stamp is what tells their charges apart.
      // The bases of the larger batches lie 10,000,000,000 apart, far more than the batch sizes,
      // and their ranges do not overlap.
      b.nonce.emplace_back(long(tsBase + i));
      b.ctxHashes.push_back(eth::Hash(eth::keccak256(std::to_string(i))));
    }
    return b;
  }
  // Counts the transactions sent to the factory in `sent`.
  void factoryTxs() {
    // The hook already installed is kept in prev and still decides whether the transaction passes.
    // The count goes up before prev is asked, so a refused transaction counts too, and factory is
    // read at send time, not when the hook is installed.
    chain_->hooks->beforeSend = [&, prev = chain_->hooks->beforeSend](const eth::Transaction& tx) -> eth::Result<void> {
      if (tx.to == factory) ++sent;
      return prev ? prev(tx) : eth::Result<void>{};
    };
  }
  // How often the chain logged each (user, time stamp) pair since block `from`.
  std::map<std::pair<Address, BigInt>, int> logged(uint64_t from) {
    eth::bind::FilterQuery q;
    q.fromBlock = from;
    // The inner list holds alternatives for the first topic, so one query finds all four event
    // forms, those of the current factory and those of the legacy one.
    q.topics = {{eth::keccak256("AccessRequestV3(uint256,address,bytes32,address,uint256)"),
                 eth::keccak256("AccessCompleteV3(uint256,bool,address,bytes32,address,uint256)"),
                 eth::keccak256("AccessRequest(uint256,address,address,address,bytes32,uint64)"),
                 eth::keccak256("AccessComplete(uint256,address,address,address,bytes32,uint64)")}};
    std::map<std::pair<Address, BigInt>, int> out;
    auto found = chain_->sim->filterLogs(q);
    EXPECT_TRUE(found);
    for (auto& l : found.value_or(std::vector<eth::Log>{})) {
      bool v3 = l.topics[0] == q.topics[0][0] || l.topics[0] == q.topics[0][1];
      // Each argument takes one 32-byte word of the data. AccessRequestV3 has the user in word 3
      // and the time stamp in word 4; the bool in AccessCompleteV3 moves them to 4 and 5; the two
      // older events have them in 3 and 5.
      size_t userWord = l.topics[0] == q.topics[0][1] ? 4 : 3;
      size_t tsWord = v3 ? userWord + 1 : 5;
      auto word = [&](size_t w) { return eth::BytesView(l.data).subspan(w * 32, 32); };
      ++out[{eth::BytesToAddress(word(userWord)), BigInt::fromBigEndian(word(tsWord))}];
    }
    return out;
  }
  uint64_t head() { return chain_->sim->headerByNumber(std::nullopt)->number; }

  static inline SimChain* chain_ = nullptr;
  static inline tests::chainsim::ContentSpace* space_ = nullptr;
  // Declared before tm and therefore destroyed after it, so the manager does not outlive the log
  // it was given.
  MemoryLog logs;
  TransManPtr tm;
  // Evaluated when the fixture object of a test is constructed, after SetUpTestSuite. The null
  // check covers a suite set-up that failed before it made the space.
  Address factory = space_ ? space_->contentFactory : Address();
  int sent = 0;
};

TEST_F(GuarantorBatchTest, ChargesGoOutInChunksOfAHundred) {
  factoryTxs();
  // Counting from the block after the current head leaves out the charges that earlier tests
  // settled on the same chain.
  const uint64_t from = head() + 1;
  auto b = charges(250, 1'700'000'000'000);
  auto st = ProcessGuarantorBatch(*tm, b);
  ASSERT_TRUE(st) << errors::message(st.error());
  EXPECT_EQ(*st, std::vector<int64_t>(250, BatchStatusSettled));
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(logs.field("BATCH PROCESS counts", "batch sizes"), "100,100,50");
  EXPECT_EQ(logs.field("BATCH PROCESS counts", "log counts"), "100,100,50");
  auto seen = logged(from);
  ASSERT_EQ(seen.size(), 250u);
  for (size_t i = 0; i < 250; ++i) EXPECT_EQ((seen[{b.from[i], b.nonce[i]}]), 1) << i;
}

// An empty batch is a success with no statuses and no chunks, whereas lists of unequal length (one
// amount for two charges here) are an error.
TEST_F(GuarantorBatchTest, NothingToSettle) {
  auto st = ProcessGuarantorBatch(*tm, charges(0, 1));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->empty());
  EXPECT_EQ(logs.field("BATCH PROCESS BLOCKS", "block nums"), "");
  EXPECT_EQ(logs.field("BATCH PROCESS counts", "batch sizes"), "");
  auto ragged = charges(2, 1);
  ragged.val.pop_back();
  EXPECT_FALSE(ProcessGuarantorBatch(*tm, ragged));
}

TEST_F(GuarantorBatchTest, AChunkThatCannotBeSentFailsAlone) {
  int calls = 0;
  chain_->hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    // Calls are counted only for factory transactions, so the second one is the chunk with charges
    // 100 to 199. The third passes again, which shows that the send goes on after a refused chunk.
    if (tx.to == factory && ++calls == 2) return eth::fail("txpool is full");
    return {};
  };
  const uint64_t from = head() + 1;
  auto b = charges(250, 1'710'000'000'000);
  errors::Err sendError;
  auto st = ProcessGuarantorBatch(*tm, b, nullptr, &sendError);
  ASSERT_TRUE(st) << errors::message(st.error());
  // Nothing of the unsent chunk reached the chain: its charges are told apart from refused ones.
  for (size_t i = 0; i < 250; ++i)
    EXPECT_EQ((*st)[i], i >= 100 && i < 200 ? BatchStatusNotSent : BatchStatusSettled) << i;
  ASSERT_TRUE(sendError);
  EXPECT_NE(errors::message(sendError).find("txpool is full"), std::string::npos) << errors::message(sendError);
  EXPECT_EQ(logs.count("BATCH EXECUTE failed - continuing"), 1u);
  EXPECT_EQ(logs.field("BATCH PROCESS counts", "batch sizes"), "100,50");
  EXPECT_EQ(logged(from).size(), 150u);
}

TEST_F(GuarantorBatchTest, ChargesTheChainSkippedAreFailed) {
  // Three entries carry an operation the factory does not know: it skips them.
  auto b = charges(100, 1'720'000'000'000);
  // The chunk itself is mined, so these three get BatchStatusFailed and not BatchStatusNotSent;
  // the log then reports 100 charges expected and 97 found.
  for (size_t i : {5, 50, 99}) b.opCodes[i] = 7;
  auto st = ProcessGuarantorBatch(*tm, b);
  ASSERT_TRUE(st) << errors::message(st.error());
  for (size_t i = 0; i < 100; ++i)
    EXPECT_EQ((*st)[i], i == 5 || i == 50 || i == 99 ? BatchStatusFailed : BatchStatusSettled) << i;
  EXPECT_EQ(logs.field("some or all batch TRANSACTIONS FAILED", "expected"), "100");
  EXPECT_EQ(logs.field("some or all batch TRANSACTIONS FAILED", "got"), "97");
}

TEST_F(GuarantorBatchTest, ASpaceWithoutContentFactoryQuery) {
  // The KMS manager answers any call with nothing.
  factoryTxs();
  auto b = charges(3, 1);
  b.spaceAddr = space_->kmsManager;
  auto st = ProcessGuarantorBatch(*tm, b);
  ASSERT_TRUE(st) << errors::message(st.error());
  EXPECT_EQ(*st, std::vector<int64_t>(3, BatchStatusFailed));
  EXPECT_EQ(sent, 0);
  // An address without code is an error.
  b.spaceAddr = Address();
  EXPECT_FALSE(ProcessGuarantorBatch(*tm, b));
}

TEST_F(GuarantorBatchTest, AFailedWaitGivesNoStatuses) {
  WaitOptions w = tm->GetWaitOptions();
  // Receipts fail for as long as the hook is installed, so a short timeout keeps the wait from
  // holding up the test.
  w.timeout = std::chrono::milliseconds(100);
  tm->SetWaitOptions(w);
  chain_->hooks->receipt = [](const eth::Hash&) -> eth::Result<std::optional<eth::Receipt>> {
    return eth::fail("connection reset");
  };
  auto st = ProcessGuarantorBatch(*tm, charges(5, 1'730'000'000'000));
  ASSERT_FALSE(st);
  EXPECT_NE(errors::message(st.error()).find("connection reset"), std::string::npos);
}

// Last: it points the space at the legacy factory.
TEST_F(GuarantorBatchTest, ZLegacyFactoryTakesTheSixListForm) {
  auto legacy = tests::chainsim::UseLegacyContentFactory(*tm, *space_);
  ASSERT_TRUE(legacy) << errors::message(legacy.error());
  // The counting hook compares with this member, so it must name the legacy factory before the
  // batch is sent; otherwise sent would stay 0. The 120 charges make two chunks, 100 and 20.
  factory = *legacy;
  factoryTxs();
  const uint64_t from = head() + 1;
  auto b = charges(120, 1'740'000'000'000);
  auto st = ProcessGuarantorBatch(*tm, b);
  ASSERT_TRUE(st) << errors::message(st.error());
  EXPECT_EQ(*st, std::vector<int64_t>(120, BatchStatusSettled));
  // One message for two chunks: the choice of the legacy form is logged per batch, not per chunk.
  EXPECT_EQ(logs.count("using legacy content object factory batch execution"), 1u);
  EXPECT_EQ(logs.field("using legacy content object factory batch execution", "factory ADDR"), legacy->hex());
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(logged(from).size(), 120u);
}

}  // namespace
}  // namespace vyn::server::trans
