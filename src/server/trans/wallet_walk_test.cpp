/*
 * Tests the wallet walk on a simulated chain with real wallet, group and library contracts. The
 * suite builds one graph of memberships, which the first two tests read by space and user ID: what
 * is collected across a cycle, and which message each bad input gives. The last test walks from a
 * contract of its own that claims enormous lists. Counts of open clients check that the walks
 * close what they open.
 */
#include "src/server/trans/wallet_walk.hpp"

#include <gtest/gtest.h>

#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/server/trans/trans_man.hpp"
#include "tests/chainsim/raw_code.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::trans {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;
using tests::chainsim::SimChain;

// Account 0 owns the space, its libraries and groups; account 1 is a user with a wallet, account 2 one
// without. The wallet lists group G1 and libraries L1, L2, L3; G1 and G2 list each other (a cycle), G2 lists
// library L4, and G1 lists the KMS manager as a group, which is no access index.
class WalletWalkTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as the deployments are shared. The tests must leave the wallet and
  // groups unchanged, or the expected sets of the others would no longer hold.
  static void SetUpTestSuite() {
    chain_ = new SimChain(3);
    auto owner = chain_->Manager(0);
    auto user = chain_->Manager(1);
    space_ = new tests::chainsim::ContentSpace(*tests::chainsim::DeployContentSpace(*owner, 0));
    auto client = *owner->MakeClient();
    ClientCloser closer(client);
    auto sp = *cb::NewBaseContentSpace(space_->space, client);
    ASSERT_TRUE(user->ExecWaitTrans([&](const auto& o) { return sp.CreateAccessWallet(o); }, true));
    wallet_ = *sp.UserWallets(nullptr, user->GetAddress());
    for (int i = 0; i < 2; ++i) groups_.push_back(*owner->CreateGroup(space_->space));
    // The space's own library is the first; three more are created below, which makes four.
    libs_.push_back(space_->library);
    for (int i = 0; i < 3; ++i) {
      auto r = owner->ExecWaitTrans([&](const auto& o) { return sp.CreateLibrary(o, Address()); }, true);
      // The new library's address is taken from the event in the transaction's logs.
      libs_.push_back(FindAndUnpackCreateLibrary(r->logs)->LibraryAddress);
    }
    // Wallets and groups alike are bound as access indexes, so one pair of grant helpers serves
    // both.
    auto index = [&](const Address& a) { return *cb::NewAccessIndexor(a, client); };
    auto grantGroup = [&](const Address& at, const Address& g) {
      ASSERT_TRUE(owner->ExecWaitTrans([&](const auto& o) { return index(at).SetAccessGroupRights(o, g, 1, 2); }, true));
    };
    auto grantLib = [&](const Address& at, const Address& l) {
      ASSERT_TRUE(owner->ExecWaitTrans([&](const auto& o) { return index(at).SetLibraryRights(o, l, 1, 2); }, true));
    };
    grantGroup(wallet_, groups_[0]);
    grantGroup(groups_[0], groups_[1]);
    // Closes the cycle: the second group leads back to the first.
    grantGroup(groups_[1], groups_[0]);
    // The KMS manager gets into the result as a listed group, but reading its own groups fails,
    // which exercises the skipping of such an index.
    grantGroup(groups_[0], space_->kmsManager);
    for (int i = 0; i < 3; ++i) grantLib(wallet_, libs_[size_t(i)]);
    // The fourth library can be reached only through wallet, first group and second group, so
    // finding it proves that the walk goes more than one level deep.
    grantLib(groups_[1], libs_[3]);
  }
  static void TearDownTestSuite() {
    // These are raw static pointers, so the suite has to free them itself.
    delete space_;
    delete chain_;
  }
  std::string spaceId() { return id::NewID(id::QSpace, space_->space.view()).String(); }
  std::string userId(int i) { return id::NewID(id::User, chain_->keys[size_t(i)].address().view()).String(); }

  static inline SimChain* chain_ = nullptr;
  static inline tests::chainsim::ContentSpace* space_ = nullptr;
  static inline Address wallet_;
  static inline std::vector<Address> groups_, libs_;
};

TEST_F(WalletWalkTest, CollectsOverAllReachableGroups) {
  auto groups = WalkUserWallet(chain_->Maker(), spaceId(), userId(1), "accessGroups");
  ASSERT_TRUE(groups) << errors::message(groups.error());
  // The wallet is not in the answer, and the KMS manager is, although it could not be walked.
  EXPECT_EQ(*groups, (AddressSet{groups_[0], groups_[1], space_->kmsManager}));
  auto libs = WalkUserWallet(chain_->Maker(), spaceId(), userId(1), "libraries");
  ASSERT_TRUE(libs) << errors::message(libs.error());
  EXPECT_EQ(*libs, (AddressSet(libs_.begin(), libs_.end())));
  // Lists that are all empty give an empty set, not an error.
  auto none = WalkUserWallet(chain_->Maker(), spaceId(), userId(1), "contentTypes");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Only the wallet: its own libraries.
  auto client = *chain_->Maker()();
  ClientCloser closer(client);
  auto direct = getIndexCollection(client, wallet_, "libraries");
  ASSERT_TRUE(direct);
  // Compared as a vector because a single list keeps its position order, here the order of the
  // grants.
  EXPECT_EQ(*direct, (std::vector<Address>{libs_[0], libs_[1], libs_[2]}));
  // The one open client is this test's own; the three walks above have closed theirs.
  EXPECT_EQ(chain_->OpenClients(), 1);
}

TEST_F(WalletWalkTest, Failures) {
  struct Case {
    std::string space, user, type, message;
  };
  // A well-formed ID of only three bytes: it parses, but cannot be turned into an address.
  const std::string noAddress = id::NewID(id::User, eth::Bytes(3, 1)).String();
  // The cases fail at different stages: IDs before a client exists, the missing wallet after the
  // lookup, and the unknown type only after the groups have been walked.
  const Case cases[] = {
      {spaceId(), userId(2), "libraries", "user wallet not found for ID: " + userId(2)},
      {spaceId(), "bad", "libraries", "invalid user ID format: bad"},
      {"bad", userId(1), "libraries", "invalid space ID format: bad"},
      {spaceId(), noAddress, "libraries", "invalid address ID: " + noAddress},
      {spaceId(), userId(1), "things", "invalid collection type: things"},
  };
  for (const auto& c : cases) {
    auto r = WalkUserWallet(chain_->Maker(), c.space, c.user, c.type);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(errors::message(r.error()), c.message);
  }
  // Covers the cases that fail with a client already open: the error paths must close it as well.
  EXPECT_EQ(chain_->OpenClients(), 0);
}

TEST_F(WalletWalkTest, AnIndexReportingAHugeListIsRefusedNotWalked) {
  // Answers every call with 0xffffffffff: each list is 2^40 - 1 entries long.
  auto owner = chain_->Manager(0);
  auto huge = tests::chainsim::DeployRuntime(*owner, "64ffffffffff60005260206000f3");
  ASSERT_TRUE(huge) << errors::message(huge.error());
  auto client = *chain_->Maker()();
  ClientCloser closer(client);
  // Both types fail at the same place, the group list of the start address, because the groups are
  // walked before any other list is read.
  for (const char* type : {"accessGroups", "libraries"}) {
    auto r = WalkUserWalletAddr(client, *huge, type);
    ASSERT_FALSE(r) << type;
    // The number fits into 64 bits, so it is the bound on entries that refuses it, not the check
    // for an invalid length.
    EXPECT_EQ(errors::message(r.error()), "access index reports 1099511627775 entries: more than the 10000 that are read");
  }
}

}  // namespace
}  // namespace vyn::server::trans
