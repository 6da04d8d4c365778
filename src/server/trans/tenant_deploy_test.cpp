/*
 * Deploys tenants on a simulated chain shared by the whole suite and compares the chain's state
 * before and after. The suite set-up creates one space, registers account 1 as its KMS and makes
 * one access group, and the tests then act through managers of different accounts. Since earlier
 * tests leave their transactions behind, nonces and balances are compared as differences, not as
 * fixed totals. Log records are captured where a warning is the only sign of the path taken.
 */
#include <gtest/gtest.h>

#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/server/trans/trans_man.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/sim_client.hpp"

namespace vyn::server::trans {
namespace {

namespace cb = contracts::build;
using eth::Address;
using tests::chainsim::MemoryLog;
using tests::chainsim::SimChain;

// A space of account 0 with an access group that account 0 manages; account 1 is a KMS registered with
// the space, account 2 a future tenant owner, account 3 a stranger.
class DeployTenantTest : public ::testing::Test {
 protected:
  // Order matters: the space must exist before a KMS or a group can be added to it. Tests may add
  // tenants but should leave the space, its KMS and the group unchanged, as the others depend on
  // them.
  static void SetUpTestSuite() {
    chain_ = new SimChain(4);
    auto tm = chain_->Manager(0);
    auto s = tm->CreateContentSpace("tenants", false);
    ASSERT_TRUE(s) << errors::message(s.error());
    space_ = *s;
    ASSERT_TRUE(tm->SetSpaceKMSAddress(space_, kmsId(1), eth::toBytes("https://kms")));
    auto sp = *cb::NewBaseContentSpace(space_, chain_->Maker().operator()().value());
    // Logs are required because the group's address is taken from the event of this transaction.
    auto r = tm->ExecWaitTrans([&](const auto& o) { return sp.CreateGroup(o); }, true);
    ASSERT_TRUE(r);
    group_ = FindAndUnpackCreateGroup(r->logs)->GroupAddress;
  }
  static void TearDownTestSuite() { delete chain_; }
  // Formed from the account's address in the same way as DeployTenant forms it, so that its
  // CheckKMS lookup finds the registration.
  static format::id::ID kmsId(int i) {
    return format::id::NewID(format::id::KMS, chain_->keys[size_t(i)].address().view());
  }
  uint64_t nonce(int i) { return *chain_->sim->nonceAt(chain_->keys[size_t(i)].address(), std::nullopt); }
  Address addr(int i) { return chain_->keys[size_t(i)].address(); }
  cb::BaseTenantSpace tenant(const Address& a) { return *cb::NewBaseTenantSpace(a, chain_->sim); }

  static inline SimChain* chain_ = nullptr;
  static inline Address space_, group_;
  MemoryLog logs;
};

TEST_F(DeployTenantTest, FourTransactionsWithoutGroupFiveWithOne) {
  auto tm = chain_->Manager(0, logs.lg());
  struct Case {
    const char* what;
    // An account index, not an address. Owner 0 is the deploying account and also the group's
    // manager, so it is the one that gets the group attached.
    int owner;
    std::optional<Address> group;
    uint64_t txs;
    bool attached;
  };
  // Four covers the tenant, the functions contract, AddFuncs and TransferOwnership. AddGroup is
  // the fifth, and the last case skips it although a group was given.
  const Case cases[] = {
      {"no group", 2, std::nullopt, 4, false},
      {"group the owner manages", 0, group_, 5, true},
      {"group the owner does not manage", 2, group_, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = nonce(0);
    const auto balance = *chain_->sim->balanceAt(addr(c.owner), std::nullopt);
    auto t = tm->DeployTenant("acme", space_, addr(c.owner), c.group);
    ASSERT_TRUE(t) << errors::message(t.error());
    EXPECT_EQ(nonce(0) - before, c.txs);
    auto bt = tenant(*t);
    EXPECT_EQ(*bt.Owner(nullptr), addr(c.owner));
    EXPECT_EQ(*bt.ContentSpace(nullptr), space_);
    EXPECT_EQ(*bt.Name(nullptr), "acme");
    // Nothing was sent with the deployment, and the owner got no funding.
    EXPECT_EQ(chain_->sim->balanceAt(*t, std::nullopt)->toDecimal(), "0");
    // Account 0 pays the gas of these transactions, so its balance changes even without funding
    // and cannot be compared.
    if (c.owner != 0) {
      EXPECT_EQ(*chain_->sim->balanceAt(addr(c.owner), std::nullopt), balance);
    }
    // Reads the first entry of the tenant's admin groups. With no group attached the read fails,
    // so its success alone tells whether one is there.
    auto admin = bt.GroupsMapping(nullptr, *bt.GROUPIDADMIN(nullptr), eth::BigInt(0));
    EXPECT_EQ(bool(admin), c.attached);
    if (c.attached) {
      EXPECT_EQ(*admin, group_);
    }
  }
  // Only the third case gives a group its owner does not manage, hence one warning over all three.
  EXPECT_EQ(logs.count("owner address is not an admin of specified group - will not attach to tenant"), 1u);
  EXPECT_EQ(logs.field("owner address is not an admin of specified group - will not attach to tenant", "owner ADDR"),
            addr(2).hex());
}

TEST_F(DeployTenantTest, FundingsFromTheConfiguration) {
  auto tm = chain_->Manager(0);
  tm->Conf->DefaultTenantFund = eth::BigInt(1000);
  tm->Conf->DefaultAdminFund = eth::BigInt(5000);
  const uint64_t before = nonce(0);
  const auto balance = *chain_->sim->balanceAt(addr(2), std::nullopt);
  auto t = tm->DeployTenant("funded", space_, addr(2), std::nullopt);
  ASSERT_TRUE(t) << errors::message(t.error());
  // The transfer to the owner is the fifth transaction; the 1000 for the tenant went along with
  // its deployment.
  EXPECT_EQ(nonce(0) - before, 5u);
  EXPECT_EQ(chain_->sim->balanceAt(*t, std::nullopt)->toDecimal(), "1000");
  // Account 2 sends nothing here and so pays no gas, which makes the difference exactly 5000.
  EXPECT_EQ(*chain_->sim->balanceAt(addr(2), std::nullopt), balance + eth::uint256(5000));
}

TEST_F(DeployTenantTest, OnlyTheSpaceOwnerOrARegisteredKms) {
  // Account 1 does not own the space, so it gets through by its KMS registration alone.
  auto kms = chain_->Manager(1);
  auto t = kms->DeployTenant("by kms", space_, addr(2), std::nullopt);
  ASSERT_TRUE(t) << errors::message(t.error());
  EXPECT_EQ(*tenant(*t).Owner(nullptr), addr(2));

  auto stranger = chain_->Manager(3);
  const uint64_t before = nonce(3);
  auto refused = stranger->DeployTenant("nope", space_, addr(3), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::message(refused.error()), "tenant contract can only be created with space owner or kms account");
  // An unchanged nonce shows that the refusal came before any transaction was mined.
  EXPECT_EQ(nonce(3), before);
}

TEST_F(DeployTenantTest, CallFuncUintAddrStopsAtTheTenantsPreflightCheck) {
  auto tm = chain_->Manager(1);
  auto t = tm->DeployTenant("calls", space_, addr(2), std::nullopt);
  ASSERT_TRUE(t) << errors::message(t.error());
  const auto tenantId = format::id::NewID(format::id::Tenant, t->view());
  const uint64_t before = nonce(1);
  // A signature of the wrong length is passed as zero R, S and V: no admin signed that, so the check refuses.
  for (size_t len : {64u, 65u, 66u}) {
    // Lengths 64 and 66 give zero parts. Length 65 does split, into R and S made of 0x01 bytes and
    // a V of 1 + 27 = 28, and is refused as well because it is no valid signature for this call.
    auto r = tm->CallFuncUintAddr(tenantId, ethutils::Ag4Bytes(), eth::BigInt(1), addr(3), "token",
                                  eth::Bytes(len, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::message(r.error()), "pre-flight check of func call failed: " + tenantId.String() + ", " +
                                              eth::toHex(eth::BytesView(ethutils::Ag4Bytes())));
  }
  // All three calls ended at the read-only check, so none used a nonce.
  EXPECT_EQ(nonce(1), before);
  // Four bytes are too few for an address, so the ID conversion fails before the tenant contract
  // is reached.
  auto bad = tm->CallFuncUintAddr(format::id::NewID(format::id::Tenant, eth::Bytes(4, 1)), ethutils::Ag4Bytes(),
                                  eth::BigInt(1), addr(3), "token", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(errors::message(bad.error()).find("invalid address ID: "), std::string::npos);
}

}  // namespace
}  // namespace vyn::server::trans
