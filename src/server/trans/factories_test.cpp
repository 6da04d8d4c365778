/*
 * Checks factory recognition and replacement on a simulated chain with two content spaces, one
 * with current and one with dated factories. The spaces are created once and shared, and the
 * second test changes the first space for good, leaving a wallet factory in its group slot. The
 * version check reads that slot and expects a group factory, so it has to run first, as the order
 * of definition gives. Transactions are counted through the nonce of account 0, which sends them
 * all.
 */
#include <gtest/gtest.h>

#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/Ownable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/server/trans/trans_man.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/sim_client.hpp"

namespace vyn::server::trans {
namespace {

namespace cb = contracts::build;
using eth::Address;
using tests::chainsim::MemoryLog;
using tests::chainsim::SimChain;

const char* kBadKind =
    "factory method provided is incorrect, please provide basefactory | baselibraryfactory | basecontentfactory | "
    "baseaccesswalletfactory | basegroupfactory";

// Two spaces of account 0, one with the current factories and one with the dated ones.
class FactoryTest : public ::testing::Test {
 protected:
  // Creating the spaces is dereferenced unchecked, so a failure here stops the run rather than a
  // single test.
  static void SetUpTestSuite() {
    chain_ = new SimChain(2);
    auto tm = chain_->Manager(0);
    space_ = *tm->CreateContentSpace("current", false);
    v2space_ = *tm->CreateContentSpace("dated", true);
  }
  static void TearDownTestSuite() { delete chain_; }
  cb::BaseContentSpace space(const Address& a) { return *cb::NewBaseContentSpace(a, chain_->sim); }
  // The difference between two readings is the number of transactions account 0 sent in between.
  uint64_t nonce() { return *chain_->sim->nonceAt(chain_->keys[0].address(), std::nullopt); }
  std::string version(const Address& a) { return ethutils::Bytes32ToString(*cb::NewOwnable(a, chain_->sim)->Version(nullptr)); }

  static inline SimChain* chain_ = nullptr;
  static inline Address space_, v2space_;
  MemoryLog logs;
};

TEST_F(FactoryTest, CheckByVersionText) {
  auto tm = chain_->Manager(0);
  auto sp = space(space_);
  auto v2 = space(v2space_);
  struct Case {
    int kind;
    Address factory;
    bool ok;
  };
  // Kind 3 accepts the content factories of both spaces, since kinds 2 and 3 share one version
  // prefix. The last two rows pair a factory with another kind's number.
  const Case cases[] = {
      {0, *sp.Factory(nullptr), true},          {0, *v2.Factory(nullptr), true},  // "BaseTypeFactory", "BaseFactory"
      {1, *sp.LibraryFactory(nullptr), true},   {2, *sp.ContentFactory(nullptr), true},
      {3, *sp.ContentFactory(nullptr), true},   {3, *v2.ContentFactory(nullptr), true},
      {4, *sp.WalletFactory(nullptr), true},    {5, *sp.GroupFactory(nullptr), true},
      {1, *sp.Factory(nullptr), false},         {5, *sp.WalletFactory(nullptr), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.factory.hex());
    auto r = tm->CheckFactoryAddrAndMethodInvokedMatches(c.kind, c.factory);
    EXPECT_EQ(bool(r), c.ok);
    if (!c.ok) {
      // The message must carry the version text the contract really reports, so it is read from
      // the chain here.
      EXPECT_EQ(errors::message(r.error()), "provided factory address is not of type " +
                                                ethutils::FactoryMethod(c.kind).String() + ", version = " +
                                                version(c.factory));
    }
  }
  // An account has no version at all.
  auto none = tm->CheckFactoryAddrAndMethodInvokedMatches(2, chain_->keys[1].address());
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::message(none.error()), "provided factory address is not of type basecontentfactory, version = ");
  // The nearest values outside the table, whose kinds run from 0 to 5.
  for (int kind : {-1, 6}) {
    auto bad = tm->CheckFactoryAddrAndMethodInvokedMatches(kind, *sp.Factory(nullptr));
    ASSERT_FALSE(bad);
    EXPECT_EQ(errors::message(bad.error()), kBadKind);
  }
}

// Uses a manager that writes to logs, so that the messages about each new factory can be counted.
TEST_F(FactoryTest, SetFactoryDeploysOrTakesTheGivenAddress) {
  auto tm = chain_->Manager(0, logs.lg());
  auto sp = space(space_);
  struct Case {
    int kind;
    uint64_t txs;  // deployments and the setter
    std::string versionPrefix;
  };
  // Kind 2 needs three transactions because a helper is deployed before the factory; the others
  // need a deployment and the setter. Kind 3 follows kind 2 in the same slot, so its old factory
  // is the one kind 2 has just put there.
  for (const Case& c : {Case{2, 3, "BaseCtFactory2020092"}, Case{3, 2, "BaseCtFactory20200803"},
                        Case{5, 2, "BaseGroupFactory"}, Case{0, 2, "BaseTypeFactory"}}) {
    SCOPED_TRACE(c.kind);
    const uint64_t before = nonce();
    // Read before the call, since the setter overwrites the slot.
    const Address old = c.kind == 5 ? *sp.GroupFactory(nullptr) : c.kind == 0 ? *sp.Factory(nullptr)
                                                                               : *sp.ContentFactory(nullptr);
    // The zero address asks for a deployment.
    auto r = tm->SetFactory(space_, c.kind, Address());
    ASSERT_TRUE(r) << errors::message(r.error());
    EXPECT_EQ(nonce() - before, c.txs);
    EXPECT_EQ(r->oldFactory, old);
    EXPECT_NE(r->newFactory, old);
    EXPECT_TRUE(version(r->newFactory).starts_with(c.versionPrefix)) << version(r->newFactory);
    // Exactly one match, as each round deploys at a fresh address.
    EXPECT_EQ(logs.count("New factory deployed: " + r->newFactory.hex() + "\n"), 1u);
    EXPECT_EQ(logs.count("New factory address: " + r->newFactory.hex() + "\n"), 1u);
  }
  // Kinds 5 and 0 ran after kind 3 and must have left the content factory alone.
  EXPECT_TRUE(version(*sp.ContentFactory(nullptr)).starts_with("BaseCtFactory20200803"));

  // A given address is set as it is, whatever its kind, without a deployment.
  const uint64_t before = nonce();
  // A wallet factory is put into the group slot to show that the kind of a given address is not
  // checked.
  const Address wallet = *sp.WalletFactory(nullptr);
  auto r = tm->SetFactory(space_, 5, wallet);
  ASSERT_TRUE(r) << errors::message(r.error());
  EXPECT_EQ(nonce() - before, 1u);
  EXPECT_EQ(*sp.GroupFactory(nullptr), wallet);

  // Another account's address has no code, so it is refused before any deployment.
  auto noSpace = tm->SetFactory(chain_->keys[1].address(), 1, Address());
  ASSERT_FALSE(noSpace);
  EXPECT_EQ(errors::message(noSpace.error()), "provided content space address doesn't exist in blockchain");
  auto badKind = tm->SetFactory(space_, 9, Address());
  ASSERT_FALSE(badKind);
  EXPECT_EQ(errors::message(badKind.error()), kBadKind);
  // Still the single transaction of the given address: neither refusal sent anything.
  EXPECT_EQ(nonce() - before, 1u);
}

}  // namespace
}  // namespace vyn::server::trans
