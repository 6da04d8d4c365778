// The tenant contract operations on the simulated chain: a tenant deployed for a content space, its group
// lists changed through the transaction manager.
#include "src/blockchain/tenant.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "eth/common/hex.hpp"
#include "eth/types/contract_address.hpp"
#include "src/contracts/build/BaseTenantConsumerGroup.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::blockchain {
namespace {

namespace cb = contracts::build;
namespace tr = contracts::build::tradable;
namespace id = format::id;
using eth::Address;

// Fixture with one tenant on its own simulated chain. The operations under test run through ops(),
// which opens its own clients, while the checks read the contract through the fixture's client and
// so see only what reached the chain.
class TenantOps : public ::testing::Test {
 protected:
  // The order matters: the manager deploys the space, the tenant needs the space's address, and
  // the binding needs the tenant's. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    tm = chain.Manager(0);
    auto s = tests::chainsim::DeployContentSpace(*tm, 0);
    ASSERT_TRUE(s) << s.error()->Message();
    auto t = tm->DeployTenant("t1", s->space, tm->GetAddress(), std::nullopt);
    ASSERT_TRUE(t) << t.error()->Message();
    tenantAddr = *t;
    client = *tm->MakeClient();
    tenant.emplace(*cb::NewBaseTenantSpace(tenantAddr, client));
  }
  void TearDown() override {
    client->close();
    tm->Close();
  }
  Tenant ops() { return Tenant(chain.Maker(), id::NewID(id::Tenant, tenantAddr.view())); }
  // ASSERT leaves only this helper, not the calling test, which goes on with the failure recorded.
  void add(const GroupListId& list, const Address& a) {
    ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return tenant->AddGroup(o, list, a); }, true));
  }
  std::vector<Address> list(const GroupListId& l) { return *ReadGroupList(*tenant, l); }
  // ASSERT needs a function returning void, so a failed deployment is recorded with EXPECT and
  // gives the zero address.
  Address newNft() {
    auto d = tm->ExecWaitDeploy<tr::VynTradable>([&](const auto& o) {
      return tr::DeployVynTradable(o, client, "N", "N", "", Address(), eth::BigInt(0), eth::BigInt(0));
    });
    EXPECT_TRUE(d);
    return d ? d->first : Address();
  }

  // Declared first and therefore destroyed last, after the manager, client and binding that were
  // made from it.
  tests::chainsim::SimChain chain{2};
  server::trans::TransManPtr tm;
  Address tenantAddr;
  server::trans::ClientPtr client;
  std::optional<cb::BaseTenantSpace> tenant;
};

TEST_F(TenantOps, RemoveGroupsReadsTheWholeListFirst) {
  // A 40-character list id is cut to its first 32 bytes.
  const std::string longId = std::string(32, 'g') + "12345678";
  const GroupListId listId = GroupListIdFromText(longId);
  EXPECT_EQ(listId, GroupListIdFromText(std::string(32, 'g')));
  const Address a = eth::BytesToAddress(eth::Bytes(20, 0xa1)), b = eth::BytesToAddress(eth::Bytes(20, 0xb2));
  add(listId, a);
  add(listId, Address());  // the zero address is a member like any other
  add(listId, b);
  ASSERT_EQ(list(listId).size(), 3u);
  // The same address also sits in a second list, to show that removal from one list leaves the
  // other alone.
  add(TenantGroupIdNfts, a);

  // The nonce grows by one for each transaction of the account, so it counts what an operation
  // sent: three members, the zero address among them, give three more.
  const uint64_t before = *tm->CurrentNonce();
  ASSERT_TRUE(ops().RemoveGroupsTM(*tm, longId));
  EXPECT_TRUE(list(listId).empty());
  EXPECT_EQ(*tm->CurrentNonce(), before + 3);
  EXPECT_EQ(list(TenantGroupIdNfts), std::vector<Address>{a});

  // An empty list sends nothing.
  ASSERT_TRUE(ops().RemoveGroupsTM(*tm, "no such list"));
  EXPECT_EQ(*tm->CurrentNonce(), before + 3);
}

TEST_F(TenantOps, AddConsumerGroupListsANewGroupOfTheTenant) {
  ASSERT_TRUE(ops().AddConsumerGroupTM(*tm));
  auto groups = list(TenantGroupIdConsumer);
  ASSERT_EQ(groups.size(), 1u);
  auto g = cb::NewBaseTenantConsumerGroup(groups[0], client);
  ASSERT_TRUE(g);
  // Code at the listed address shows that the list received the address of a deployed contract.
  EXPECT_FALSE(client->codeAt(groups[0], std::nullopt)->empty());
}

TEST_F(TenantOps, MintHelperBecomesMinterOfEveryTenantNft) {
  std::ostringstream lines;
  ASSERT_TRUE(ops().DeployMintHelper(*tm, lines));  // no NFT contracts: the helper alone
  const std::string one = lines.str();
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1);

  const Address n1 = newNft(), n2 = newNft();
  add(TenantGroupIdNfts, n1);
  add(TenantGroupIdNfts, n2);
  // The stream still holds the first run's helper line, which would otherwise be read as this
  // run's helper.
  lines.str("");
  ASSERT_TRUE(ops().DeployMintHelper(*tm, lines));
  std::istringstream in(lines.str());
  std::string helper, first, second;
  std::getline(in, helper);
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, eth::toChecksumHex(n1));
  EXPECT_EQ(second, eth::toChecksumHex(n2));
  // The helper's address is taken from the printed text, so the minter checks below also prove
  // that the printed address is the right one.
  const Address h = eth::HexToAddress(helper);
  for (const Address& n : {n1, n2}) EXPECT_TRUE(*tr::NewVynTradable(n, client)->IsMinter(nullptr, h)) << first;

  // A helper that is a minter already gets no second addMinter.
  auto nft = *tr::NewVynTradable(n1, client);
  // A contract's address follows from its sender and nonce. The AddMinter call below uses the
  // current nonce and the helper's deployment the one after it: with a nonce of 20, AddMinter
  // takes 20 and the helper 21. This must be computed before AddMinter is sent.
  const Address next = eth::CreateAddress(tm->GetAddress(), *tm->CurrentNonce() + 1);  // the helper the next run deploys
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return nft.AddMinter(o, next); }, true));
  const uint64_t nonce = *tm->CurrentNonce();
  lines.str("");
  ASSERT_TRUE(ops().DeployMintHelper(*tm, lines));
  // Takes "0x" and 40 hex digits. If the prediction were wrong, the helper would not be a minter
  // beforehand and the count below would prove nothing.
  EXPECT_EQ(eth::HexToAddress(lines.str().substr(0, 42)), next);
  // deploy, hold, one addMinter (n2 only)
  EXPECT_EQ(*tm->CurrentNonce(), nonce + 3);
}

TEST_F(TenantOps, BadTenantIdFailsBeforeConnecting) {
  // The fixture has a client open already, so the count is compared with its earlier value and not
  // with zero. The five-byte id is too short for an address.
  int opened = chain.OpenClients();
  Tenant bad(chain.Maker(), id::NewID(id::Tenant, eth::Bytes(5, 1)));
  auto r = bad.AddConsumerGroupTM(*tm);
  ASSERT_FALSE(r);
  EXPECT_NE(errors::NoTraceText(r.error()).find("invalid address ID: "), std::string::npos);
  EXPECT_EQ(chain.OpenClients(), opened);
}

}  // namespace
}  // namespace vyn::blockchain
