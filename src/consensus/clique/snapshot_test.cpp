/*
 * Exercises signer voting and its storage. Whole voting histories go through Clique, while the
 * later tests call Snapshot and ArcCache directly. A history is a VoteCase, read from a shared
 * JSON file or written out in ownCases; its blocks become a chain of headers that is replayed in
 * two ways, and expectOutcome holds both results to the same expectation. Accounts go by short
 * names that addrOf turns into addresses, so alphabetical order says nothing about the order of
 * signers.
 */
#include "src/consensus/clique/snapshot.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/consensus/clique/test_util.hpp"

namespace vyn::consensus::clique {
namespace {

using namespace testing;

// One voting history with its expected end. With a non-empty failure, results and tally are
// ignored. checkTally is separate from tally so that an empty map can be an expectation too,
// namely that no votes are open.
struct VoteCase {
  std::string name;
  uint64_t epoch = 30000;
  std::vector<std::string> signers;
  std::vector<BlockSpec> blocks;
  std::vector<std::string> results;  // expected signers when no failure
  std::string failure;               // expected error text of the last block
  std::map<std::string, std::pair<bool, int>> tally;  // expected open tallies (checked when set)
  bool checkTally = false;
};

// Reads the shared scenarios. A file that cannot be opened gives an empty list, which makes the
// test skip, while malformed JSON throws from parse.
std::vector<VoteCase> scenariosFromFile() {
  std::filesystem::path p = std::filesystem::path(VYN_SHARED_DIR) / "ref" / "clique-voting-scenarios.json";
  std::ifstream in(p);
  if (!in) return {};
  auto j = nlohmann::json::parse(in);
  std::vector<VoteCase> out;
  // The file names errors by identifier, but the tests compare message texts; at() below throws on
  // a name that this map lacks.
  static const std::map<std::string, std::string> kFailures = {{"errUnauthorizedSigner", errUnauthorizedSigner},
                                                                {"errRecentlySigned", errRecentlySigned}};
  for (const auto& c : j["cases"]) {
    VoteCase vc;
    vc.name = "eip225#" + std::to_string(c["index"].get<int>()) + " " + c["description"].get<std::string>();
    // The default is fetched even for a case with its own epoch, so the file has to contain
    // default_epoch.
    vc.epoch = c.value("epoch", j["default_epoch"].get<uint64_t>());
    vc.signers = c["signers"].get<std::vector<std::string>>();
    for (const auto& b : c["blocks"]) {
      BlockSpec s{.signer = b["signer"].get<std::string>()};
      if (b.contains("voted")) {
        s.voted = b["voted"].get<std::string>();
        s.auth = b["auth"].get<bool>();
      }
      if (b.contains("checkpoint")) s.checkpoint = b["checkpoint"].get<std::vector<std::string>>();
      vc.blocks.push_back(s);
    }
    if (c.contains("results")) vc.results = c["results"].get<std::vector<std::string>>();
    if (c.contains("failure")) vc.failure = kFailures.at(c["failure"].get<std::string>());
    out.push_back(vc);
  }
  return out;
}

// Cases at the edges of the rules. Of five signers the third vote adds X, as 3 > 5 / 2 = 2. Of
// two, a single drop vote stays open, as 1 > 1 is false. A sole signer can remove itself, as 1 >
// 0, and block 2 then finds an empty set. With epoch 3 the third block wipes the vote of block 1;
// the vote in block 2, to drop a non-signer, was not counted.
std::vector<VoteCase> ownCases() {
  auto vote = [](std::string s, std::string v, bool auth) { return BlockSpec{.signer = s, .voted = v, .auth = auth}; };
  return {
      {.name = "five signers, third distinct vote adds X and clears its votes",
       .signers = {"A", "B", "C", "D", "E"},
       .blocks = {vote("A", "X", true), vote("B", "X", true), vote("C", "X", true)},
       .results = {"A", "B", "C", "D", "E", "X"},
       .checkTally = true},
      {.name = "a repeated vote replaces the earlier one",
       .signers = {"A", "B"},
       .blocks = {vote("A", "X", true), BlockSpec{.signer = "B"}, vote("A", "X", true)},
       .results = {"A", "B"},
       .tally = {{"X", {true, 1}}},
       .checkTally = true},
      {.name = "a checkpoint clears votes and tallies",
       .epoch = 3,
       .signers = {"A", "B", "C"},
       .blocks = {vote("A", "X", true), vote("B", "X", false), BlockSpec{.signer = "C", .checkpoint = {"A", "B", "C"}}},
       .results = {"A", "B", "C"},
       .checkTally = true},
      {.name = "two signers, one vote to remove is not enough",
       .signers = {"A", "B"},
       .blocks = {vote("A", "B", false)},
       .results = {"A", "B"},
       .tally = {{"B", {false, 1}}},
       .checkTally = true},
      {.name = "signer of block 1 among three may not sign block 2",
       .signers = {"A", "B", "C"},
       .blocks = {BlockSpec{.signer = "A"}, BlockSpec{.signer = "A"}},
       .failure = errRecentlySigned},
      {.name = "signer of block 1 among three may sign block 3",
       .signers = {"A", "B", "C"},
       .blocks = {BlockSpec{.signer = "A"}, BlockSpec{.signer = "B"}, BlockSpec{.signer = "A"}},
       .results = {"A", "B", "C"}},
      {.name = "a vote for an existing signer is not counted",
       .signers = {"A", "B"},
       .blocks = {vote("A", "B", true)},
       .results = {"A", "B"},
       .checkTally = true},
      {.name = "the last signer removing itself leaves none, and nobody can sign after",
       .signers = {"A"},
       .blocks = {vote("A", "A", false), BlockSpec{.signer = "A"}},
       .failure = errUnauthorizedSigner},
  };
}

// Checks one result against its case, with mode shown in the failure trace. The ASSERT macros
// return from this function alone, so the caller goes on with the next case.
void expectOutcome(const VoteCase& c, const Result<std::shared_ptr<const Snapshot>>& got, const std::string& mode) {
  SCOPED_TRACE(c.name + " (" + mode + ")");
  if (!c.failure.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.failure);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  std::set<eth::Address> want;
  for (const auto& n : c.results) want.insert(addrOf(n));
  EXPECT_EQ((*got)->Signers, want);
  if (c.checkTally) {
    std::map<eth::Address, Tally> tally;
    for (const auto& [n, t] : c.tally) tally[addrOf(n)] = Tally{t.first, t.second};
    EXPECT_EQ((*got)->Tally, tally);
    // An absent vote list counts as no open votes. The list must be as long as the tallies add up
    // to, which catches votes cleared from one but left in the other.
    size_t openVotes = (*got)->Votes ? (*got)->Votes->size() : 0;
    size_t wantVotes = 0;
    for (const auto& [n, t] : c.tally) wantVotes += t.second;
    EXPECT_EQ(openVotes, wantVotes);
  }
}

// Every case is run twice: as one batch of headers not yet in the chain, and block by block through the chain.
TEST(Voting, ScenariosAndEdgeCases) {
  auto cases = scenariosFromFile();
  // Tested before the built-in cases are added, as these would hide that the file is missing.
  if (cases.empty()) GTEST_SKIP() << "clique-voting-scenarios.json not found under " << VYN_SHARED_DIR;
  for (auto& c : ownCases()) cases.push_back(c);
  LogCapture logs;
  for (const auto& c : cases) {
    Header genesis = genesisHeader(c.signers);
    std::vector<Header> headers;
    Header parent = genesis;
    for (const auto& b : c.blocks) {
      headers.push_back(makeHeader(parent, b));
      parent = headers.back();
    }
    {
      // This chain is given just the genesis block, so the headers are handed over as an argument.
      // Each mode has its own database and engine, so nothing saved by one run can serve the
      // other.
      eth::db::MemoryDB db;
      FakeChain chain(genesis, 0, c.epoch);
      Clique engine(eth::params::CliqueConfig{0, c.epoch, false}, db, Options{.log = logs.log()});
      auto got = engine.snapshot(chain, headers.back().number, headers.back().hash(), headers);
      expectOutcome(c, got, "batch");
    }
    {
      eth::db::MemoryDB db;
      FakeChain chain(genesis, 0, c.epoch);
      Clique engine(eth::params::CliqueConfig{0, c.epoch, false}, db, Options{.log = logs.log()});
      Result<std::shared_ptr<const Snapshot>> got;
      for (size_t i = 0; i < headers.size(); ++i) {
        chain.addCanonical(headers[i]);
        got = engine.snapshot(chain, headers[i].number, headers[i].hash());
        // A refusal is accepted at the last block alone: in a three-block case an error at i = 0
        // compares 1 with 3 and is reported. The loop leaves the latest result for expectOutcome.
        if (!got) {
          EXPECT_EQ(i + 1, headers.size()) << c.name << ": refused early: " << got.error().message;
          break;
        }
      }
      expectOutcome(c, got, "one by one");
    }
  }
}

TEST(Snapshot, ApplyRefusesGapsAndBadNonces) {
  Header genesis = genesisHeader({"A", "B"});
  // The snapshot is set at block 4, so the first header it accepts is number 5. The genesis hash
  // will do for that block because apply compares numbers, not parent hashes.
  auto snap = Snapshot::newSnapshot({0, 30000, false}, nullptr, 4, genesis.hash(), {addrOf("A"), addrOf("B")});
  Header h4 = genesis;
  h4.number = 4;
  Header h5 = makeHeader(h4, {.signer = "A"});
  Header h6 = makeHeader(h5, {.signer = "B"});
  Header h7 = makeHeader(h6, {.signer = "A"});
  Header h8 = makeHeader(h7, {.signer = "B"});
  Header bad = makeHeader(h4, {.signer = "A"});
  bad.nonce[3] = 1;
  // The seal covers the nonce, so the header is sealed anew after the change. With the old seal
  // another signer would be recovered, and apply would stop at the signer check before reaching
  // the nonce.
  sealWith(bad, keyFor("A"));
  struct Row {
    std::string name;
    std::vector<Header> headers;
    std::string error;
  } rows[] = {
      {"gap", {h5, h6, h8}, errInvalidVotingChain},
      {"not after the snapshot", {h6, h7}, errInvalidVotingChain},
      {"vote nonce neither all ones nor zero", {bad}, errInvalidVote},
      {"consecutive", {h5, h6, h7}, ""},
  };
  // The rows share one snapshot, which works because apply changes a copy.
  for (const auto& r : rows) {
    auto got = snap.apply(r.headers);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().message;
      EXPECT_EQ(got->Number, 7u);
      EXPECT_EQ(got->Hash, h7.hash());
    } else {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().message, r.error) << r.name;
    }
  }
  EXPECT_EQ(snap.Number, 4u) << "apply leaves its snapshot alone";
  EXPECT_TRUE(snap.Recents.empty());
}

TEST(Snapshot, JsonFormAndStorage) {
  Header genesis = genesisHeader({"A", "B", "C"});
  auto snap = Snapshot::newSnapshot({0, 30000, false}, nullptr, 0, genesis.hash(),
                                    {addrOf("A"), addrOf("B"), addrOf("C")});
  // A new snapshot has no vote list at all.
  auto fresh = snap.toJson();
  EXPECT_TRUE(fresh["votes"].is_null());
  EXPECT_EQ(fresh["tally"], nlohmann::ordered_json::object());

  std::vector<Header> hs;
  Header parent = genesis;
  // Three signers in rotation keep clear of the two-block window. The vote of A for X in block 1
  // stays open to the end, as 1 > 3 / 2 = 1 is false.
  for (int i = 0; i < 11; ++i) {
    static const char* kSealers[] = {"A", "B", "C"};
    BlockSpec s{.signer = kSealers[i % 3]};
    if (i == 0) s = {.signer = "A", .voted = "X", .auth = true};
    hs.push_back(makeHeader(parent, s));
    parent = hs.back();
  }
  auto applied = snap.apply(hs);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  auto j = applied->toJson();
  std::vector<std::string> keys;
  // The order of keys is part of the stored form, so it is checked along with their presence.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"number", "hash", "signers", "recents", "votes", "tally"}));
  EXPECT_EQ(j["number"], 11);
  EXPECT_EQ(j["hash"], hs.back().hash().hex());
  EXPECT_EQ(j["signers"][addrOf("A").lowerHex()], nlohmann::ordered_json::object());
  // Recent block numbers are keys in text order ("10" before "9").
  std::vector<std::string> recentKeys;
  // With three signers the window is two blocks, so block 11 erases entry 9 and leaves these two.
  for (auto& [k, v] : j["recents"].items()) recentKeys.push_back(k);
  EXPECT_EQ(recentKeys, (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(j["votes"][0]["signer"], addrOf("A").lowerHex());
  EXPECT_EQ(j["votes"][0]["block"], 1);
  EXPECT_EQ(j["votes"][0]["address"], addrOf("X").lowerHex());
  EXPECT_EQ(j["votes"][0]["authorize"], true);
  EXPECT_EQ(j["tally"][addrOf("X").lowerHex()], (nlohmann::ordered_json{{"authorize", true}, {"votes", 1}}));

  auto dir = std::filesystem::temp_directory_path() / ("clique-snap-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    // The database handle ends with this inner block, ahead of the removal of its directory.
    auto db = eth::db::LevelDB::open(dir.string());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(applied->store(**db).has_value());
    auto raw = (*db)->get(snapshotKey(applied->Hash));
    ASSERT_TRUE(raw.has_value() && raw->has_value());
    EXPECT_EQ(std::string((*raw)->begin(), (*raw)->end()), j.dump());
    EXPECT_EQ(snapshotKey(applied->Hash).size(), 39u);
    auto loaded = Snapshot::loadSnapshot({0, 30000, false}, nullptr, **db, applied->Hash);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_TRUE(loaded->sameState(*applied));
    // Nothing was stored under the genesis hash, so this lookup has to fail.
    EXPECT_FALSE(Snapshot::loadSnapshot({0, 30000, false}, nullptr, **db, genesis.hash()).has_value());
  }
  std::filesystem::remove_all(dir);
}

TEST(Snapshot, TurnsFollowAddressOrder) {
  auto order = byAddress({"A", "B", "C"});
  // The signers are passed as C, A, B, yet turns follow the sorted set: block 4 belongs to index 4
  // % 3 = 1.
  auto snap = Snapshot::newSnapshot({0, 30000, false}, nullptr, 0, {}, {addrOf("C"), addrOf("A"), addrOf("B")});
  std::vector<eth::Address> want;
  for (const auto& n : order) want.push_back(addrOf(n));
  EXPECT_EQ(snap.signers(), want);
  for (uint64_t n = 0; n < 6; ++n) {
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(snap.inturn(n, want[i]), n % 3 == i);
  }
  EXPECT_FALSE(snap.inturn(0, addrOf("Z")));
  auto empty = Snapshot::newSnapshot({0, 30000, false}, nullptr, 0, {}, {});
  EXPECT_FALSE(empty.inturn(0, addrOf("A")));
  // inturn is false without signers, so the out-of-turn difficulty is expected.
  EXPECT_EQ(CalcDifficulty(empty, addrOf("A")), eth::uint256(diffNoTurn));
}

TEST(ArcCache, KeepsFrequentEntriesAndBoundsItsSize) {
  ArcCache<int, int> c(4);
  for (int i = 0; i < 4; ++i) c.add(i, i * 10);
  ASSERT_EQ(c.get(0), 0);  // 0 becomes frequent
  ASSERT_EQ(c.get(1), 10);
  // Ten new keys pass through a cache of four. Plain least-recently-used eviction would keep just
  // 16 to 19; here 0 and 1, each read once after being added, have to survive.
  for (int i = 10; i < 20; ++i) c.add(i, i);  // a scan of one-time keys
  EXPECT_TRUE(c.contains(0));
  EXPECT_TRUE(c.contains(1));
  EXPECT_LE(c.size(), 4u);
  c.add(0, 7);
  EXPECT_EQ(c.get(0), 7);
  c.clear();
  EXPECT_FALSE(c.get(0).has_value());
}

}  // namespace
}  // namespace vyn::consensus::clique
