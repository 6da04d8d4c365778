/*
 * Runs DeleteLibraryFull on a small simulated space and checks its report, the number of
 * transactions it sent and what is left on the chain. SetUp builds a new chain with a library, two
 * objects and two access indexes for each test, so the tests share no state. The number sent is
 * taken from the sender's nonce before and after the run. Hooks on the chain stand in for a node
 * that refuses a transaction or returns a receipt without events.
 */
#include <gtest/gtest.h>

#include <set>

#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/server/trans/trans_man.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::trans {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;
using tests::chainsim::SimChain;

// A library of account 0 with two content objects: c0 with 2 further versions, c1 with none; the library
// has one version beside its current hash and a reviewer group G. G records rights on c0, and the wallet of
// account 1 rights on the library: two access indexes to clean up.
class DeleteLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tm = chain.Manager(0);
    space = *tests::chainsim::DeployContentSpace(*tm, 2);
    client = *tm->MakeClient();
    commits(space.contents[0], "c0", 3);
    commits(space.contents[1], "c1", 1);
    commits(space.library, "lib", 2);
    group = *tm->CreateGroup(space.space);
    auto lib = *cb::NewBaseLibrary(space.library, client);
    ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return lib.AddReviewerGroup(o, group); }, true));
    auto g = *cb::NewAccessIndexor(group, client);
    // The rights are recorded in the index itself, so the group becomes the principal of a rights
    // event whose entity is the first object; this is what the clean-up stage later looks for.
    ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return g.SetContentObjectRights(o, space.contents[0], 1, 2); }, true));
    auto user = chain.Manager(1);
    auto sp = *cb::NewBaseContentSpace(space.space, client);
    ASSERT_TRUE(user->ExecWaitTrans([&](const auto& o) { return sp.CreateAccessWallet(o); }, true));
    // The wallet belongs to account 1, which created it, so it is looked up by that account's
    // address. The library rights below are then set in it by account 0.
    wallet = *sp.UserWallets(nullptr, user->GetAddress());
    auto w = *cb::NewAccessIndexor(wallet, client);
    ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return w.SetLibraryRights(o, space.library, 1, 2); }, true));
  }
  void TearDown() override { client->close(); }

  // Each commit becomes the current hash and moves the one before it to the version list. Three
  // commits with tag c0 leave hq__c0_2 as current and two versions, so deleting the object's
  // versions takes three transactions.
  void commits(const Address& obj, const std::string& tag, int n) {
    auto ed = *cb::NewEditable(obj, client);
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return ed.Commit(o, "hq__" + tag + "_" + std::to_string(i)); },
                                    false));
  }
  id::ID libId() { return id::NewID(id::QLib, space.library.view()); }
  std::vector<id::ID> objIds() {
    return {id::NewID(id::Q, space.contents[0].view()), id::NewID(id::Q, space.contents[1].view())};
  }
  // Grows by one for each mined transaction of account 0, so the difference between two readings
  // is the number of transactions a run sent.
  uint64_t nonce() { return *chain.sim->nonceAt(tm->GetAddress(), std::nullopt); }
  // A contract that has been destroyed has no code left, which is how the tests tell that a
  // deletion took effect.
  bool hasCode(const Address& a) { return !chain.sim->codeAt(a, std::nullopt)->empty(); }
  std::string editableLine(const Address& a, int versions, const std::string& current) {
    return "(I)  editable object '" + a.hex() + "' has " + std::to_string(versions) + " version hashes, current hash is '" +
           current + "', pending hash is ''";
  }
  static size_t countPrefix(const std::vector<std::string>& report, std::string_view prefix) {
    size_t n = 0;
    for (auto& l : report) n += l.starts_with(prefix);
    return n;
  }

  // Three accounts: 0 runs the deletions, 1 has the wallet, 2 plays the foreign owner. The chain
  // is declared first and so is destroyed after the manager and client that use it.
  SimChain chain{3};
  TransManPtr tm;
  tests::chainsim::ContentSpace space;
  ClientPtr client;
  Address group, wallet;
};

TEST_F(DeleteLibraryTest, DryRunReportsAndSendsNothing) {
  const uint64_t before = nonce();
  auto report = tm->DeleteLibraryFull(space.space, libId(), objIds(), true);
  ASSERT_TRUE(report) << errors::message(report.error());
  const std::string me = tm->GetAddress().hex();
  // The whole report is compared, so its order matters too. There are no contributor or accessor
  // lines because the library has no such groups, and the two indexes are counted although nothing
  // was deleted.
  EXPECT_EQ(*report, (std::vector<std::string>{
                         "(I) CAN DELETE library '" + libId().String() + "', owner is '" + me + "'",
                         "(I) GOT reviewer GROUP(s): " + group.hex(),
                         "(I) WILL DELETE content object '" + space.contents[0].hex() + "'",
                         "(I) WILL DELETE content object '" + space.contents[1].hex() + "'",
                         editableLine(space.contents[0], 2, "hq__c0_2"),
                         editableLine(space.contents[1], 0, "hq__c1_0"),
                         editableLine(space.library, 1, "hq__lib_1"),
                         "(I) total of '2' ACCESS INDEXES affected",
                     }));
  EXPECT_EQ(nonce(), before);
}

TEST_F(DeleteLibraryTest, DeletesEverythingAndCleansTheIndexes) {
  const uint64_t before = nonce();
  auto report = tm->DeleteLibraryFull(space.space, libId(), objIds(), false);
  ASSERT_TRUE(report) << errors::message(report.error());
  // 3 + 1 version deletions, 2 content deletions, 2 library versions and the library, 2 clean-ups.
  EXPECT_EQ(nonce() - before, 11u);
  for (auto& a : {space.contents[0], space.contents[1], space.library}) EXPECT_FALSE(hasCode(a)) << a.hex();
  // Three of the four belong to the first object (two versions and the current hash) and one to
  // the second, which has a current hash alone.
  EXPECT_EQ(countPrefix(*report, "(I) successfully processed DELETE VERSIONS BATCH, 4 transactions, hashes: 0x"), 1u);
  EXPECT_EQ(countPrefix(*report, "(I) successfully processed DELETE CONTENT BATCH, 2 transactions"), 1u);
  // The library's one version and its current hash give the two transactions with events; its
  // removal is the third of the batch and appears in the warning checked next.
  EXPECT_EQ(countPrefix(*report, "(I) successfully processed DELETE LIBRARY BATCH, 2 transactions"), 1u);
  // The library's removal logs nothing: a warning, not a failure.
  EXPECT_EQ(countPrefix(*report, "(W) some or all transactions in DELETE LIBRARY BATCH returned no events, 1 "), 1u);
  EXPECT_EQ(countPrefix(*report, "(I) successfully processed UPDATE WALLET BATCH, 2 transactions"), 1u);
  // The warning about the library's removal is the only one, so both indexes have the clean-up
  // method and the other transactions all logged something.
  EXPECT_EQ(countPrefix(*report, "(W) "), 1u);
  EXPECT_EQ(countPrefix(*report, "(F) "), 0u);
  EXPECT_EQ(cb::NewAccessIndexor(group, chain.sim)->GetContentObjectsLength(nullptr)->toDecimal(), "0");
  EXPECT_EQ(cb::NewAccessIndexor(wallet, chain.sim)->GetLibrariesLength(nullptr)->toDecimal(), "0");
}

TEST_F(DeleteLibraryTest, OwnLibraryButAForeignObjectDoesNothing) {
  auto other = chain.Manager(2);
  auto foreign = other->ExecWaitDeploy<cb::BaseContent>(
      [&](const auto& o) { return cb::DeployBaseContent(o, client, space.space, space.library, Address()); });
  ASSERT_TRUE(foreign);
  auto ids = objIds();
  // The foreign object comes after two that account 0 could delete. The unchanged nonce shows that
  // ownership of the full list is checked before the first deletion is sent.
  ids.push_back(id::NewID(id::Q, foreign->first.view()));
  const uint64_t before = nonce();
  auto report = tm->DeleteLibraryFull(space.space, libId(), ids, false);
  ASSERT_TRUE(report) << errors::message(report.error());
  EXPECT_EQ(report->back(), "(W) CANNOT DO ANYTHING - can delete library but not all content");
  EXPECT_EQ(countPrefix(*report, "(W) CANNOT DELETE content object '" + foreign->first.hex() + "', owner is '" +
                                     other->GetAddress().hex() + "'"),
            1u);
  EXPECT_EQ(nonce(), before);
}

TEST_F(DeleteLibraryTest, ForeignLibraryKeepsItsVersionsAndLives) {
  auto lib = *cb::NewBaseLibrary(space.library, client);
  const Address other = chain.keys[2].address();
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return lib.TransferOwnership(o, other); }, false));
  // Read after the transfer of ownership, so that transaction is not counted in the difference
  // below.
  const uint64_t before = nonce();
  auto report = tm->DeleteLibraryFull(space.space, libId(), objIds(), false);
  ASSERT_TRUE(report) << errors::message(report.error());
  EXPECT_EQ(report->front(), "(W) CANNOT DELETE library '" + libId().String() + "', owner is '" + other.hex() +
                                 "' but I am '" + tm->GetAddress().hex() + "'");
  EXPECT_EQ(countPrefix(*report, editableLine(space.library, 1, "hq__lib_1")), 1u);
  // Versions and content objects, then the clean-ups; nothing of the library.
  EXPECT_EQ(nonce() - before, 8u);
  EXPECT_TRUE(hasCode(space.library));
  EXPECT_FALSE(hasCode(space.contents[0]));
}

TEST_F(DeleteLibraryTest, AVersionDeletionWithoutEventsAborts) {
  std::set<eth::Hash> silenced;
  chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    // Hashes of transactions to the second object are noted as they are sent, so that the receipt
    // hook can strip the logs from those receipts alone. On the chain the deletion still succeeds.
    if (tx.to == space.contents[1]) silenced.insert(tx.hash());
    return {};
  };
  chain.hooks->receipt = [&](const eth::Hash& h) -> eth::Result<std::optional<eth::Receipt>> {
    auto r = chain.sim->transactionReceipt(h);
    // A failed lookup is passed on as "no receipt yet" and not as an error, so the manager keeps
    // waiting.
    if (!r) return std::optional<eth::Receipt>{};
    if (silenced.contains(h)) r->logs.clear();
    return std::optional<eth::Receipt>(*r);
  };
  const uint64_t before = nonce();
  auto report = tm->DeleteLibraryFull(space.space, libId(), objIds(), false);
  ASSERT_TRUE(report) << errors::message(report.error());
  ASSERT_GE(report->size(), 2u);
  EXPECT_EQ(report->back(), "(F) some or all EDITABLE transactions failed - ABORTING");
  // The object's single deletion is the one listed here. The first object's three deletions have
  // events, yet one receipt without them is enough to stop the run before the content stage.
  EXPECT_TRUE((*report)[report->size() - 2].starts_with(
      "(W) some or all transactions in DELETE VERSIONS BATCH returned no events, 1 transactions, hashes: 0x"));
  EXPECT_EQ(nonce() - before, 4u);  // the version deletions only
  EXPECT_TRUE(hasCode(space.contents[0]));
}

TEST_F(DeleteLibraryTest, AFailedSendHasTheObjectsDeletionsSentBeforeItAwaited) {
  // c0 has three versions to delete; the second deletion is refused by the node.
  std::vector<eth::Hash> sentToC0;
  int c0Sends = 0;
  chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    if (tx.to != space.contents[0]) return {};
    // The first deletion passes, the second is refused, and the error ends the loop before a third
    // is tried. A hash is recorded only past this line, so sentToC0 must end up with exactly one
    // entry.
    if (++c0Sends == 2) return eth::fail("insufficient funds for gas * price + value");
    sentToC0.push_back(tx.hash());
    return {};
  };
  // Filled with the hashes whose receipts are asked for. The hook is installed after SetUp, so the
  // set-up's own transactions are not in it, and finding the first deletion here proves that it
  // was awaited before the error came back.
  std::set<eth::Hash> awaited;
  chain.hooks->receipt = [&](const eth::Hash& h) -> eth::Result<std::optional<eth::Receipt>> {
    awaited.insert(h);
    auto r = chain.sim->transactionReceipt(h);
    if (!r) return std::optional<eth::Receipt>{};
    return std::optional<eth::Receipt>(*r);
  };
  auto report = tm->DeleteLibraryFull(space.space, libId(), objIds(), false);
  ASSERT_FALSE(report);
  EXPECT_NE(errors::message(report.error()).find("insufficient funds"), std::string::npos) << errors::message(report.error());
  ASSERT_EQ(sentToC0.size(), 1u);
  EXPECT_TRUE(awaited.contains(sentToC0[0]));
}

}  // namespace
}  // namespace vyn::server::trans
