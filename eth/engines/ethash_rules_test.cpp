/*
 * Tests the difficulty formula, the rewards and the header and uncle checks, mostly through tables
 * of named cases. The formula is tested on bare headers and the rewards on a fresh state per case,
 * while the verification tests run against MemChain, a small chain whose valid children are built
 * with the same difficulty function the engine uses. Invalid inputs start as such a child and have
 * one property changed, so each case reaches the check it names. The clock is pinned where the
 * future limit matters.
 */
#include "eth/engines/ethash_rules.hpp"

#include <gtest/gtest.h>

#include <map>

#include "eth/db/kv.hpp"

namespace eth::engines {
namespace {

const Address kMiner = HexToAddress("0x00000000000000000000000000000000000000aa");
const Address kUncleA = HexToAddress("0x00000000000000000000000000000000000000bb");
const Address kUncleB = HexToAddress("0x00000000000000000000000000000000000000cc");

// Fills in just the fields the difficulty formula reads. The uncle hash only has to differ from
// that of an empty list, so an arbitrary value will do.
Header parentAt(uint64_t number, uint64_t difficulty, uint64_t time, bool withUncles) {
  Header p;
  p.number = number;
  p.difficulty = difficulty;
  p.time = time;
  if (withUncles) p.uncleHash = HexToHash("0x01");
  return p;
}

TEST(EthashRules, Difficulty) {
  // For a difficulty of 1000000 the step is 1000000 / 2048 = 488, rounded down. The long gap of
  // 100000 seconds hits the floor of -99 and gives 951688. At the minimum, 100 seconds would lower
  // 131072 by 10 * 64, and the result is raised back to 131072.
  struct Case {
    const char* name;
    Header parent;
    uint64_t time;
    uint64_t want;
  } cases[] = {
      {"quick block raises by 1/2048", parentAt(1, 1000000, 1000, false), 1008, 1000000 + 488},
      {"nine seconds keep it", parentAt(1, 1000000, 1000, false), 1009, 1000000},
      {"uncles in the parent count double", parentAt(1, 1000000, 1000, true), 1009, 1000000 + 488},
      {"long gap lowers by at most 99/2048", parentAt(1, 1000000, 1000, false), 1000 + 100000, 1000000 - 99 * 488},
      {"never below the minimum", parentAt(1, 131072, 1000, false), 1100, kMinimumDifficulty},
      {"bomb still asleep one period after the delay", parentAt(5199998, 1000000, 1000, false), 1009, 1000000},
      {"bomb wakes two periods after the delay", parentAt(5199999, 1000000, 1000, false), 1009, 1000000 + 1},
      {"bomb doubles each period", parentAt(5299999, 1000000, 1000, false), 1009, 1000000 + 2},
      {"the undelayed bomb would be long awake here", parentAt(4199999, 1000000, 1000, false), 1009, 1000000},
  };
  for (const auto& c : cases) EXPECT_EQ(ethashDifficulty(c.time, c.parent), uint256(c.want)) << c.name;
  // The exponential part saturates instead of wrapping around.
  EXPECT_EQ(ethashDifficulty(1009, parentAt(UINT64_MAX - 1, 1000000, 1000, false)), uint256::max());
}

TEST(EthashRules, Rewards) {
  const uint256 r(kBlockReward);
  // The reward code reads only an uncle's number and coinbase, so the other fields keep their
  // defaults.
  auto uncleAt = [](uint64_t number, const Address& coinbase) {
    Header u;
    u.number = number;
    u.coinbase = coinbase;
    return u;
  };
  struct Case {
    const char* name;
    std::vector<Header> uncles;
    // Expected balances of kMiner, kUncleA and kUncleB. The paying block is 10, so an uncle at 4
    // earns 2/8, one at 8 earns 6/8 and one at 9 earns 7/8; a miner who also mined the uncle
    // collects both parts.
    uint256 miner, a, b;
  } cases[] = {
      {"no uncles", {}, r, 0, 0},
      {"one uncle a generation back", {uncleAt(9, kUncleA)}, r + r / 32, r * 7 / 8, 0},
      {"two uncles at the edges", {uncleAt(4, kUncleA), uncleAt(8, kUncleB)}, r + r / 16, r * 2 / 8, r * 6 / 8},
      {"uncle mined by the miner", {uncleAt(9, kMiner)}, r + r / 32 + r * 7 / 8, 0, 0},
  };
  for (const auto& c : cases) {
    // A new store for each case makes the balances start at zero, so they equal the rewards alone.
    db::MemoryDB store;
    auto st = state::StateDB::open(&store);
    ASSERT_TRUE(st);
    Header h;
    h.number = 10;
    h.coinbase = kMiner;
    accumulateRewards(*st, h, c.uncles);
    EXPECT_EQ(st->getBalance(kMiner), c.miner) << c.name;
    EXPECT_EQ(st->getBalance(kUncleA), c.a) << c.name;
    EXPECT_EQ(st->getBalance(kUncleB), c.b) << c.name;
  }
}

// A chain kept in memory: enough of a chain for the engine's header and uncle checks.
class MemChain : public consensus::ChainReader {
 public:
  MemChain() : config_(params::ChainConfig::allAtGenesis(1)) {
    // The genesis carries the minimum difficulty, which the formula never goes below, so children
    // can be derived from it directly.
    Block g;
    g.header.difficulty = kMinimumDifficulty;
    g.header.gasLimit = 3000000;
    g.header.time = 1000;
    add(g);
  }
  const params::ChainConfig& config() const override { return config_; }
  Header currentHeader() const override { return canon_.back().header; }
  std::optional<Header> getHeader(const Hash& hash, uint64_t number) const override {
    auto b = getBlock(hash, number);
    return b ? std::optional<Header>(b->header) : std::nullopt;
  }
  std::optional<Header> getHeaderByNumber(uint64_t number) const override {
    return number < canon_.size() ? std::optional<Header>(canon_[number].header) : std::nullopt;
  }
  std::optional<Header> getHeaderByHash(const Hash& hash) const override {
    auto it = blocks_.find(hash);
    return it == blocks_.end() ? std::nullopt : std::optional<Header>(it->second.header);
  }
  std::optional<Block> getBlock(const Hash& hash, uint64_t number) const override {
    auto it = blocks_.find(hash);
    // Hash and number must both match; getHeader relies on this too.
    if (it == blocks_.end() || it->second.number() != number) return std::nullopt;
    return it->second;
  }

  // A valid child of parent (salt makes siblings differ), not stored.
  static Block child(const Header& parent, uint8_t salt = 0, std::vector<Header> uncles = {}) {
    Block b;
    b.header.parentHash = parent.hash();
    b.header.number = parent.number + 1;
    // Ten seconds fall into the second nine-second period, so a child with salt 0 of a parent
    // without uncles keeps the parent's difficulty.
    b.header.time = parent.time + 10 + salt;
    // Depends on the time set just above. A test that changes the time later must compute the
    // difficulty again unless it expects an earlier check to fail.
    b.header.difficulty = ethashDifficulty(b.header.time, parent);
    b.header.gasLimit = parent.gasLimit;
    b.header.coinbase[19] = salt;
    b.uncles = std::move(uncles);
    // The hash has to match the list, because verifyUncles loads an ancestor's body only when its
    // uncle hash is not the empty one.
    b.header.uncleHash = unclesHash(b.uncles);
    return b;
  }
  const Block& add(Block b) {
    // Only the first block or a child of the tip extends the canonical chain; other blocks can
    // still be found by hash.
    if (canon_.empty() || b.header.parentHash == canon_.back().hash()) canon_.push_back(b);
    // std::move is only a cast here, so the hash is taken before the assignment empties b.
    // References into a std::map stay valid as more blocks are added.
    return blocks_[b.hash()] = std::move(b);
  }
  // The reference points into a vector, so it must not be kept across an add().
  const Block& at(uint64_t n) const { return canon_[n]; }

 private:
  params::ChainConfig config_;
  std::map<Hash, Block> blocks_;
  std::vector<Block> canon_;
};

TEST(EthashRules, VerifyUncles) {
  MemChain chain;
  for (int i = 0; i < 9; ++i) chain.add(MemChain::child(chain.currentHeader()));
  // Canonical blocks 0..9; the next block is 10 on top of 9.
  auto sideOf = [&](uint64_t parentNumber, uint8_t salt) { return MemChain::child(chain.at(parentNumber).header, salt).header; };
  Header wrongDifficulty = sideOf(8, 1);
  wrongDifficulty.difficulty = wrongDifficulty.difficulty + uint256(1);
  Header oldTime = sideOf(8, 1);
  // The difficulty is left as it was, since the timestamp is expected to be refused before the
  // difficulty is compared.
  oldTime.time = chain.at(8).header.time;
  Header longExtra = sideOf(8, 1);
  longExtra.extra.assign(33, 0);

  // An earlier block that already included an uncle.
  MemChain withIncluded;
  for (int i = 0; i < 3; ++i) withIncluded.add(MemChain::child(withIncluded.currentHeader()));
  // A sibling of block 3, which block 4 then includes. Offering it again in block 5 must fail, and
  // that is found only by reading the body of block 4.
  const Header included = MemChain::child(withIncluded.at(2).header, 7).header;
  withIncluded.add(MemChain::child(withIncluded.currentHeader(), 0, {included}));

  struct Case {
    const char* name;
    MemChain* chain;
    std::vector<Header> uncles;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"none", &chain, {}, nullptr},
      {"child of the grandparent", &chain, {sideOf(8, 1)}, nullptr},
      {"two of them", &chain, {sideOf(8, 1), sideOf(7, 2)}, nullptr},
      {"six generations back", &chain, {sideOf(3, 1)}, nullptr},
      {"seven generations back", &chain, {sideOf(2, 1)}, "uncle's parent is not ancestor"},
      {"three", &chain, {sideOf(8, 1), sideOf(8, 2), sideOf(7, 3)}, "too many uncles"},
      {"twice the same", &chain, {sideOf(8, 1), sideOf(8, 1)}, "duplicate uncle"},
      {"a brother", &chain, {sideOf(9, 1)}, "uncle's parent is not ancestor"},
      {"an ancestor", &chain, {chain.at(8).header}, "uncle is ancestor"},
      {"parent unknown", &chain, {MemChain::child(sideOf(8, 1), 1).header}, "uncle's parent is not ancestor"},
      {"wrong difficulty", &chain, {wrongDifficulty}, "invalid uncle: invalid difficulty"},
      {"not after its parent", &chain, {oldTime}, "invalid uncle: timestamp older than parent"},
      {"extra-data too long", &chain, {longExtra}, "invalid uncle: extra-data too long"},
      {"already included by an ancestor", &withIncluded, {included}, "duplicate uncle"},
  };
  EthashRules engine;
  for (auto& c : cases) {
    // The new block sits on the tip, so it is number 10 for chain and 5 for withIncluded.
    const Block block = MemChain::child(c.chain->currentHeader(), 0, c.uncles);
    auto r = engine.verifyUncles(*c.chain, block);
    if (!c.error) {
      // The streamed text is evaluated only on failure, so error() is not called on a successful
      // result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      // ASSERT leaves the test here, so the next line reads error() only when there is one.
      ASSERT_FALSE(r) << c.name;
      // Only the start is compared, because the difficulty message goes on with the actual and
      // wanted values.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
      // The chain writer and the block fetcher tell these two by their kind.
      if (c.error == consensus::kErrFutureBlock) EXPECT_TRUE(r.error().is(ErrorKind::FutureBlock)) << c.name;
      if (c.error == consensus::kErrUnknownAncestor) EXPECT_TRUE(r.error().is(ErrorKind::UnknownAncestor)) << c.name;
    }
  }
}

TEST(EthashRules, VerifyHeader) {
  MemChain chain;
  chain.add(MemChain::child(chain.currentHeader()));
  const Header parent = chain.currentHeader();
  EthashRules engine;
  // A fixed clock puts the future limit at parent.time + 115 whatever the real time is.
  engine.setNow([&] { return parent.time + 100; });

  Header ok = MemChain::child(parent).header;
  Header diff = ok;
  diff.difficulty = diff.difficulty - uint256(1);
  Header future = MemChain::child(parent).header;
  // One second past the limit, so 116 after the parent; soon lands exactly on 115 and must pass.
  future.time = parent.time + 100 + kAllowedFutureBlockSeconds + 1;
  // Recomputed for the new time, so that the clock is the only check left to fail.
  future.difficulty = ethashDifficulty(future.time, parent);
  Header soon = future;
  soon.time -= 1;
  soon.difficulty = ethashDifficulty(soon.time, parent);
  Header orphan = ok;
  orphan.parentHash = HexToHash("0x1234");

  struct Case {
    const char* name;
    Header h;
    const char* error;
  } cases[] = {
      {"valid", ok, nullptr},
      {"difficulty off by one", diff, "invalid difficulty"},
      {"beyond the allowed future", future, consensus::kErrFutureBlock},
      {"within the allowed future", soon, nullptr},
      {"unknown parent", orphan, consensus::kErrUnknownAncestor},
  };
  for (const auto& c : cases) {
    auto r = engine.verifyHeader(chain, c.h, true);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
    }
  }
  // A run of headers: each one's parent is the one before it, or the chain's.
  Header second = MemChain::child(ok).header;
  // Its parent ok is not stored in the chain, so the run itself has to supply it.
  Header badSecond = second;
  badSecond.difficulty = badSecond.difficulty + uint256(1);
  struct RunCase {
    const char* name;
    std::vector<Header> run;
    std::vector<bool> ok;
  } runs[] = {
      {"linked run", {ok, second}, {true, true}},
      {"bad difficulty within the run", {ok, badSecond}, {true, false}},
      {"second header not linked", {ok, orphan}, {true, false}},
  };
  for (const auto& c : runs) {
    auto h = engine.verifyHeaders(chain, c.run, std::vector<bool>(c.run.size(), true));
    for (size_t i = 0; i < c.ok.size(); ++i) {
      // verifyHeaders has queued its results by the time it returns, in the order of the headers,
      // so there is no need to wait.
      auto r = h.results->tryRecv();
      ASSERT_TRUE(r) << c.name << " #" << i;
      EXPECT_EQ(r->has_value(), c.ok[i]) << c.name << " #" << i;
    }
  }

  // prepare fills in the same difficulty the check wants.
  Header fresh = MemChain::child(parent).header;
  // Cleared so that the expected value can only come from prepare. fresh and ok share parent and
  // time, hence the same difficulty.
  fresh.difficulty = 0;
  ASSERT_TRUE(engine.prepare(chain, fresh));
  EXPECT_EQ(fresh.difficulty, ok.difficulty);
}

}  // namespace
}  // namespace eth::engines
