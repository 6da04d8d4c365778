// The tenant contracts through their generated bindings on a simulated chain: a tenant deployed step by step
// as the transaction manager does it, its group lists, the KMS account's writes, the consumer group, and
// module calls authorised by signed tokens.
#include <algorithm>
#include <functional>

#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseTenantConsumerGroup.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/KmsManager.hpp"
#include "src/contracts/build/TenantFuncsBase.hpp"
#include "src/util/encoding/encoding.hpp"
#include "tests/contracts/chain.hpp"
#include "eth/types/contract_address.hpp"

namespace vyn::tests::contracts {
namespace {

namespace cb = vyn::contracts::build;

const auto kTransfer4 = selector4("transferToken(bytes,uint256,address)");
const auto kApply4 = selector4("applyGroups(bytes,uint256,address)");
// Tokens as the node issues them: the Base64 text of a JSON claim set, read on the chain by the node's token
// reader (registered by the Chain).
std::string claimsToken(const std::string& json) { return vyn::util::encoding::Base64Encode(eth::asBytes(json)); }

// A funding token: its used bit is bit ord%256 of "QOTPfund:<ord/256>"; it pays at most max.
std::string fundToken(int ord, int max) {
  return claimsToken(R"({"id":"QOTPfund","ord":)" + std::to_string(ord) + R"(,"max":)" + std::to_string(max) + "}");
}

Vrs signToken(const eth::PrivateKey& key, const std::string& token) { return signDigest(key, eth::keccak256(token)); }

class Tenant : public ::testing::Test {
 protected:
  enum { kSpaceOwner, kKms, kOwner, kStranger, kMember, kPayee };

  static std::vector<std::string> tokens() {
    return {fundToken(0, 100), fundToken(1, 100), fundToken(300, 50), fundToken(2, 10), fundToken(3, 10)};
  }

  static void SetUpTestSuite() {
    // A group token naming the consumer group, whose address is known once the setup below has deployed it:
    // it is the first contract of the stranger account (nonce 0).
    consumersAt_ = eth::CreateAddress(eth::engines::testing::testKey(kStranger + 1).address(), 0);
    grpToken_ = claimsToken(R"({"id":"QOTPgrp","ord":0,"grp":[")" + eth::toChecksumHex(consumersAt_) + R"("]})");
    c_ = new Chain(6);
    auto& c = *c_;
    auto o = c.opts(acct(kSpaceOwner));
    auto sd = c.deployed(cb::DeployBaseContentSpace(o, c.sim, "a space"));
    spaceAt_ = sd.address;
    auto kd = c.deployed(cb::DeployKmsManager(o, c.sim));
    MINED(c, sd.binding.SetKmsManager(o, kd.address));
    MINED(c, sd.binding.SetAddressKMS(o, acct(kKms).addr));
    auto id = kd.binding.GetKMSID(nullptr, acct(kKms).addr);
    ASSERT_FALSE(id.err);
    MINED(c, kd.binding.AddKMSLocator(o, *id, bytesOf("https://kms.example")));
    // The tenant through the KMS account (its first transaction) with an admin group the owner manages,
    // then the consumer group of the tenant (see above).
    adminGroupAt_ = c.deployed(cb::DeployBaseAccessControlGroup(c.opts(acct(kOwner)), c.sim, spaceAt_)).address;
    auto admin = *cb::NewBaseAccessControlGroup(adminGroupAt_, c.sim);
    MINED(c, admin.GrantAccess(c.opts(acct(kOwner)), acct(kMember).addr));
    auto d = deployTenant(acct(kKms), "acme", acct(kOwner).addr, adminGroupAt_, eth::engines::testing::ether(2));
    ASSERT_TRUE(d.error.empty()) << d.error;
    tenantAt_ = d.tenant;
    auto cg = c.deployed(cb::DeployBaseTenantConsumerGroup(c.opts(acct(kStranger)), c.sim, tenantAt_));
    ASSERT_EQ(cg.address, consumersAt_);
  }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }

  static const Account& acct(int i) { return c_->acct[i]; }
  static cb::BaseTenantSpace tenant() { return *cb::NewBaseTenantSpace(tenantAt_, c_->sim); }

  struct Deployed {
    std::string error;  // empty: deployed
    Address tenant;
    int sent = 0;
    bool groupAttached = false;
  };

  // The tenant deployment of the transaction manager, sent by the manager's account: sender check, tenant
  // with its fund, functions module under the transfer and group selectors, the admin group when the owner
  // manages it, and ownership to the owner.
  static Deployed deployTenant(const Account& manager, const std::string& name, const Address& owner,
                               std::optional<Address> adminGroup, eth::uint256 fund = {}) {
    auto& c = *c_;
    Deployed out;
    auto space = *cb::NewBaseContentSpace(spaceAt_, c.sim);
    auto spaceOwner = space.Owner(nullptr);
    if (spaceOwner.err) return {spaceOwner.err->message};
    if (*spaceOwner != manager.addr) {
      auto id = space.GetKMSID(nullptr, manager.addr);
      auto n = space.CheckKMS(nullptr, *id);
      if (n.err) return {n.err->message};
      if (n->sign() == 0) return {"tenant contract can only be created with space owner or kms account"};
    }
    auto kms = space.AddressKMS(nullptr);
    if (kms.err) return {kms.err->message};
    auto o = c.opts(manager);
    auto to = o;
    to.value = fund;
    to.gasLimit = 20'000'000;
    auto td = c.deployed(cb::DeployBaseTenantSpace(to, c.sim, spaceAt_, name, *kms));
    ++out.sent;
    out.tenant = td.address;
    auto fd = c.deployed(cb::DeployTenantFuncsBase(o, c.sim));
    ++out.sent;
    auto added = MINED(c, td.binding.AddFuncs(o, {kTransfer4, kApply4}, fd.address));
    ++out.sent;
    if (added.logs.empty()) return {"transaction failed - expected logs, none emitted"};
    if (adminGroup) {
      auto g = *cb::NewBaseAccessControlGroup(*adminGroup, c.sim);
      if (*g.HasManagerAccess(nullptr, owner)) {
        auto r = MINED(c, td.binding.AddGroup(o, *td.binding.GROUPIDADMIN(nullptr), *adminGroup));
        ++out.sent;
        if (r.logs.empty()) return {"transaction failed - expected logs, none emitted"};
        out.groupAttached = true;
      }
    }
    MINED(c, td.binding.TransferOwnership(o, owner));
    ++out.sent;
    return out;
  }

  static inline Chain* c_ = nullptr;
  static inline Address spaceAt_, tenantAt_, adminGroupAt_, consumersAt_;
  static inline std::string grpToken_;
};

TEST_F(Tenant, DeploymentStepsBySenderAndAdminGroup) {
  // The set-up deployed through the KMS account with a group the owner manages and a fund of 2 ether.
  auto t = tenant();
  EXPECT_EQ(*t.Owner(nullptr), acct(kOwner).addr);
  EXPECT_EQ(*t.Name(nullptr), "acme");
  EXPECT_EQ(*t.ContentSpace(nullptr), spaceAt_);
  EXPECT_EQ(*t.AddressKMS(nullptr), acct(kKms).addr);
  EXPECT_EQ(*c_->sim->balanceAt(tenantAt_, std::nullopt), eth::engines::testing::ether(2));
  EXPECT_EQ(*t.GROUPIDADMIN(nullptr), key32("tenant_admin"));
  EXPECT_EQ(*t.GroupIds(nullptr, BigInt(0)), key32("tenant_admin"));
  EXPECT_EQ(*t.GroupsMapping(nullptr, key32("tenant_admin"), BigInt(0)), adminGroupAt_);
  const Address module = *t.FuncMapping(nullptr, kTransfer4);
  EXPECT_NE(module, Address());
  EXPECT_EQ(*t.FuncMapping(nullptr, kApply4), module);
  // The code holds the list members' selectors where the node probes for them (PUSH4 and the selector).
  const Bytes code = *c_->sim->codeAt(tenantAt_, std::nullopt);
  for (const char* sel : {"6374daf3a0", "6311a3fa38"}) {
    const Bytes probe = *eth::fromHex(sel);
    EXPECT_NE(std::search(code.begin(), code.end(), probe.begin(), probe.end()), code.end()) << sel;
  }
  auto created = t.FilterCreateTenant(nullptr);
  ASSERT_TRUE(created);
  EXPECT_TRUE((*created)->Next());
  EXPECT_FALSE((*created)->Next());

  // A group that the owner creates from another account is not managed by it: the tenant comes without one.
  const Address foreignGroup =
      c_->deployed(cb::DeployBaseAccessControlGroup(c_->opts(acct(kStranger)), c_->sim, spaceAt_)).address;
  struct Case {
    const char* what;
    int manager;
    std::optional<Address> group;
    std::string error;
    int sent;
    bool attached;
  };
  const Case cases[] = {
      {"space owner, no group", kSpaceOwner, std::nullopt, "", 4, false},
      {"KMS account, managed group", kKms, adminGroupAt_, "", 5, true},
      {"KMS account, group not managed by the owner", kKms, foreignGroup, "", 4, false},
      {"neither owner nor KMS", kStranger, std::nullopt,
       "tenant contract can only be created with space owner or kms account", 0, false},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    const uint64_t nonce = *c_->sim->nonceAt(acct(cs.manager).addr, std::nullopt);
    auto d = deployTenant(acct(cs.manager), "t", acct(kOwner).addr, cs.group);
    EXPECT_EQ(d.error, cs.error);
    EXPECT_EQ(d.sent, cs.sent);
    EXPECT_EQ(d.groupAttached, cs.attached);
    EXPECT_EQ(*c_->sim->nonceAt(acct(cs.manager).addr, std::nullopt), nonce + uint64_t(cs.sent));
    if (!cs.error.empty()) continue;
    auto nt = *cb::NewBaseTenantSpace(d.tenant, c_->sim);
    EXPECT_EQ(*nt.Owner(nullptr), acct(kOwner).addr);
    EXPECT_EQ(*c_->sim->balanceAt(d.tenant, std::nullopt), eth::uint256());
    EXPECT_EQ(!nt.GroupIds(nullptr, BigInt(0)).err, cs.attached);
  }
}

TEST_F(Tenant, GroupListsKeepOrderAndFailPastTheEnd) {
  auto t = tenant();
  auto o = c_->opts(acct(kOwner));
  const Word listed = key32(std::string(32, 'x'));
  const Address a = acct(kStranger).addr, b = acct(kMember).addr, d = acct(kPayee).addr;
  for (auto& g : {a, b, d}) {
    auto r = MINED(*c_, t.AddGroup(o, listed, g));
    EXPECT_EQ(r.logs.size(), 1u);
  }
  MINED(*c_, t.RemoveGroup(o, listed, b));
  struct Read {
    const char* what;
    eth::bind::CallResult<Address> got;
    std::optional<Address> want;  // none: fails
  };
  const Read reads[] = {
      {"first", t.GroupsMapping(nullptr, listed, BigInt(0)), a},
      {"second after the removal", t.GroupsMapping(nullptr, listed, BigInt(1)), d},
      {"past the end", t.GroupsMapping(nullptr, listed, BigInt(2)), std::nullopt},
      {"unknown id", t.GroupsMapping(nullptr, key32("none"), BigInt(0)), std::nullopt},
  };
  for (auto& r : reads) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(!r.got.err, r.want.has_value());
    if (r.want) EXPECT_EQ(*r.got, *r.want);
  }
  // Ids in first-use order; the list of ids ends after the last one.
  BigInt n(0);
  while (!t.GroupIds(nullptr, n).err) n = n + BigInt(1);
  EXPECT_EQ(*t.GroupIds(nullptr, n - BigInt(1)), listed);
  EXPECT_EQ(*t.GroupIds(nullptr, BigInt(0)), key32("tenant_admin"));
  // Removing what is gone and adding as a stranger are refused.
  EXPECT_FALSE(t.RemoveGroup(o, listed, b));
  EXPECT_FALSE(t.AddGroup(c_->opts(acct(kStranger)), key32("tenant_nfts"), a));
}

TEST_F(Tenant, AdminsAndTheirWrites) {
  auto t = tenant();
  const std::pair<int, bool> admins[] = {
      {kOwner, true}, {kKms, true}, {kMember, true}, {kSpaceOwner, false}, {kStranger, false}};
  for (auto [who, want] : admins) EXPECT_EQ(*t.IsAdmin(nullptr, acct(who).addr), want) << who;
  EXPECT_FALSE(*t.IsAdmin(nullptr, Address()));
  EXPECT_FALSE(t.AddFuncs(c_->opts(acct(kKms)), {kTransfer4}, acct(kStranger).addr)) << "addFuncs is the owner's";

  const Word ident = key32("QOTPabc:SEGDIG");
  const Word listKey = key32("_OTPDEF_ID_LIST_");
  using Send = std::function<eth::Result<eth::Transaction>(const eth::bind::TransactOpts&)>;
  struct Write {
    const char* what;
    Send send;
    bool logs;  // whether callers read logs from the receipt
  };
  const Write writes[] = {
      {"putMeta", [&](auto& o) { return t.PutMeta(o, bytesOf("QOTPabc"), bytesOf("{\"a\":1}")); }, true},
      {"addListItem", [&](auto& o) { return t.AddListItem(o, listKey, "QOTPabc"); }, false},
      {"incrementCounter", [&](auto& o) { return t.IncrementCounter(o, ident, 0); }, true},
      {"deleteGroup", [&](auto& o) { return t.DeleteGroup(o, ident); }, true},
  };
  for (auto& w : writes) {
    SCOPED_TRACE(w.what);
    EXPECT_FALSE(w.send(c_->opts(acct(kStranger))));
    auto r = MINED(*c_, w.send(c_->opts(acct(kKms))));
    if (w.logs) EXPECT_GE(r.logs.size(), 1u);
  }
  EXPECT_EQ(*t.GetMeta(nullptr, bytesOf("QOTPabc")), bytesOf("{\"a\":1}"));
  EXPECT_EQ(*t.ListLength(nullptr, listKey), BigInt(1));
  for (uint32_t want : {0u, 1u, 2u}) {
    auto r = MINED(*c_, t.IncrementCounter(c_->opts(acct(kKms)), ident, 0));
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(*t.GetCounter(nullptr, ident, 0), want + 1);
  }
}

TEST_F(Tenant, ConsumerGroupTakesMembersFromTenantAdmins) {
  auto cg = c_->deployed(cb::DeployBaseTenantConsumerGroup(c_->opts(acct(kSpaceOwner)), c_->sim, tenantAt_));
  auto& g = cg.binding;
  EXPECT_FALSE(g.GrantAccess(c_->opts(acct(kStranger)), acct(kStranger).addr));
  auto r = MINED(*c_, g.GrantAccess(c_->opts(acct(kKms)), acct(kStranger).addr));
  EXPECT_EQ(r.logs.size(), 1u);
  EXPECT_TRUE(*g.HasAccess(nullptr, acct(kStranger).addr));
  MINED(*c_, g.RevokeAccess(c_->opts(acct(kOwner)), acct(kStranger).addr));
  EXPECT_FALSE(*g.HasAccess(nullptr, acct(kStranger).addr));
  EXPECT_EQ(*g.Tenant(nullptr), tenantAt_);
}

// Module calls as the node sends them: a pre-flight check, then the call through the tenant.
TEST_F(Tenant, FundingTokensCheckSignerReplayAndAmount) {
  auto t = tenant();
  auto k = c_->opts(acct(kKms));
  k.gasLimit = 10'000'000;  // sent also when it fails, as the node sends it: the receipt tells
  const Address payee = eth::HexToAddress("0x00000000000000000000000000000000000be11e");
  const auto toks = tokens();
  struct Case {
    const char* what;
    const std::string& token;
    int signer;  // -1: a zero signature
    int amount;
    const char* refusal;  // "": accepted
    bool preflight;
  };
  const Case cases[] = {
      {"KMS signer", toks[0], kKms, 60, "", true},
      {"replayed token", toks[0], kKms, 1, "token already used", false},
      {"non-admin signer", toks[1], kStranger, 1, "token signer is not a tenant admin", false},
      {"unrecoverable signature", toks[1], -1, 1, "token signer is not a tenant admin", false},
      // The pre-flight check does not know the amount.
      {"amount over max", toks[2], kMember, 51, "amount exceeds the token's max", true},
      {"admin group member, amount at max", toks[2], kMember, 50, "", true},
      {"owner signer, next ordinal", toks[1], kOwner, 0, "", true},
  };
  BigInt paid(0);
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Vrs sig = cs.signer < 0 ? Vrs{27, {}, {}} : signToken(acct(cs.signer).key, cs.token);
    const Bytes tok = bytesOf(cs.token);
    auto pre = t.CheckCallFunc(nullptr, kTransfer4, tok, sig.v, sig.r, sig.s);
    ASSERT_FALSE(pre.err) << pre.err->message;
    EXPECT_EQ(*pre, cs.preflight);
    auto call = [&](const eth::bind::TransactOpts& o) {
      return t.CallFuncUintAddr(o, kTransfer4, BigInt(cs.amount), payee, tok, sig.v, sig.r, sig.s);
    };
    EXPECT_EQ(c_->wouldRevert(acct(kKms), call).value_or(""), cs.refusal);
    auto r = c_->mine(call(k));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status == eth::kReceiptStatusSuccessful, *cs.refusal == 0);
    if (*cs.refusal == 0) {
      paid = paid + BigInt(cs.amount);
      // The module's events (used bit, transfer) come from the tenant's address.
      EXPECT_EQ(r->logs.size(), 2u);
      for (auto& l : r->logs) EXPECT_EQ(l.address, tenantAt_);
      EXPECT_EQ(logsOf(*r, topicOf("TenantTransfer(address,uint256)")).size(), 1u);
    }
  }
  EXPECT_EQ(BigInt(*c_->sim->balanceAt(payee, std::nullopt)), paid);
  EXPECT_TRUE(*t.GetBit(nullptr, key32("QOTPfund:1"), 300 % 256));
}

TEST_F(Tenant, GroupTokensAddTheAccountAndOnlyAdminsSubmitRegisteredSelectors) {
  auto t = tenant();
  auto k = c_->opts(acct(kKms));
  k.gasLimit = 10'000'000;
  const std::string grp = grpToken_;
  Vrs sig = signToken(acct(kKms).key, grp);
  const Address joiner = eth::HexToAddress("0x0000000000000000000000000000000000000a11");
  EXPECT_TRUE(*t.CheckCallFunc(nullptr, kApply4, bytesOf(grp), sig.v, sig.r, sig.s));
  MINED(*c_, t.CallFuncUintAddr(k, kApply4, BigInt(0), joiner, bytesOf(grp), sig.v, sig.r, sig.s));
  EXPECT_TRUE(*cb::NewBaseTenantConsumerGroup(consumersAt_, c_->sim)->HasAccess(nullptr, joiner));
  EXPECT_FALSE(*t.CheckCallFunc(nullptr, kApply4, bytesOf(grp), sig.v, sig.r, sig.s));

  const std::string fund = tokens()[4];
  Vrs fs = signToken(acct(kKms).key, fund);
  const auto other = selector4("other(bytes,uint256,address)");
  EXPECT_FALSE(*t.CheckCallFunc(nullptr, other, bytesOf(fund), fs.v, fs.r, fs.s));
  auto unregistered = c_->mine(t.CallFuncUintAddr(k, other, BigInt(1), joiner, bytesOf(fund), fs.v, fs.r, fs.s));
  ASSERT_TRUE(unregistered);
  EXPECT_EQ(unregistered->status, eth::kReceiptStatusFailed);
  auto so = c_->opts(acct(kStranger));
  so.gasLimit = 10'000'000;
  auto byStranger = c_->mine(t.CallFuncUintAddr(so, kTransfer4, BigInt(1), joiner, bytesOf(fund), fs.v, fs.r, fs.s));
  ASSERT_TRUE(byStranger);
  EXPECT_EQ(byStranger->status, eth::kReceiptStatusFailed);
  // Neither spent the token.
  EXPECT_TRUE(*t.CheckCallFunc(nullptr, kTransfer4, bytesOf(fund), fs.v, fs.r, fs.s));
}

}  // namespace
}  // namespace vyn::tests::contracts
