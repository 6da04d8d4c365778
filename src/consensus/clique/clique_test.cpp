/*
 * Runs the proof-of-authority engine against fake chains sealed by a few named signers and
 * compares its verdicts, prepared headers, log lines and JSON replies with expected values. A test
 * builds the chain, then a database and a log capture, and last the engine, which keeps a
 * reference to the database and so has to be destroyed before it. Turn order comes from sorting
 * the names with byAddress, and block n is in turn for order[n % signer count]. Where a result
 * depends on the clock or a random draw, Options supplies a fixed one, so limits can be hit to the
 * second or nanosecond.
 */
#include "src/consensus/clique/clique.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "eth/common/keccak.hpp"
#include "eth/rpc/server.hpp"
#include "src/consensus/clique/test_util.hpp"

namespace vyn::consensus::clique {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The system clock counts from the Unix epoch, so plain seconds can be compared directly with
// header times. Used to freeze the engine's clock.
std::chrono::system_clock::time_point at(uint64_t unixSeconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
}

// The listing order here is not the turn order; index the result of byAddress to find whose turn a
// block is.
const std::vector<std::string> kThree = {"A", "B", "C"};

// A chain of the given signers sealed in turn up to block n.
FakeChain inTurnChain(const std::vector<std::string>& names, uint64_t n, uint64_t period = 0, uint64_t epoch = 30000) {
  // Genesis is block 0, so the first sealed block goes to order[1]. With three signers and n = 2
  // the sealers are order[1] and order[2], which leaves block 3 in turn for order[0].
  auto order = byAddress(names);
  FakeChain chain(genesisHeader(names), period, epoch);
  for (uint64_t i = 1; i <= n; ++i) {
    // A period of 0 still steps the time by one second, so block times keep rising along the
    // chain.
    chain.addCanonical(makeHeader(chain.head(), {.signer = order[i % order.size()], .timeStep = period ? period : 1}, order));
  }
  return chain;
}

// Each row spoils a valid block 3 in one or more ways and names the error expected first. Rows
// with two faults pin the order of the checks, so moving a check in the engine can fail them even
// when the same headers are still refused.
TEST(HeaderChecks, Table) {
  auto order = byAddress(kThree);  // block 3 is in turn for order[0]; order[2] sealed block 2
  struct Row {
    std::string name;
    uint64_t epoch;
    std::function<void(Header&)> mutate;  // the header is sealed again afterwards by its signer
    std::string signer;
    std::string error;
  };
  const uint64_t period = 5;
  // Resizing cuts the extra data or pads it with zeros. The lengths follow from 32 bytes of
  // vanity, 20 per address and 65 of seal: 117 leaves room for exactly one address, while 107
  // leaves 10 bytes, which is no whole address.
  auto setExtraLen = [](size_t n) { return [n](Header& h) { h.extra.resize(n, 0); }; };
  std::vector<Row> rows = {
      {"valid", 30000, [](Header&) {}, order[0], ""},
      {"non-checkpoint with a signer list", 30000, setExtraLen(117), order[0], errExtraSigners},
      {"vote nonce neither value", 30000, [](Header& h) { h.nonce[7] = 1; }, order[0], errInvalidVote},
      {"no vanity", 30000, setExtraLen(20), order[0], errMissingVanity},
      {"no seal", 30000, setExtraLen(60), order[0], errMissingSignature},
      {"mix digest", 30000, [](Header& h) { h.mixDigest[0] = 1; }, order[0], errInvalidMixDigest},
      {"uncle hash", 30000, [](Header& h) { h.uncleHash = eth::Hash(); }, order[0], errInvalidUncleHash},
      {"difficulty 3", 30000, [](Header& h) { h.difficulty = eth::uint256(3); }, order[0], errInvalidDifficulty},
      {"in turn with difficulty 1", 30000, [](Header& h) { h.difficulty = eth::uint256(1); }, order[0], errWrongDifficulty},
      {"out of turn with difficulty 2", 30000, [](Header& h) { h.difficulty = eth::uint256(2); }, order[1], errWrongDifficulty},
      {"out of turn with difficulty 1", 30000, [](Header& h) { h.difficulty = eth::uint256(1); }, order[1], ""},
      {"not a signer", 30000, [](Header&) {}, "Z", errUnauthorizedSigner},
      {"signed the previous block", 30000, [](Header&) {}, order[2], errRecentlySigned},
      {"time one second short of the period", 30000, [](Header& h) { h.time -= 1; }, order[0], errInvalidTimestamp},
      {"time one second in the future", 30000, [](Header& h) { h.time = 10'000'001; }, order[0], eth::consensus::kErrFutureBlock},
      {"time equal to now", 30000, [](Header& h) { h.time = 10'000'000; }, order[0], ""},
      // Ahead of the clock, a header is refused for anything else first: the clock is looked at last.
      {"in the future and not a signer", 30000, [](Header& h) { h.time = 10'000'020; }, "Z", errUnauthorizedSigner},
      {"in the future with a signer list", 30000,
       [](Header& h) {
         // Two faults at once: the time is 20 seconds past the frozen clock and the extra data has
         // room for an address on a block that is no checkpoint. The second must be the one
         // reported.
         h.time = 10'000'020;
         h.extra.resize(117, 0);
       },
       order[0], errExtraSigners},
      {"in the future and signed the previous block", 30000, [](Header& h) { h.time = 10'000'020; }, order[2],
       errRecentlySigned},
      {"unknown parent", 30000, [](Header& h) { h.parentHash[0] ^= 1; }, order[0], eth::consensus::kErrUnknownAncestor},
      {"checkpoint", 3, [](Header& h) { h.extra = checkpointExtra(kThree); }, order[0], ""},
      {"checkpoint voting to add", 3,
       [](Header& h) {
         // With epoch 3, block 3 is a checkpoint and must list the signers. The list is right
         // here, so the add-vote nonce is what gets the header refused.
         h.extra = checkpointExtra(kThree);
         h.nonce = nonceAuthVote;
       },
       order[0], errInvalidCheckpointVote},
      {"checkpoint with beneficiary and vote", 3,
       [](Header& h) {
         // Both the beneficiary and the nonce break the checkpoint rules; the expected error shows
         // that the beneficiary is checked before the nonce.
         h.extra = checkpointExtra(kThree);
         h.nonce = nonceAuthVote;
         h.coinbase = addrOf("X");
       },
       order[0], errInvalidCheckpointBeneficiary},
      {"checkpoint with a partial signer", 3, setExtraLen(107), order[0], errInvalidCheckpointSigners},
      {"checkpoint with other signers", 3, [](Header& h) { h.extra = checkpointExtra({"A", "B", "X"}); }, order[0],
       errMismatchingCheckpointSigners},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The chain stops at block 2, so the header under test is number 3. Chain, database and engine
    // are new for each row, so no cached snapshot or signer carries over.
    FakeChain chain = inTurnChain(kThree, 2, period, r.epoch);
    eth::db::MemoryDB db;
    LogCapture logs;
    Clique engine({period, r.epoch, false}, db, Options{.now = [] { return at(10'000'000); }, .log = logs.log()});
    Header h = makeHeader(chain.head(), {.signer = r.signer, .timeStep = period}, order);
    r.mutate(h);
    // The mutation changes the data the seal signs, so the header is signed again; otherwise the
    // signature would recover to some other address and hide the fault under test. Extra data
    // shorter than a seal has no room for one: the 20 and 60 byte rows stay unsealed and must fail
    // on length alone.
    if (h.extra.size() >= extraSeal) sealWith(h, keyFor(r.signer));
    auto got = engine.verifyHeader(chain, h, true);
    if (r.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, r.error);
    }
  }
}

// With four signers an account may seal one block in any 4 / 2 + 1 = 3 in a row. Having sealed
// block 10, it is refused at 11 and 12 and accepted again at 13.
TEST(HeaderChecks, RecentSignerWaitsForHalfTheSignersPlusOne) {
  std::vector<std::string> four = {"A", "B", "C", "D"};
  auto order = byAddress(four);
  FakeChain chain = inTurnChain(four, 12);
  // 10 % 4 is 2, so this is order[2]. Block 13 is in turn for order[1], which means the accepted
  // header is also an out-of-turn one.
  const std::string x = order[10 % 4];  // sealed block 10
  struct Row {
    uint64_t number;
    std::string error;
  } rows[] = {{11, errRecentlySigned}, {12, errRecentlySigned}, {13, ""}};
  eth::db::MemoryDB db;
  LogCapture logs;
  Clique engine({0, 30000, false}, db, Options{.log = logs.log()});
  for (const auto& r : rows) {
    // The parent is the in-turn block just below the tested number, so the chain has to reach 12
    // for block 13 to be built.
    Header h = makeHeader(chain.at(r.number - 1), {.signer = x}, order);
    auto got = engine.verifyHeader(chain, h, true);
    if (r.error.empty()) {
      EXPECT_TRUE(got.has_value()) << r.number << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << r.number;
      EXPECT_EQ(got.error().message, r.error) << r.number;
    }
  }
}

// The chain holds just genesis and block 1. Headers 3 to 5 have parents that exist nowhere but in
// the batch, so they can be judged only if the earlier headers are used both as parents and for
// the voting state.
TEST(HeaderChecks, BatchUsesEarlierHeadersAsParents) {
  auto order = byAddress(kThree);
  FakeChain chain = inTurnChain(kThree, 1);
  std::vector<Header> batch;
  Header parent = chain.head();
  for (uint64_t n = 2; n <= 4; ++n) {
    batch.push_back(makeHeader(parent, {.signer = order[n % 3]}, order));
    parent = batch.back();
  }
  // This is block 5. Order[1] sealed block 4, as 4 % 3 is 1, and with three signers it must let
  // one block pass, so the last header alone fails.
  batch.push_back(makeHeader(parent, {.signer = order[1]}, order));  // sealed block 4 as well
  eth::db::MemoryDB db;
  LogCapture logs;
  Clique engine({0, 30000, false}, db, Options{.log = logs.log()});
  auto handle = engine.verifyHeaders(chain, batch, std::vector<bool>(batch.size(), true));
  std::vector<std::string> got;
  for (size_t i = 0; i < batch.size(); ++i) {
    // The time limit turns a missing verdict into a test failure instead of a hang. Verdicts are
    // expected in the order of the headers.
    auto r = handle.results->recvFor(10s);
    ASSERT_TRUE(r.has_value());
    got.push_back(*r ? "" : r->error().message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"", "", "", errRecentlySigned}));
  engine.close();
}

// Checks what prepare writes into a header for block 3: vote, difficulty, extra data, mix digest
// and time.
TEST(Prepare, VotesAndConsensusFields) {
  auto order = byAddress(kThree);
  struct Row {
    std::string name;
    uint64_t epoch;
    std::map<std::string, bool> proposals;
    std::string sealer;
    eth::Address coinbase;
    std::array<uint8_t, 8> nonce;
    uint64_t difficulty;
    bool checkpoint;
  };
  // At most one proposal in a row would really change the signer set, so the expected vote does
  // not depend on which eligible proposal is picked. Order[0] is in turn for block 3 and gets
  // difficulty 2; order[1] is out of turn and gets 1.
  std::vector<Row> rows = {
      {"no proposals", 30000, {}, order[0], {}, nonceDropVote, 2, false},
      {"adding a present signer casts nothing", 30000, {{order[1], true}}, order[0], {}, nonceDropVote, 2, false},
      {"adding a newcomer", 30000, {{order[1], true}, {"X", true}}, order[0], addrOf("X"), nonceAuthVote, 2, false},
      {"dropping a signer", 30000, {{order[2], false}, {"Y", false}}, order[1], addrOf(order[2]), nonceDropVote, 1,
       false},
      {"no votes on a checkpoint", 3, {{"X", true}}, order[0], {}, nonceDropVote, 2, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeChain chain = inTurnChain(kThree, 2, 5, r.epoch);
    eth::db::MemoryDB db;
    LogCapture logs;
    // The clock stands 100 s after block 2, so the time is raised to it.
    uint64_t nowSecs = chain.head().time + 100;
    Clique engine({5, r.epoch, false}, db, Options{.now = [=] { return at(nowSecs); }, .log = logs.log()});
    // Must come before prepare, because the difficulty depends on whether the authorised account
    // is in turn.
    engine.Authorize(addrOf(r.sealer), signerFor(r.sealer));
    for (const auto& [name, auth] : r.proposals) engine.Propose(addrOf(name), auth);
    Header h;
    h.parentHash = chain.head().hash();
    h.number = 3;
    // These fields start with junk to show that prepare replaces them. The 40 bytes of extra data
    // are longer than the vanity, so the surplus has to be cut off.
    h.extra = Bytes(40, 0xab);
    h.coinbase = addrOf("Q");
    h.mixDigest[1] = 1;
    ASSERT_TRUE(engine.prepare(chain, h).has_value());
    EXPECT_EQ(h.coinbase, r.coinbase);
    EXPECT_EQ(h.nonce, r.nonce);
    EXPECT_EQ(h.difficulty, eth::uint256(r.difficulty));
    EXPECT_TRUE(h.mixDigest.isZero());
    EXPECT_EQ(h.time, nowSecs);
    // Expected layout: the vanity kept from the caller, the signer addresses on a checkpoint, then
    // zeros where the seal will go. For three signers a checkpoint comes to 32 + 60 + 65 = 157
    // bytes.
    Bytes want(extraVanity, 0xab);
    if (r.checkpoint) {
      // The addresses must be in ascending order, not in the order the names are listed in.
      for (const auto& n : byAddress(kThree)) {
        auto a = addrOf(n);
        want.insert(want.end(), a.begin(), a.end());
      }
    }
    want.resize(want.size() + extraSeal, 0);
    EXPECT_EQ(h.extra, want);
    EXPECT_EQ(engine.calcDifficulty(chain, h.time, chain.head()), eth::uint256(r.difficulty));
  }
  // Without a clock ahead of it the time is the parent's plus the period.
  FakeChain chain = inTurnChain(kThree, 2, 5);
  eth::db::MemoryDB db;
  LogCapture logs;
  // No account is authorised and the header's extra data starts empty; prepare still has to
  // succeed. The clock at 0 lies behind the chain, so it cannot raise the time.
  Clique engine({5, 30000, false}, db, Options{.now = [] { return at(0); }, .log = logs.log()});
  Header h;
  h.parentHash = chain.head().hash();
  h.number = 3;
  ASSERT_TRUE(engine.prepare(chain, h).has_value());
  EXPECT_EQ(h.time, chain.head().time + 5);
}

// The random share is below (signers / 2) × 500 ms with whole-number division, on top of a fixed
// 500 ms. Three signers give 3 / 2 = 1, so the total stays under 1000 ms; eight give 4 and stay
// under 2500 ms. A lone signer has no random share, hence a bound just one nanosecond above 500
// ms.
TEST(Seal, OutOfTurnWiggleBounds) {
  struct Row {
    size_t signers;
    std::chrono::nanoseconds below;  // the extra wait stays under this
  } rows[] = {{1, 500ms + 1ns}, {2, 1000ms}, {3, 1000ms}, {4, 1500ms}, {5, 1500ms}, {8, 2500ms}};
  for (const auto& r : rows) {
    auto low = outOfTurnWiggle(r.signers, [](uint64_t) { return uint64_t(0); });
    // The largest value a draw in [0, n) can give, so the upper bound is tested at its very edge.
    auto high = outOfTurnWiggle(r.signers, [](uint64_t n) { return n - 1; });
    EXPECT_EQ(low.extra, 500ms) << r.signers;
    EXPECT_GE(high.extra, 500ms) << r.signers;
    EXPECT_LT(high.extra, r.below) << r.signers;
    EXPECT_EQ(high.extra - high.rand, 500ms) << r.signers;
  }
}

// The order of the members matters: engine comes after db and logs, which it refers to, and is
// therefore destroyed before them.
struct SealFixture {
  std::vector<std::string> order = byAddress(kThree);
  FakeChain chain;
  eth::db::MemoryDB db;
  LogCapture logs;
  std::shared_ptr<Clique> engine;
  std::shared_ptr<eth::consensus::SealResults> results = std::make_shared<eth::consensus::SealResults>(1);

  explicit SealFixture(uint64_t period, std::function<uint64_t(uint64_t)> rand = {})
      : chain(inTurnChain(kThree, 2, period)) {
    // The clock stands exactly at the time prepare gives block 3, so no wait for the slot remains
    // and a logged delay is the out-of-turn wait alone.
    uint64_t headerTime = chain.head().time + period;
    engine = Clique::New({period, 30000, false}, db,
                         Options{.now = [=] { return at(headerTime); }, .randN = std::move(rand), .log = logs.log()});
  }
  // Block 3 prepared for sealer, with one transaction when withTx.
  eth::Block block(const std::string& sealer, bool withTx = true) {
    // Authorising comes first because prepare takes the difficulty from this account. An account
    // outside the signer set passes prepare as well; it is seal that refuses it.
    engine->Authorize(addrOf(sealer), signerFor(sealer));
    eth::Block b;
    b.header.parentHash = chain.head().hash();
    b.header.number = 3;
    EXPECT_TRUE(engine->prepare(chain, b.header).has_value());
    if (withTx) b.transactions.emplace_back();
    return b;
  }
};

TEST(Seal, InTurnBlockIsSealedAtItsTime) {
  SealFixture f(5);
  auto b = f.block(f.order[0]);
  // Success here means that sealing was started; the sealed block arrives later through results.
  // The empty stop token can never ask for a stop.
  ASSERT_TRUE(f.engine->seal(f.chain, b, f.results, {}).has_value());
  auto sealed = f.results->recvFor(10s);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(f.engine->author(sealed->header), addrOf(f.order[0]));
  EXPECT_TRUE(f.engine->verifyHeader(f.chain, sealed->header, true).has_value());
  EXPECT_FALSE(f.logs.has("Out-of-turn signing requested"));
}

// For three signers the draw is below 500,000,000 ns. The highest draw, 499,999,999 ns, plus the
// fixed 500 ms gives 999.999999 ms.
TEST(Seal, OutOfTurnBlockWaitsTheWiggle) {
  struct Row {
    std::function<uint64_t(uint64_t)> rand;
    std::string delay;
  } rows[] = {
      {[](uint64_t) { return uint64_t(0); }, "500ms"},
      {[](uint64_t n) { return n - 1; }, "999.999999ms"},  // 3 signers: below 1 s
  };
  for (const auto& r : rows) {
    SealFixture f(5, r.rand);
    // Order[1] is out of turn at block 3 but free to seal, since its last block was number 1.
    auto b = f.block(f.order[1]);
    std::stop_source stop;
    ASSERT_TRUE(f.engine->seal(f.chain, b, f.results, stop.get_token()).has_value());
    EXPECT_EQ(f.logs.field("Out-of-turn signing requested", "delay"), r.delay);
    EXPECT_EQ(f.logs.field("Waiting for slot to sign and propagate", "delay"), r.delay);
    EXPECT_FALSE(f.results->tryRecv().has_value()) << "released before its delay";
    // Ends the pending wait, so the row finishes without sitting out the delay.
    stop.request_stop();
  }
  // Delivered once the delay has passed.
  SealFixture f(5, [](uint64_t) { return uint64_t(0); });
  ASSERT_TRUE(f.engine->seal(f.chain, f.block(f.order[1]), f.results, {}).has_value());
  auto sealed = f.results->recvFor(10s);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(f.engine->verifyHeader(f.chain, sealed->header, true).has_value());
}

TEST(Seal, CasesThatSealNothing) {
  struct Row {
    std::string name;
    uint64_t period;
    std::string sealer;  // index into the turn order or a stranger
    bool withTx;
    std::string error;
    std::string message;
  };
  auto order = byAddress(kThree);
  // The first two cases are no errors for the caller: seal returns success, logs why and delivers
  // nothing. Order[2] sealed block 2 and has to let one block pass. An account outside the signer
  // set gets a real error.
  std::vector<Row> rows = {
      {"zero period without transactions", 0, order[0], false, "", "Sealing paused, waiting for transactions"},
      {"signed the previous block", 5, order[2], true, "", "Signed recently, must wait for others"},
      {"not a signer", 5, "Z", true, errUnauthorizedSigner, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SealFixture f(r.period);
    auto b = f.block(r.sealer, r.withTx);
    auto got = f.engine->seal(f.chain, b, f.results, {});
    if (r.error.empty()) {
      EXPECT_TRUE(got.has_value());
      EXPECT_TRUE(f.logs.has(r.message));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, r.error);
    }
    // Closing before the check makes the empty result final; otherwise a late sealing task could
    // still deliver after the test had looked.
    f.engine->close();  // joins anything started
    EXPECT_FALSE(f.results->tryRecv().has_value());
  }
  SealFixture f(5);
  eth::Block genesis;
  // Genesis cannot be sealed, and seal refuses it here although no account has been authorised.
  genesis.header = f.chain.at(0);
  auto got = f.engine->seal(f.chain, genesis, f.results, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, errUnknownBlock);
}

// Snapshots are stored at genesis and at every 1024th block. An engine with empty caches must be
// able to rebuild a later state from the nearest stored one plus the headers after it.
TEST(Snapshots, ReloadFromDatabaseAfterCachesAreCleared) {
  auto order = byAddress(kThree);
  FakeChain chain = inTurnChain(kThree, 2100);
  // The process id keeps test runs going on at the same time out of each other's directory;
  // leftovers under the same name are removed first.
  auto dir = std::filesystem::temp_directory_path() / ("clique-reload-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    // The database lives in an inner scope so that it is closed before its directory is deleted at
    // the end.
    auto db = eth::db::LevelDB::open(dir.string());
    ASSERT_TRUE(db.has_value());
    LogCapture logs;
    Clique engine({0, 30000, false}, **db, Options{.log = logs.log()});
    // Block by block, as the chain is verified.
    Result<std::shared_ptr<const Snapshot>> first;
    for (uint64_t n = 1; n <= 2100; ++n) {
      first = engine.snapshot(chain, n, chain.at(n).hash());
      ASSERT_TRUE(first.has_value()) << n << ": " << first.error().message;
    }
    for (uint64_t n : {0, 1024, 2048}) {
      EXPECT_EQ((*db)->has(snapshotKey(chain.at(n).hash())), Result<bool>(true)) << n;
    }
    // The block just before a checkpoint shows that saving is selective and that snapshots between
    // checkpoints stay in memory.
    EXPECT_EQ((*db)->has(snapshotKey(chain.at(2047).hash())), Result<bool>(false));

    // Without the caches and without the headers below the last checkpoint the walk ends at the stored one.
    engine.clearCaches();
    // Block 2048 can come only from the database now. From there the 52 headers 2049 to 2100 are
    // applied again; a walk that went past 2048 would run into hidden headers and fail.
    chain.hideBelow(2048);
    auto again = engine.snapshot(chain, 2100, chain.head().hash());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE((*again)->sameState(**first));
    EXPECT_EQ(logs.field("Loaded voting snapshot from disk", "number"), "2048");

    // A second engine on the same database stands for a restart: it begins with empty caches and
    // must reach the same state.
    Clique fresh({0, 30000, false}, **db, Options{.log = logs.log()});
    auto third = fresh.snapshot(chain, 2100, chain.head().hash());
    ASSERT_TRUE(third.has_value()) << third.error().message;
    EXPECT_TRUE((*third)->sameState(**first));
  }
  std::filesystem::remove_all(dir);
}

// Calls one method through a JSON-RPC server and returns the result or error text.
std::string call(eth::rpc::Server& srv, const std::string& method, const std::string& params = "[]") {
  // The parameters are pasted into the request as they are, so they must be valid JSON text,
  // normally an array.
  eth::rpc::CallContext ctx;
  auto out = srv.handle(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}", ctx);
  auto j = nlohmann::json::parse(out);
  if (j.contains("error")) return "error: " + j["error"]["message"].get<std::string>();
  // The dump has no spaces and sorts object keys, and a call without a result gives "null";
  // expected texts have to be written that way.
  return j["result"].dump();
}

TEST(Api, CliqueNamespace) {
  auto order = byAddress(kThree);
  FakeChain chain = inTurnChain(kThree, 3);
  eth::db::MemoryDB db;
  LogCapture logs;
  Clique engine({0, 30000, false}, db, Options{.log = logs.log()});
  auto apis = engine.apis(chain);
  ASSERT_EQ(apis.size(), 1u);
  EXPECT_EQ(apis[0].ns(), "clique");
  EXPECT_EQ(apis[0].version(), "1.0");
  EXPECT_FALSE(apis[0].isPublic());
  eth::rpc::Server srv;
  srv.registerAPI(apis[0]);

  std::string signers = "[";
  // The opening bracket already makes the length 1, so a comma is put before each address but the
  // first.
  for (const auto& n : order) signers += (signers.size() > 1 ? "," : "") + std::string("\"") + addrOf(n).lowerHex() + "\"";
  signers += "]";
  // The rows share one engine and run from top to bottom. The proposal rows build on each other:
  // the list starts empty, X and Y are proposed, Y is discarded, and X alone remains.
  struct Row {
    std::string method, params, want;
  } rows[] = {
      {"clique_getSigners", "[]", signers},
      {"clique_getSigners", R"(["0x1"])", signers},
      {"clique_getSnapshot", R"(["pending"])", std::string("error: ") + errUnknownBlock},
      {"clique_getSnapshot", R"(["0x99"])", std::string("error: ") + errUnknownBlock},
      {"clique_getSignersAtHash", "[\"" + eth::Hash().hex() + "\"]", std::string("error: ") + errUnknownBlock},
      {"clique_proposals", "[]", "{}"},
      {"clique_propose", "[\"" + addrOf("X").lowerHex() + "\", true]", "null"},
      {"clique_propose", "[\"" + addrOf("Y").lowerHex() + "\", false]", "null"},
      {"clique_discard", "[\"" + addrOf("Y").lowerHex() + "\"]", "null"},
      {"clique_proposals", "[]", "{\"" + addrOf("X").lowerHex() + "\":true}"},
      // The block parameter the chain's methods take: a bare hash and the object forms too.
      {"clique_getSigners", "[\"" + chain.at(1).hash().hex() + "\"]", signers},
      {"clique_getSigners", R"([{"blockHash":")" + chain.at(1).hash().hex() + R"(","requireCanonical":true}])", signers},
      {"clique_getSigners", R"([{"blockNumber":"0x1"}])", signers},
      {"clique_getSnapshot", "[\"" + eth::Hash().hex() + "\"]", "error: header for hash not found"},
      {"clique_getSnapshot", R"(["safe"])",
       "error: invalid argument 0: block tag \"safe\" is not supported: use \"latest\" or a block number or hash"},
      {"clique_getSnapshot", R"(["1"])", "error: invalid argument 0: hex string without 0x prefix"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(srv, r.method, r.params), r.want) << r.method << r.params;
  auto byHash = nlohmann::json::parse(call(srv, "clique_getSnapshot", "[\"" + chain.at(2).hash().hex() + "\"]"));
  EXPECT_EQ(byHash["number"], 2);
  EXPECT_EQ(byHash["hash"], chain.at(2).hash().hex());

  auto earliest = nlohmann::json::parse(call(srv, "clique_getSnapshot", R"(["earliest"])"));
  EXPECT_EQ(earliest["number"], 0);
  EXPECT_EQ(earliest["hash"], chain.at(0).hash().hex());
  // With no votes under way the field is null rather than an empty list, and callers can see the
  // difference.
  EXPECT_TRUE(earliest["votes"].is_null());
  auto latest = nlohmann::json::parse(call(srv, "clique_getSnapshotAtHash", "[\"" + chain.head().hash().hex() + "\"]"));
  EXPECT_EQ(latest["number"], 3);
  // Three signers give a window of 3 / 2 + 1 = 2 blocks, so at block 3 the sealers of blocks 2 and
  // 3 are remembered and that of block 1 has been dropped.
  EXPECT_EQ(latest["recents"].size(), 2u);
}

TEST(Api, StatusWindows) {
  auto order = byAddress(kThree);
  // Blocks up to 50 in turn, after that each by the next signer in order (out of turn).
  FakeChain chain(genesisHeader(kThree));
  for (uint64_t n = 1; n <= 100; ++n) {
    // Past block 50 the index moves on by one: block 51 goes to order[52 % 3], which is order[1],
    // instead of order[0]. That account last sealed block 49, so the shift breaks no waiting rule.
    chain.addCanonical(makeHeader(chain.head(), {.signer = order[(n + (n > 50 ? 1 : 0)) % 3]}, order));
  }
  struct Row {
    // The window covers up to 64 blocks below the head and leaves out both the head and genesis.
    // For head 100 it is 36 to 99, of which 36 to 50 are in turn, giving 15 of 64. For head 64
    // just 63 blocks exist, 50 of them in turn.
    uint64_t head;
    uint64_t numBlocks;
    double inturnPercent;
    std::map<std::string, int> activity;
  } rows[] = {
      {100, 64, 100.0 * 15 / 64, {{order[0], 21}, {order[1], 22}, {order[2], 21}}},  // window 36..99
      {64, 63, 100.0 * 50 / 63, {{order[0], 20}, {order[1], 22}, {order[2], 21}}},  // window 1..63
      {10, 9, 100, {{order[0], 3}, {order[1], 3}, {order[2], 3}}},                   // window 1..9
      {1, 0, 0, {{order[0], 0}, {order[1], 0}, {order[2], 0}}},
      {0, 0, 0, {{order[0], 0}, {order[1], 0}, {order[2], 0}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.head);
    FakeChain at = chain;
    // Adding a header that is already in the chain makes it the head of this copy, so the engine
    // sees a lower head while the full chain is kept for the next row. The local name hides the
    // clock helper inside the loop.
    at.addCanonical(chain.at(r.head));
    eth::db::MemoryDB db;
    LogCapture logs;
    Clique engine({0, 30000, false}, db, Options{.log = logs.log()});
    auto st = engine.GetStatus(at);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(st->NumBlocks, r.numBlocks);
    EXPECT_DOUBLE_EQ(st->InturnPercent, r.inturnPercent);
    std::map<eth::Address, int> want;
    // Signers that sealed nothing in the window are expected with a count of 0, not left out.
    for (const auto& [n, c] : r.activity) want[addrOf(n)] = c;
    EXPECT_EQ(st->SigningStatus, want);
  }
  // The JSON form at head 1 carries a plain zero.
  FakeChain one = chain;
  one.addCanonical(chain.at(1));
  eth::db::MemoryDB db;
  LogCapture logs;
  Clique engine({0, 30000, false}, db, Options{.log = logs.log()});
  eth::rpc::Server srv;
  srv.registerAPI(engine.apis(one)[0]);
  auto st = nlohmann::json::parse(call(srv, "clique_status"));
  // With an empty window a plain division would be 0 / 0, and the JSON library writes NaN as null,
  // which would not equal 0.
  EXPECT_EQ(st["inturnPercent"], 0);
  EXPECT_EQ(st["numBlocks"], 0);
}

}  // namespace
}  // namespace vyn::consensus::clique
