/*
 * Runs the single-contract edits against a simulated chain that the whole suite shares. Account 0
 * deploys the content space, account 1 does not own the library, and account 2 is a user with a
 * wallet of its own. Results are read back from the contracts, and an account's nonce, which grows
 * by one with each transaction, shows whether anything was sent. What one test writes stays on the
 * chain for the next, so nonces are compared as differences and not as fixed numbers.
 */
#include <gtest/gtest.h>

#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/ContentFactoryHelper.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/server/trans/trans_man.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::trans {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;
using tests::chainsim::SimChain;

class ObjectMetaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new SimChain(3);
    auto tm = chain_->Manager(0);
    space_ = new tests::chainsim::ContentSpace(*tests::chainsim::DeployContentSpace(*tm, 1));
  }
  // Deleted in reverse order of creation, the space before the chain it was deployed on.
  static void TearDownTestSuite() {
    delete space_;
    delete chain_;
  }
  uint64_t nonce(int i) { return *chain_->sim->nonceAt(chain_->keys[size_t(i)].address(), std::nullopt); }
  // Reads straight from the contract and not through the manager, so the check does not rest on
  // the code under test.
  std::string meta(const Address& a, const std::string& key) {
    auto v = *cb::NewMetaObject(a, chain_->sim)->GetMeta(nullptr, eth::toBytes(key));
    return std::string(v.begin(), v.end());
  }

  static inline SimChain* chain_ = nullptr;
  static inline tests::chainsim::ContentSpace* space_ = nullptr;
};

TEST_F(ObjectMetaTest, SetObjectMetaSendsOnlyChanges) {
  auto tm = chain_->Manager(0);
  const std::string lib = id::NewID(id::QLib, space_->library.view()).String();
  struct Step {
    std::string key, value;
    uint64_t txs;
  };
  // Blue over blue sends nothing, and red replaces blue. Both empty values are sent: the first
  // because an empty answer does not prove that the key was set, the second because it differs
  // from red.
  const Step steps[] = {
      {"color", "blue", 1}, {"color", "blue", 0}, {"color", "red", 1}, {"unset", "", 1}, {"color", "", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key + "=" + s.value);
    const uint64_t before = nonce(0);
    ASSERT_TRUE(tm->SetObjectMeta(space_->space, lib, s.key, s.value));
    EXPECT_EQ(nonce(0) - before, s.txs);
    EXPECT_EQ(meta(space_->library, s.key), s.value);
  }

  // A meta object of another account is refused before anything is sent.
  auto other = chain_->Manager(1);
  const uint64_t before = nonce(1);
  // The last step left color empty, so green differs from it and the call gets past the comparison
  // to the owner check.
  auto refused = other->SetObjectMeta(space_->space, lib, "color", "green");
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::message(refused.error()),
            "the current transaction key does not match the meta object owner - PutMeta will fail");
  EXPECT_EQ(nonce(1), before);
  EXPECT_FALSE(tm->SetObjectMeta(space_->space, "not an id", "k", "v"));
}

TEST_F(ObjectMetaTest, AUserIdWritesToTheUsersWallet) {
  auto user = chain_->Manager(2);
  auto client = *user->MakeClient();
  ClientCloser closer(client);
  auto sp = *cb::NewBaseContentSpace(space_->space, client);
  // The wallet has to exist first, because SetObjectMeta looks it up in the space under the user's
  // address.
  ASSERT_TRUE(user->ExecWaitTrans([&](const auto& o) { return sp.CreateAccessWallet(o); }, true));
  const Address wallet = *sp.UserWallets(nullptr, user->GetAddress());
  ASSERT_FALSE(wallet.isZero());
  const std::string userId = id::NewID(id::User, user->GetAddress().view()).String();
  ASSERT_TRUE(user->SetObjectMeta(space_->space, userId, "profile", "{}"));
  EXPECT_EQ(meta(wallet, "profile"), "{}");
}

TEST_F(ObjectMetaTest, CreateGroupAnswersTheNewGroup) {
  auto tm = chain_->Manager(0);
  auto g = tm->CreateGroup(space_->space);
  ASSERT_TRUE(g) << errors::message(g.error());
  auto group = *cb::NewBaseAccessControlGroup(*g, chain_->sim);
  EXPECT_EQ(*group.ContentSpace(nullptr), space_->space);
  EXPECT_TRUE(*group.HasManagerAccess(nullptr, tm->GetAddress()));
  // Only contributors of the space may create groups: the refused transaction is an error.
  EXPECT_FALSE(chain_->Manager(2)->CreateGroup(space_->space));
}

TEST_F(ObjectMetaTest, ClearPendingCommit) {
  auto tm = chain_->Manager(0);
  const Address content = space_->contents[0];
  const auto qid = id::NewID(id::Q, content.view());
  uint64_t before = nonce(0);
  // With nothing pending the call must succeed with an empty string and leave the nonce alone.
  auto none = tm->ClearPendingCommit(qid);
  ASSERT_TRUE(none) << errors::message(none.error());
  EXPECT_EQ(*none, "");
  EXPECT_EQ(nonce(0), before);

  // A content object whose library does not answer whether it reviews: its commits wait for a reviewer.
  auto client = *tm->MakeClient();
  ClientCloser closer(client);
  auto mute = tm->ExecWaitDeploy<cb::ContentFactoryHelper>(
      [&](const auto& o) { return cb::DeployContentFactoryHelper(o, client); });
  ASSERT_TRUE(mute);
  auto reviewed = tm->ExecWaitDeploy<cb::BaseContent>(
      [&](const auto& o) { return cb::DeployBaseContent(o, client, space_->space, mute->first, Address()); });
  ASSERT_TRUE(reviewed) << errors::message(reviewed.error());
  const Address waiting = reviewed->first;
  auto ed = *cb::NewEditable(waiting, client);
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return ed.Commit(o, "hq__pending"); }, false));
  ASSERT_EQ(*ed.PendingHash(nullptr), "hq__pending");

  // Taken again, as the deployments and the commit above have raised the nonce.
  before = nonce(0);
  auto hash = tm->ClearPendingCommit(id::NewID(id::Q, waiting.view()));
  ASSERT_TRUE(hash) << errors::message(hash.error());
  // A hash of 32 bytes prints as 0x and 64 hex digits, 66 characters in all.
  EXPECT_EQ(hash->size(), 66u);
  EXPECT_EQ(nonce(0), before + 1);
  EXPECT_EQ(*ed.PendingHash(nullptr), "");
  // The manager's next send still gets a fresh nonce.
  EXPECT_TRUE(tm->CreateGroup(space_->space));

  // Three bytes are too short for an address of 20, so the id is refused.
  EXPECT_FALSE(tm->ClearPendingCommit(id::NewID(id::Q, eth::Bytes(3, 1))));
}

}  // namespace
}  // namespace vyn::server::trans
