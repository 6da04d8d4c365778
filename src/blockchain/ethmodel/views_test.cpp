// The tenant, group and NFT views on a simulated chain with the real contracts.
#include "src/blockchain/ethmodel/views.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/contracts/build/tradable/VynTradableLocal.hpp"
#include "tests/contracts/chain.hpp"

namespace vyn::blockchain::ethmodel {
namespace {

namespace cb = contracts::build;
namespace tr = contracts::build::tradable;
namespace id = format::id;
using tests::contracts::Account;
using tests::contracts::Chain;
using tests::contracts::key32;
using eth::Address;
using eth::BigInt;

// The simulated chain as the views' client, counting the contract calls that pass through it.
class CountingBackend final : public eth::bind::ContractBackend {
 public:
  explicit CountingBackend(std::shared_ptr<eth::sim::SimulatedBackend> s) : s_(std::move(s)) {}
  // Counts only what goes through callContract; code and balance queries leave it unchanged.
  std::atomic<int> calls{0};
  eth::Result<eth::Bytes> codeAt(const Address& a, std::optional<uint64_t> b) override { return s_->codeAt(a, b); }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& m, std::optional<uint64_t> b) override {
    ++calls;
    return s_->callContract(m, b);
  }
  eth::Result<eth::Bytes> pendingCodeAt(const Address& a) override { return s_->pendingCodeAt(a); }
  eth::Result<uint64_t> pendingNonceAt(const Address& a) override { return s_->pendingNonceAt(a); }
  eth::Result<eth::uint256> suggestGasPrice() override { return s_->suggestGasPrice(); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg& m) override { return s_->estimateGas(m); }
  eth::Result<void> sendTransaction(const eth::Transaction& tx) override { return s_->sendTransaction(tx); }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override { return s_->filterLogs(q); }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    return s_->subscribeFilterLogs(q, std::move(sink));
  }
  // Not part of the ContractBackend interface, hence no override. ChainClientOf calls it on its
  // template argument, so NewChainClient would not compile for this class without it.
  eth::Result<eth::uint256> balanceAt(const Address& a, std::optional<uint64_t> b) { return s_->balanceAt(a, b); }

 private:
  std::shared_ptr<eth::sim::SimulatedBackend> s_;
};

// The number whose 32 big-endian bytes are the padded name, which makes a token id that prints as
// text.
BigInt wordId(std::string_view name) { return BigInt::fromBigEndian(eth::BytesView(key32(name).data(), 32)); }

// One chain is deployed for the whole suite and shared by its tests, so a test must not alter the
// tenant, groups or tokens that others check. The backend and client are new for each test.
class Views : public ::testing::Test {
 protected:
  // Indexes into the chain's account list.
  enum { kOwner, kKms, kMember, kStranger, kHolder };

  static void SetUpTestSuite() {
    c_ = new Chain(5);
    auto& c = *c_;
    auto o = c.opts(acct(kOwner));
    spaceAt_ = c.deployed(cb::DeployBaseContentSpace(o, c.sim, "space")).address;
    // A copy of the options, so that the 3 ether go only to this tenant. The bare tenant is
    // deployed with the unchanged options and keeps a balance of 0.
    auto to = o;
    to.value = eth::engines::testing::ether(3);
    auto td = c.deployed(cb::DeployBaseTenantSpace(to, c.sim, spaceAt_, "acme", acct(kKms).addr));
    tenantAt_ = td.address;
    emptyTenantAt_ = c.deployed(cb::DeployBaseTenantSpace(o, c.sim, spaceAt_, "bare", acct(kKms).addr)).address;
    auto& t = td.binding;

    // Two groups, the member in the first; both in the admin list, the second under an id that equals
    // "tenant_admin" up to its first NUL byte.
    adminAt_ = c.deployed(cb::DeployBaseAccessControlGroup(o, c.sim, spaceAt_)).address;
    otherGroupAt_ = c.deployed(cb::DeployBaseAccessControlGroup(o, c.sim, spaceAt_)).address;
    // The member gets access to the first group only, which the group access test relies on.
    MINED(c, cb::NewBaseAccessControlGroup(adminAt_, c.sim)->GrantAccess(o, acct(kMember).addr));
    auto admin2 = key32("tenant_admin");
    // "tenant_admin" fills bytes 0 to 11 and byte 12 stays zero, so a change at byte 13 makes a
    // different contract id with the same text before the NUL.
    admin2[13] = 'z';
    MINED(c, t.AddGroup(o, key32("tenant_admin"), adminAt_));
    MINED(c, t.AddGroup(o, admin2, otherGroupAt_));

    // NFT collections: a local one without cap and with holds, a plain one with a cap of 5.
    localAt_ = c.deployed(tr::DeployVynTradableLocal(o, c.sim, "Local", "LOC", "ipfs://l", Address(), BigInt(0),
                                                      BigInt(0), BigInt(3600)))
                   .address;
    // The last two arguments, 7 and 5, come back as BaseTransferFee and MaybeCap in the summary.
    plainAt_ = c.deployed(tr::DeployVynTradable(o, c.sim, "Plain", "PLN", "ipfs://p", Address(), BigInt(7), BigInt(5)))
                   .address;
    auto local = *tr::NewVynTradableLocal(localAt_, c.sim);
    // One id prints as a decimal number and the next as text, so that both forms of TokenIdStr are
    // covered.
    MINED(c, local.MintWithTokenURI(o, acct(kHolder).addr, BigInt(42), "u42"));
    MINED(c, local.MintWithTokenURI(o, acct(kHolder).addr, wordId("Star"), "ustar"));
    MINED(c, tr::NewVynTradable(plainAt_, c.sim)->MintWithTokenURI(o, acct(kHolder).addr, BigInt(7), "u7"));
    // The order of these two calls is the order in which the views list the contracts, and the
    // tests index by it.
    MINED(c, t.AddGroup(o, key32("tenant_nfts"), localAt_));
    MINED(c, t.AddGroup(o, key32("tenant_nfts"), plainAt_));

    // One-time-code definitions: one issued twice, one whose id fills the counter key exactly, one longer.
    const auto list = key32("_OTPDEF_ID_LIST_");
    for (auto& def : defIds()) {
      MINED(c, t.AddListItem(o, list, def));
      MINED(c, t.PutMeta(o, eth::toBytes(def), eth::toBytes(R"({"def":")" + def + R"("})")));
    }
    // Incremented twice so that the expected counter, 2, differs from the 1 of the other
    // definitions.
    MINED(c, t.IncrementCounter(o, key32("QOTPdef1:SEGDIG"), 0));
    MINED(c, t.IncrementCounter(o, key32("QOTPdef1:SEGDIG"), 0));
    MINED(c, t.IncrementCounter(o, key32("QOTP" + defIds()[1] + ":SEGDIG"), 0));
    // "QOTP" and the 30-character id make 34 bytes, already over 32. The key GetTenantInfo builds
    // with the ending is cut to the same bytes: "QOTP" and the first 28 characters of the id.
    MINED(c, t.IncrementCounter(o, key32("QOTP" + defIds()[2]), 0));  // cut to 32 bytes: no ":SEGDIG" left
  }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }
  // The lengths are 4, 21 and 30 characters: below, at and above the 21 that leave room for the
  // whole ":SEGDIG" ending.
  static std::vector<std::string> defIds() {
    return {"def1", "abcdefghijklmnopqrstu", "a-definition-id-of-thirty-char"};
  }
  // Usable only once c_ is set, which is why SetUpTestSuite creates the chain first.
  static const Account& acct(int i) { return c_->acct[i]; }

  void SetUp() override {
    backend = std::make_shared<CountingBackend>(c_->sim);
    client = NewChainClient(backend);
  }

  std::shared_ptr<CountingBackend> backend;
  std::shared_ptr<ChainClient> client;
  static inline Chain* c_ = nullptr;
  static inline Address spaceAt_, tenantAt_, emptyTenantAt_, adminAt_, otherGroupAt_, localAt_, plainAt_;
};

TEST_F(Views, TenantInfoWithDefinitionsAndNfts) {
  auto [info, err] = GetTenantInfo(*client, tenantAt_, true, true);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(info.TenantAddr, tenantAt_);
  EXPECT_EQ(info.Balance, BigInt(eth::engines::testing::ether(3)));
  ASSERT_EQ(info.GroupAddrs.size(), 2u);
  // Both ids end up under one key, with their members in the order of the lists.
  EXPECT_EQ(info.GroupAddrs["tenant_admin"], (std::vector<Address>{adminAt_, otherGroupAt_}));
  EXPECT_EQ(info.GroupAddrs["tenant_nfts"], (std::vector<Address>{localAt_, plainAt_}));
  EXPECT_TRUE(info.HasGroup(otherGroupAt_));
  // The member has access to a listed group but is no list entry itself, and HasGroup looks at the
  // entries alone.
  EXPECT_FALSE(info.HasGroup(acct(kMember).addr));
  EXPECT_EQ(info.FindNftContracts(), (std::vector<Address>{localAt_, plainAt_}));
  EXPECT_EQ(info.GetID(), id::NewID(id::Tenant, tenantAt_.view()));

  ASSERT_TRUE(info.OtpInfo);
  auto ids = defIds();
  ASSERT_EQ(info.OtpInfo->size(), 3u);
  EXPECT_EQ((*info.OtpInfo)[0], (OtpInfo{"def1", R"({"def":"def1"})", 2}));
  EXPECT_EQ((*info.OtpInfo)[1].Counter, 1u);  // "QOTP" + 21 characters + ":SEGDIG" is exactly 32 bytes
  EXPECT_EQ((*info.OtpInfo)[2].Counter, 1u);  // a longer id loses the ending
  EXPECT_EQ((*info.OtpInfo)[2].DefJson, R"({"def":")" + ids[2] + R"("})");

  ASSERT_TRUE(info.NftSummaries);
  ASSERT_EQ(info.NftSummaries->size(), 2u);
  auto& local = (*info.NftSummaries)[0];
  EXPECT_EQ(local.Name, "Local");
  EXPECT_EQ(local.Symbol, "LOC");
  EXPECT_EQ(local.Address, localAt_);
  EXPECT_EQ(local.TotalSupply, BigInt(2));
  EXPECT_EQ(local.Minted, BigInt(2));
  // The local collection answers cap() with 0, so the value is present and not absent.
  EXPECT_EQ(local.MaybeCap, BigInt(0));
  EXPECT_EQ(local.ContractURI, "ipfs://l");
  EXPECT_EQ((*info.NftSummaries)[1].BaseTransferFee, BigInt(7));
  EXPECT_EQ((*info.NftSummaries)[1].MaybeCap, BigInt(5));

  // Without the optional parts.
  auto [plain, err2] = GetTenantInfo(*client, tenantAt_, false, false);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(plain.OtpInfo);
  EXPECT_FALSE(plain.NftSummaries);
  // The group lists are read whatever the two flags say.
  EXPECT_EQ(plain.GroupAddrs, info.GroupAddrs);
}

TEST_F(Views, TenantEdgeCases) {
  // No group lists at all.
  auto [bare, err] = GetTenantInfo(*client, emptyTenantAt_, false, false);
  ASSERT_FALSE(err);
  EXPECT_TRUE(bare.GroupAddrs.empty());
  // Balance is the number 0 and not null because it was read. The groups give an empty object,
  // while the two parts not asked for give null.
  EXPECT_EQ(ToJSON(bare), R"({"TenantAddr":")" + emptyTenantAt_.lowerHex() +
                              R"(","GroupAddrs":{},"Balance":0,"OtpInfo":null,"NftSummaries":null})");
  // A contract without listLength fails when definitions are asked for, and its error is returned.
  auto [notTenant, err2] = GetTenantInfo(*client, localAt_, true, true);
  ASSERT_TRUE(err2);
  // The group loop just ends at its first failed call, so the error comes from listLength. That
  // returns before the NFT block, which leaves the summaries absent although they were requested.
  EXPECT_FALSE(notTenant.NftSummaries);
  // Bounds: too many lists, or no time left.
  Limits few;
  // The tenant has three list ids: two that start with "tenant_admin" and "tenant_nfts". The loop
  // therefore stops at the limit before it reads the second.
  few.maxGroupLists = 1;
  auto [cut, err3] = GetTenantInfo(*client, tenantAt_, false, false, few);
  ASSERT_TRUE(err3);
  EXPECT_NE(err3->Message().find("more than 1 entries"), std::string::npos);
  Limits none;
  // A negative budget has expired from the start, so the result does not depend on the speed of
  // the machine.
  none.budget = std::chrono::milliseconds(-1);
  EXPECT_TRUE(GetTenantInfo(*client, tenantAt_, false, false, none).second);
}

TEST_F(Views, GroupAccess) {
  // With no groups to ask, the answer is false and not an error.
  EXPECT_FALSE(*CheckUserGroupsAccess(*client, acct(kMember).addr, {}));
  // A group that cannot answer (an account without code) counts as no and the scan goes on.
  auto yes = CheckUserGroupsAccess(*client, acct(kMember).addr, {acct(kStranger).addr, otherGroupAt_, adminAt_});
  ASSERT_TRUE(yes);
  // The only group that grants access comes last, so a yes proves that the scan went past both a
  // failed call and a plain no.
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(*CheckUserGroupsAccess(*client, acct(kStranger).addr, {adminAt_, otherGroupAt_}));
}

TEST_F(Views, UserNfts) {
  auto [tokens, err] = FindUserNFTs(*client, "iten1", acct(kHolder).addr, {localAt_, plainAt_});
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].TenantId, "iten1");
  EXPECT_EQ(tokens[0].ContractAddr, localAt_);
  EXPECT_EQ(tokens[0].ContractName, "Local");
  EXPECT_EQ(tokens[0].Cap, -1);  // a cap of 0
  EXPECT_EQ(tokens[0].TokenId, BigInt(42));
  EXPECT_EQ(tokens[0].TokenIdStr, "42");
  EXPECT_EQ(tokens[0].TokenUri, "u42");
  // It was the first token minted in this collection, and ordinals count from 1.
  EXPECT_EQ(tokens[0].TokenOrdinal, BigInt(1));
  ASSERT_TRUE(tokens[0].TokenHold);  // the local collection holds new tokens
  EXPECT_EQ(tokens[1].TokenIdStr, "Star");
  // The third token belongs to the plain collection: the results follow the order of the contracts
  // passed in, with both local tokens first.
  EXPECT_EQ(tokens[2].Cap, 5);
  EXPECT_EQ(tokens[2].TokenUri, "u7");
  EXPECT_FALSE(tokens[2].TokenHold);  // the plain collection has none
  auto json = ToJSON(tokens[2]);
  // TokenHold is missing altogether because it is absent, and the contract symbol and token owner
  // are never written.
  EXPECT_EQ(json, R"({"TenantId":"iten1","ContractAddr":")" + plainAt_.lowerHex() +
                      R"(","ContractName":"Plain","Cap":5,"TokenId":7,"TokenIdStr":"7","TokenUri":"u7","TokenOrdinal":1})");

  // Someone holding nothing costs one balance call per contract and nothing else.
  backend->calls = 0;
  auto [none, err2] = FindUserNFTs(*client, "iten1", acct(kStranger).addr, {localAt_, plainAt_});
  ASSERT_FALSE(err2);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(backend->calls, 2);

  // A bound on the tokens listed per contract.
  Limits one;
  one.maxTokensPerContract = 1;
  // The contracts are passed in reverse: the plain one holds 1 token, which is within the limit of
  // 1, and the local one holds 2, which is over it.
  auto [some, err3] = FindUserNFTs(*client, "iten1", acct(kHolder).addr, {plainAt_, localAt_}, one);
  ASSERT_TRUE(err3);
  EXPECT_EQ(some.size(), 1u);  // the plain collection's token came before the bound was hit
}

TEST_F(Views, TenantOfAnObject) {
  const auto space = id::NewID(id::QSpace, spaceAt_.view());
  // No contract is deployed here. The lookup reads this address from the content contract and
  // never calls the library itself.
  const Address libAt = eth::HexToAddress("0x00000000000000000000000000000000001ab001");
  auto o = c_->opts(acct(kOwner));
  auto content = c_->deployed(cb::DeployBaseContent(o, c_->sim, spaceAt_, libAt, Address())).address;
  const auto tenant = id::NewID(id::Tenant, tenantAt_.view());
  std::vector<std::string> asked;
  // Records what it is asked and gives a fixed tenant, so the test can check the arguments as well
  // as the result.
  LibraryTenantMapper mapper = [&](const id::ID& s, const id::ID& lib) -> errors::Result<id::ID> {
    asked.push_back(s.String() + " " + lib.String());
    return tenant;
  };
  const auto lib = id::NewID(id::QLib, libAt.view());
  EXPECT_EQ(*GetTenantIdByObjId(*client, space, lib, mapper), tenant);
  EXPECT_EQ(*GetTenantIdByObjId(*client, space, id::NewID(id::Q, content.view()), mapper), tenant);
  // Both lookups must reach the mapper with the same space and library, which shows that the
  // content object was resolved to its library first.
  EXPECT_EQ(asked, (std::vector<std::string>{space.String() + " " + lib.String(), space.String() + " " + lib.String()}));
  auto bad = GetTenantIdByObjId(*client, space, space, mapper);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Message(), "unsupported object type for tenant lookup: 6");
  // A default id has code 0 and takes the same error path as the space id with code 6.
  EXPECT_EQ(GetTenantIdByObjId(*client, space, id::ID(), mapper).error()->Message(),
            "unsupported object type for tenant lookup: 0");
}

TEST_F(Views, MethodProbe) {
  auto balanceOf = eth::keccak256(std::string_view("balanceOf(address)"));
  // A method selector is the first 4 bytes of the Keccak-256 hash of its signature, here 70a08231.
  auto sel = eth::toHex(eth::BytesView(balanceOf.data(), 4));
  EXPECT_TRUE(*DeployedContractHasMethod(*client, localAt_, sel));
  EXPECT_FALSE(*DeployedContractHasMethod(*client, localAt_, "deadbeef"));
  EXPECT_FALSE(*DeployedContractHasMethod(*client, acct(kStranger).addr, sel));  // no code
  // This text is not hexadecimal, while the next is valid hexadecimal but has 5 bytes instead of
  // 4.
  EXPECT_FALSE(DeployedContractHasMethod(*client, localAt_, "xyz"));
  EXPECT_FALSE(DeployedContractHasMethod(*client, localAt_, "70a0823100"));
}

TEST(TruncByteStr, UpToTheFirstNul) {
  // The length 5 is given explicitly because a view made from the literal alone would end at the
  // NUL byte and never test the cut.
  EXPECT_EQ(truncByteStr(eth::asBytes(std::string_view("ab\0cd", 5))), "ab");
  EXPECT_EQ(truncByteStr(eth::asBytes("abc")), "abc");
  EXPECT_EQ(truncByteStr({}), "");
}

}  // namespace
}  // namespace vyn::blockchain::ethmodel
