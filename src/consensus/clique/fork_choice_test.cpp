#include <gtest/gtest.h>

#include "src/consensus/clique/clique.hpp"
#include "src/consensus/clique/test_util.hpp"

namespace vyn::consensus::clique {
namespace {

using namespace testing;
using eth::uint256;

// Three signers s0 < s1 < s2; blocks 1 to 6 sealed in turn; competing blocks at 7 on top of block 6.
struct ThreeSigners {
  std::vector<std::string> s = byAddress({"A", "B", "C"});
  FakeChain chain{genesisHeader({"A", "B", "C"})};
  eth::db::MemoryDB db;
  LogCapture logs;
  Clique engine{{0, 30000, false}, db, Options{.log = logs.log()}};

  ThreeSigners() { extend(chain, {s[1], s[2], s[0], s[1], s[2], s[0]}, s); }
  Header at7(const std::string& signer, uint8_t vanity = 0) {
    return makeHeader(chain.at(6), {.signer = signer, .vanity = vanity}, s);
  }
};

TEST(ForkChoice, TotalDifficultyThenNumber) {
  ThreeSigners f;
  Header h10 = f.chain.at(5), h11 = f.chain.at(6);  // only numbers matter before rule 3
  h10.number = 10;
  h11.number = 11;
  Header h12 = h11;
  h12.number = 12;
  struct Row {
    std::string name;
    uint64_t currentTD, proposedTD;
    Header current, proposed;
    bool reorg;
  } rows[] = {
      {"more difficulty wins at a higher number", 5, 6, h10, h12, true},
      {"less difficulty loses at a lower number", 6, 5, h12, h10, false},
      {"equal difficulty, lower number wins", 7, 7, h11, h10, true},
      {"equal difficulty, higher number loses", 7, 7, h11, h12, false},
  };
  for (const auto& r : rows) {
    auto got = f.engine.electCanonical(f.chain, uint256(r.currentTD), uint256(r.proposedTD), r.current, r.proposed);
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(*got, r.reorg) << r.name;
  }
}

TEST(ForkChoice, RuleThreeExamples) {
  ThreeSigners f;  // at block 7: 7 mod 3 = 1, so s1 is in turn
  struct Row {
    std::string name;
    int current, proposed;
    bool reorg;
    std::string log;  // "accepted proposed" of the rule-3 message; empty when rule 4 decides
  } rows[] = {
      {"in-turn current, proposed by the signer before it", 1, 0, true, "true"},
      {"current by s0, proposed by s2", 0, 2, true, "true"},
      {"current by s2, proposed by s0", 2, 0, false, "false"},
      {"both by s2: the current signer is preferred", 2, 2, false, "false"},
      {"current by s1, proposed by s2", 1, 2, true, "true"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture logs;
    Clique engine({0, 30000, false}, f.db, Options{.log = logs.log()});
    Header current = f.at7(f.s[r.current], 1), proposed = f.at7(f.s[r.proposed], 2);
    auto got = engine.electCanonical(f.chain, uint256(9), uint256(9), current, proposed);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, r.reorg);
    EXPECT_EQ(logs.field("CLIQUE: used rule 3 to resolve proposed chain", "accepted proposed"), r.log);
    EXPECT_FALSE(logs.has("CLIQUE: rule 3 was tie - using rule 4 (hash tie-breaker)"));
  }
  // Both by s0 (index 0): rule 3 ties and the lower hash wins.
  Header a = f.at7(f.s[0], 1), b = f.at7(f.s[0], 2);
  bool bLower = *hashToUint256(b.hash()) < *hashToUint256(a.hash());
  auto got = f.engine.electCanonical(f.chain, uint256(9), uint256(9), a, b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bLower);
  EXPECT_TRUE(f.logs.has("CLIQUE: rule 3 was tie - using rule 4 (hash tie-breaker)"));
}

TEST(ForkChoice, RuleThreeWrapsBelowTheSignerIndex) {
  // At block 1 the author at index 2 counts (1 - 2) mod 2^64 mod 3 = 0 blocks since its turn.
  ThreeSigners f;
  Header current = makeHeader(f.chain.at(0), {.signer = f.s[2], .vanity = 1}, f.s);
  Header proposed = makeHeader(f.chain.at(0), {.signer = f.s[0], .vanity = 2}, f.s);
  auto preferred = f.engine.Eip3436Rule3(f.chain, current, proposed);
  ASSERT_TRUE(preferred.has_value());
  EXPECT_EQ(*preferred, addrOf(f.s[0]));
  EXPECT_EQ(f.engine.electCanonical(f.chain, uint256(3), uint256(3), current, proposed), Result<bool>(true));
  EXPECT_EQ(f.engine.electCanonical(f.chain, uint256(3), uint256(3), proposed, current), Result<bool>(false));
}

// Headers with the first hash byte given, found by varying the time.
Header withHashPrefix(Header h, uint8_t first) {
  while (h.hash()[0] != first) ++h.time;
  return h;
}

TEST(ForkChoice, RuleFourLowerHashWins) {
  ThreeSigners f;
  Header base = f.chain.at(3);
  Header low = withHashPrefix(base, 0x00), high = withHashPrefix(base, 0x01);
  EXPECT_EQ(f.engine.Eip3436Rule4(high, low), Result<bool>(true));
  EXPECT_EQ(f.engine.Eip3436Rule4(low, high), Result<bool>(false));
  EXPECT_EQ(f.engine.Eip3436Rule4(low, low), Result<bool>(false));
  EXPECT_EQ(hashToUint256(eth::HexToHash("0x00ff")), Result<uint256>(uint256(255)));
  EXPECT_FALSE(hashToUint256(eth::Hash()).has_value());
}

TEST(ForkChoice, SwitchedOffKeepsTheHead) {
  ThreeSigners f;
  LogCapture logs;
  Clique engine({0, 30000, true}, f.db, Options{.log = logs.log()});
  for (int proposer : {0, 2}) {
    auto got = engine.electCanonical(f.chain, uint256(9), uint256(9), f.at7(f.s[1], 1), f.at7(f.s[proposer], 2));
    EXPECT_EQ(got, Result<bool>(false));
  }
  EXPECT_TRUE(logs.has("Skipping EIP3436 Fork resolution! Your config may be incorrect!"));
}

TEST(ForkChoice, FailsWhenTheCurrentParentSnapshotCannotBeBuilt) {
  ThreeSigners f;
  Header orphanParent = f.at7(f.s[1], 9);  // never added to the chain
  Header current = makeHeader(orphanParent, {.signer = f.s[2], .vanity = 1}, f.s);
  Header proposed = makeHeader(orphanParent, {.signer = f.s[0], .vanity = 2}, f.s);
  auto got = f.engine.electCanonical(f.chain, uint256(9), uint256(9), current, proposed);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, eth::consensus::kErrUnknownAncestor);
}

TEST(ForkChoice, NoSignersIsAnErrorNotADivision) {
  // The only signer voted itself out at block 1; rule 3 over its snapshot has nobody to rank.
  FakeChain chain(genesisHeader({"A"}));
  chain.addCanonical(makeHeader(chain.at(0), {.signer = "A", .voted = "A", .auth = false}));
  eth::db::MemoryDB db;
  LogCapture logs;
  Clique engine({0, 30000, false}, db, Options{.log = logs.log()});
  Header a = makeHeader(chain.at(1), {.signer = "A", .vanity = 1});
  Header b = makeHeader(chain.at(1), {.signer = "B", .vanity = 2});
  auto got = engine.electCanonical(chain, uint256(4), uint256(4), a, b);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, errNoSigners);
  EXPECT_EQ(engine.calcDifficulty(chain, 0, chain.at(1)), uint256(diffNoTurn));
}

// Swapping the two blocks always swaps the decision: exactly one of them becomes or stays the head.
TEST(ForkChoice, DecisionIsAntisymmetric) {
  ThreeSigners f;
  std::vector<std::pair<uint64_t, Header>> candidates;  // (total difficulty, header)
  for (int i = 0; i < 3; ++i) {
    candidates.emplace_back(11, f.at7(f.s[i], 1));
    candidates.emplace_back(11, f.at7(f.s[i], 7));
    candidates.emplace_back(12, f.at7(f.s[i], 3));
  }
  candidates.emplace_back(11, makeHeader(f.chain.at(5), {.signer = f.s[2], .vanity = 4}, f.s));  // number 6
  candidates.emplace_back(11, f.chain.at(6));
  auto signerOf = [&](const Header& h) { return *f.engine.author(h); };
  int compared = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    for (size_t j = 0; j < candidates.size(); ++j) {
      const auto& [tdA, a] = candidates[i];
      const auto& [tdB, b] = candidates[j];
      if (i == j) continue;
      // Two blocks of one signer at one height and difficulty: rule 3 prefers the present head either way
      // unless that signer is first in the order (then rule 4 decides).
      if (tdA == tdB && a.number == b.number && signerOf(a) == signerOf(b) && signerOf(a) != addrOf(f.s[0])) continue;
      auto ab = f.engine.electCanonical(f.chain, uint256(tdA), uint256(tdB), a, b);
      auto ba = f.engine.electCanonical(f.chain, uint256(tdB), uint256(tdA), b, a);
      ASSERT_TRUE(ab.has_value() && ba.has_value()) << i << "," << j;
      EXPECT_NE(*ab, *ba) << "candidates " << i << " and " << j;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
}

// The two halts described for eight signers v1..v8 (sorted by address) resolve to one fork from both sides.
TEST(ForkChoice, EightSignerDeadlocksResolve) {
  std::vector<std::string> names = {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8"};
  auto v = byAddress(names);  // v[0] is the first in order
  FakeChain chain(genesisHeader(names));
  for (uint64_t n = 1; n <= 7; ++n) extend(chain, {v[n % 8]}, v);  // block 7 by v[7] ("validator 8"), in turn
  eth::db::MemoryDB db;
  LogCapture logs;
  Clique engine({0, 30000, false}, db, Options{.log = logs.log()});
  auto fork = [&](const Header& from, std::vector<int> sealers, uint64_t& td) {
    Header h = from;
    for (int s : sealers) {
      Header next = makeHeader(h, {.signer = v[s], .vanity = 1}, v);
      chain.addSide(next);
      td += next.difficulty.low64();
      h = next;
    }
    return h;
  };
  // First: after the in-turn block of validator 8, {1 in turn, 3} against {2, 4, 6}: equal difficulty,
  // the shorter fork wins.
  {
    uint64_t tdA = 0, tdB = 0;
    Header a = fork(chain.at(7), {0, 2}, tdA);
    Header b = fork(chain.at(7), {1, 3, 5}, tdB);
    ASSERT_EQ(tdA, tdB);
    EXPECT_EQ(engine.electCanonical(chain, uint256(tdA), uint256(tdB), a, b), Result<bool>(false));
    EXPECT_EQ(engine.electCanonical(chain, uint256(tdB), uint256(tdA), b, a), Result<bool>(true));
  }
  // Second: after the in-turn block of validator 7, {1, 3, 5} against {2, 4, 6}: equal difficulty and
  // length; rule 3 picks the fork whose signer's turn lies further back.
  {
    uint64_t tdA = 0, tdB = 0;
    Header a = fork(chain.at(6), {0, 2, 4}, tdA);
    Header b = fork(chain.at(6), {1, 3, 5}, tdB);
    ASSERT_EQ(tdA, tdB);
    ASSERT_EQ(a.number, b.number);
    auto ab = engine.electCanonical(chain, uint256(tdA), uint256(tdB), a, b);
    auto ba = engine.electCanonical(chain, uint256(tdB), uint256(tdA), b, a);
    ASSERT_TRUE(ab.has_value() && ba.has_value()) << (ab ? ba.error().message : ab.error().message);
    EXPECT_FALSE(*ab);  // the odd fork stays
    EXPECT_TRUE(*ba);   // and is taken over the even one
  }
}

}  // namespace
}  // namespace vyn::consensus::clique
