/*
 * Runs space creation and KMS registration against a simulated chain and judges them by what the
 * chain holds afterwards. Account nonces serve as transaction counters, and the bindings read the
 * resulting contracts directly. Each test builds its own chain, so counts start from zero. A send
 * hook makes a chosen step fail, and the number of open clients shows whether an operation closed
 * the one it made.
 */
#include <gtest/gtest.h>

#include "eth/types/contract_address.hpp"

#include "eth/crypto/secp256k1.hpp"
#include "eth/types/contract_address.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/KmsManager.hpp"
#include "src/server/trans/trans_man.hpp"
#include "tests/chainsim/sim_client.hpp"

namespace vyn::server::trans {
namespace {

namespace cb = contracts::build;
using eth::Address;
using tests::chainsim::SimChain;

// Without a block number the nonce is that of the latest state, so for an account starting at 0 it
// equals its number of mined transactions.
uint64_t nonceOf(SimChain& c, const Address& a) { return *c.sim->nonceAt(a, std::nullopt); }

TEST(CreateContentSpace, BothFactorySetsFromAFreshAccount) {
  struct Case {
    bool v2;
    uint64_t txs;
  };
  // The counts differ by one because only the current content factory needs a helper contract
  // deployed first.
  for (const Case c : {Case{false, 14}, Case{true, 13}}) {
    SCOPED_TRACE(c.v2 ? "dated factories" : "current factories");
    SimChain chain(2);
    auto tm = chain.Manager(0);
    ASSERT_EQ(nonceOf(chain, tm->GetAddress()), 0u);
    auto space = tm->CreateContentSpace("the space", c.v2);
    ASSERT_TRUE(space) << errors::message(space.error());
    // The space is the account's first transaction, whatever else the operation sends.
    EXPECT_EQ(*space, eth::CreateAddress(tm->GetAddress(), 0));
    EXPECT_EQ(nonceOf(chain, tm->GetAddress()), c.txs);
    EXPECT_EQ(chain.OpenClients(), 1);  // the manager's own

    auto sp = cb::NewBaseContentSpace(*space, chain.sim);
    ASSERT_TRUE(sp);
    // Non-empty code at each address shows that the field holds a deployed contract; a field left
    // at the zero address would fail here.
    for (auto get : {&cb::BaseContentSpaceCaller::Factory, &cb::BaseContentSpaceCaller::LibraryFactory,
                     &cb::BaseContentSpaceCaller::ContentFactory, &cb::BaseContentSpaceCaller::WalletFactory,
                     &cb::BaseContentSpaceCaller::GroupFactory, &cb::BaseContentSpaceCaller::KmsManAddr}) {
      auto a = ((*sp).*get)(nullptr);
      ASSERT_TRUE(a);
      EXPECT_FALSE(chain.sim->codeAt(*a, std::nullopt)->empty()) << a->hex();
    }
    EXPECT_EQ(*sp->Owner(nullptr), tm->GetAddress());
  }
}

TEST(CreateContentSpace, AFailedStepStopsTheRest) {
  SimChain chain(2);
  auto tm = chain.Manager(0);
  int sends = 0;
  chain.hooks->beforeSend = [&](const eth::Transaction&) -> eth::Result<void> {
    // The fourth send is the type factory's deployment. The space, the KMS manager and its link
    // went before it, which gives the nonce of 3 expected below.
    if (++sends == 4) return eth::fail("txpool is full");
    return {};
  };
  auto space = tm->CreateContentSpace("the space", false);
  ASSERT_FALSE(space);
  EXPECT_NE(errors::message(space.error()).find("txpool is full"), std::string::npos);
  EXPECT_EQ(nonceOf(chain, tm->GetAddress()), 3u);
  EXPECT_EQ(chain.OpenClients(), 1);  // the manager's own
}

TEST(SetSpaceKMSAddress, AddsTheLocatorOnlyForTheSpaceOwner) {
  SimChain chain(2);
  auto owner = chain.Manager(0);
  auto space = owner->CreateContentSpace("the space", false);
  ASSERT_TRUE(space) << errors::message(space.error());
  const Address kmsAddr = chain.keys[1].address();
  // The ID is built from account 1's address, so account 1 is the very KMS being registered. It is
  // still refused below: being the KMS gives no right to register locators.
  const auto kmsId = format::id::NewID(format::id::KMS, kmsAddr.view());
  const eth::Bytes locator = eth::toBytes("https://kms.example/one");

  ASSERT_TRUE(owner->SetSpaceKMSAddress(*space, kmsId, locator));
  auto sp = cb::NewBaseContentSpace(*space, chain.sim);
  // One registered locator gives a count of 1; DeployTenant relies on the same call, where 0 means
  // the KMS is unknown.
  EXPECT_EQ(sp->CheckKMS(nullptr, kmsId.String())->toDecimal(), "1");
  auto info = sp->GetKMSInfo(nullptr, kmsId.String(), eth::toBytes("https"));
  ASSERT_TRUE(info);
  EXPECT_NE(std::get<0>(*info).find("kms.example/one"), std::string::npos);

  // Another account may not register locators: its transaction fails on the chain.
  auto other = chain.Manager(1);
  auto refused = other->SetSpaceKMSAddress(*space, kmsId, eth::toBytes("https://kms.example/two"));
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace vyn::server::trans
