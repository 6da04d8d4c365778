// The access API's chain reads on eth/sim: a tenant of the fixture's space with a consumer group holding the
// user, the space's library labelled for that tenant, and the tenant context booted from the chain.
#include "src/server/api/access_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/channel/testing.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/ethutils/params_hash.hpp"
#include "src/server/tenant/tenant_context.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::server::api {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;
using nlohmann::json;

std::array<uint8_t, 32> word(std::string_view s) {
  std::array<uint8_t, 32> w{};
  std::copy(s.begin(), s.end(), w.begin());
  return w;
}

class AccessApiTest : public channel::testing::ChannelEnv {
 protected:
  void SetUp() override {
    ChannelEnv::SetUp();
    if (HasFatalFailure()) return;
    consumers = createGroup();
    addMember(consumers, user.address());
    auto t = owner->DeployTenant("tenant one", space.space, chain.keys[0].address(), std::nullopt);
    ASSERT_TRUE(t) << errors::message(t.error());
    tenantAddr = *t;
    auto c = client();
    auto ts = *cb::NewBaseTenantSpace(tenantAddr, c);
    send(owner, [&](const auto& o) { return ts.AddGroup(o, word("tenant_consumer"), consumers); });
    putMeta(owner, space.library, "_tenantId", tenantId().String());
    tenants = std::make_unique<tenant::TenantContext>(std::nullopt, log.lg());
    auto booted = tenants->InitTenantContext(nullptr, nullptr, chain.Maker());
    ASSERT_TRUE(booted) << errors::message(booted.error());
  }

  id::ID tenantId() const { return id::NewID(id::Tenant, tenantAddr.view()); }
  std::string spaceText() const { return id::NewID(id::QSpace, space.space.view()).String(); }
  AccessApi api() {
    return AccessApi(AccessApiEnv{chain.Maker(), tenants.get(),
                                  [this]() -> errors::Result<Address> { return space.space; }});
  }
  static json parsed(const errors::Result<std::string>& r) {
    EXPECT_TRUE(r) << errors::message(r.error());
    return r ? json::parse(*r) : json();
  }

  Address consumers, tenantAddr;
  std::unique_ptr<tenant::TenantContext> tenants;
};

TEST_F(AccessApiTest, TenantViewAndTheTenantOfObjects) {
  auto info = parsed(api().GetTenantInfo(tenantAddr.hex()));
  EXPECT_EQ(eth::HexToAddress(info["TenantAddr"].get<std::string>()), tenantAddr);
  ASSERT_TRUE(info["GroupAddrs"].contains("tenant_consumer")) << info.dump();
  EXPECT_EQ(info["GroupAddrs"]["tenant_consumer"], json::array({consumers.lowerHex()}));
  // Asked with the tenant id instead of the address: the same view.
  EXPECT_EQ(parsed(api().GetTenantInfo(tenantId().String())), info);
  // An account without a tenant contract has no tenant view.
  EXPECT_FALSE(api().GetTenantInfo(chain.keys[2].address().hex()));

  // The labelled library, and a content object through its library, belong to the tenant.
  struct Case {
    const char* what;
    id::ID obj;
  } cases[] = {{"library", id::NewID(id::QLib, space.library.view())},
               {"content", id::NewID(id::Q, space.contents[1].view())}};
  for (const auto& c : cases) {
    auto t = api().GetTenantById(spaceText(), c.obj.String());
    ASSERT_TRUE(t) << c.what << ": " << errors::message(t.error());
    EXPECT_EQ(*t, tenantId().String()) << c.what;
  }
  // Only libraries and content objects have a tenant; the space must be given as a space.
  auto spaceAsObj = api().GetTenantById(spaceText(), spaceText());
  ASSERT_FALSE(spaceAsObj);
  EXPECT_NE(errors::message(spaceAsObj.error()).find("unsupported object type for tenant lookup"), std::string::npos)
      << errors::message(spaceAsObj.error());
  EXPECT_FALSE(api().GetTenantById(id::NewID(id::QLib, space.library.view()).String(),
                                   id::NewID(id::QLib, space.library.view()).String()));
}

TEST_F(AccessApiTest, AccountProfileListsTheTenantsWhoseConsumersHoldTheUser) {
  auto member = parsed(api().GetAccountProfile(spaceText(), user.address().hex()));
  EXPECT_EQ(member["TenantIds"], json::array({tenantId().String()})) << member.dump();
  EXPECT_TRUE(member["NFTs"].is_null());
  // The user id form of the address gives the same profile.
  EXPECT_EQ(parsed(api().GetAccountProfile(spaceText(), id::NewID(id::User, user.address().view()).String())),
            member);

  auto stranger = parsed(api().GetAccountProfile(spaceText(), chain.keys[2].address().hex()));
  EXPECT_TRUE(stranger["TenantIds"].is_null()) << stranger.dump();
  EXPECT_TRUE(stranger["NFTs"].is_null());

  EXPECT_FALSE(api().GetAccountProfile("not-a-space", user.address().hex()));
  EXPECT_FALSE(api().GetAccountProfile(spaceText(), "not-a-user"));
}

TEST_F(AccessApiTest, ContentInfoWithAnsweredMethods) {
  setVisibility(space.contents[0], 10);
  const std::string qid = id::NewID(id::Q, space.contents[0].view()).String();
  auto plain = parsed(api().GetContentInfo(qid, ""));
  EXPECT_FALSE(plain.contains("methods"));
  EXPECT_EQ(plain["auth_version"], 3) << plain.dump();  // the current content contract has the newer check
  EXPECT_EQ(plain["visibility"], 10);
  EXPECT_EQ(eth::HexToAddress(plain["owner"].get<std::string>()), chain.keys[0].address());
  EXPECT_EQ(eth::HexToAddress(plain["libraryAddress"].get<std::string>()), space.library);
  EXPECT_EQ(eth::HexToAddress(plain["contentSpace"].get<std::string>()), space.space);
  // The address form of the object gives the same attributes.
  EXPECT_EQ(parsed(api().GetContentInfo(space.contents[0].hex(), "")), plain);

  const json request = {{"methods",
                         {{{"name", "getKmsInfo"}, {"params", {""}}},
                          {{"name", "GetAccessInfo"}, {"params", {chain.keys[0].address().hex()}}}}}};
  auto full = parsed(api().GetContentInfo(qid, request.dump()));
  ASSERT_TRUE(full.contains("methods")) << full.dump();
  const json& m = full["methods"];
  ASSERT_TRUE(m.contains("getKmsInfo") && m.contains("GetAccessInfo")) << m.dump();  // names as written
  EXPECT_EQ(m["GetAccessInfo"]["VisibilyCode"], 10);
  EXPECT_EQ(m["GetAccessInfo"]["AccessCode"], 0);  // the owner
  full.erase("methods");
  EXPECT_EQ(full, plain);

  // Once the object is private, a stranger's access code is no longer the owner's.
  setVisibility(space.contents[0], 0);
  const json probe = {{"methods", {{{"name", "getAccessInfo"}, {"params", {chain.keys[2].address().hex()}}}}}};
  auto priv = parsed(api().GetContentInfo(qid, probe.dump()));
  EXPECT_EQ(priv["visibility"], 0);
  EXPECT_EQ(priv["methods"]["getAccessInfo"]["VisibilyCode"], 0);
  EXPECT_NE(priv["methods"]["getAccessInfo"]["AccessCode"], 0) << priv.dump();

  // Any failing method fails the whole answer.
  const json unknown = {{"methods", {{{"name", "getKmsInfo"}, {"params", {""}}}, {{"name", "owner"}, {"params", json::array()}}}}};
  auto refused = api().GetContentInfo(qid, unknown.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::message(refused.error()), "method not supported");
}


TEST_F(AccessApiTest, UsageTargetOnlyForRegisteredNodes) {
  tests::fakes::ContentNode node(tests::fakes::ContentNode::Options{.trustedKms = chain.keys[0].address()});
  ASSERT_EQ(node.Start(), "");
  // The user (who has an access wallet) becomes a node of the space.
  {
    auto c = client();
    auto sp = *cb::NewBaseContentSpace(space.space, c);
    send(owner, [&](const auto& o) { return sp.AddNode(o, user.address(), eth::toBytes("https://node.test")); });
  }
  // This node is the space's KMS: it tracks usage libraries.
  auto kmsTenants = std::make_unique<tenant::TenantContext>(chain.keys[0].address(), log.lg());
  ASSERT_TRUE(kmsTenants->InitTenantContext(nullptr, nullptr, chain.Maker()));
  AccessApiEnv env{chain.Maker(), kmsTenants.get(), nullptr};
  env.kmsTransMan = owner;
  env.kmsId = id::NewID(id::KMS, chain.keys[0].address().view());
  env.authorizer = kms;
  env.fabricUrl = node.Url();
  auto api = std::make_unique<AccessApi>(env);

  const std::string tenantText = tenantId().String();
  const uint64_t day = uint64_t(channel::testing::kNow);
  auto sign = [&](const eth::PrivateKey& k, uint64_t ts) {
    const std::vector<ethutils::Param> covered = {spaceText(), tenantText, ts};
    auto s = eth::Sign(ethutils::HashParams(covered, false)->view(), k);
    return eth::Bytes(s->begin(), s->end());
  };

  auto target = api->GetTenantUsageTarget(spaceText(), tenantText, day, sign(user, day));
  ASSERT_TRUE(target) << errors::message(target.error());
  ASSERT_EQ(target->size(), 2u);
  auto lib = id::FromStringValidate((*target)[0], id::QLib);
  auto obj = id::FromStringValidate((*target)[1], id::Q);
  ASSERT_TRUE(lib && obj) << (*target)[0] << " " << (*target)[1];
  // The object is in the usage library, and the node may now edit it.
  {
    auto c = client();
    auto content = *cb::NewBaseContent(*ethutils::IdToAddress(*obj), c);
    EXPECT_EQ(content.LibraryAddress(nullptr).value, *ethutils::IdToAddress(*lib));
    eth::bind::CallOpts as;
    as.from = user.address();
    EXPECT_TRUE(content.CanEdit(&as).value);
  }
  // Once the tenant context knows the new usage library (a fresh scan of the chain here, the event watcher
  // in the node), the same partition gives the same answer.
  auto known = std::make_unique<tenant::TenantContext>(chain.keys[0].address(), log.lg());
  ASSERT_TRUE(known->InitTenantContext(nullptr, nullptr, chain.Maker()));
  EXPECT_EQ(known->MapTenantIdToUsageLibId(id::NewID(id::QSpace, space.space.view()), tenantId())->String(), (*target)[0]);
  env.tenants = known.get();
  api = std::make_unique<AccessApi>(env);
  auto again = api->GetTenantUsageTarget(spaceText(), tenantText, day + 1000, sign(user, day + 1000));
  ASSERT_TRUE(again) << errors::message(again.error());
  EXPECT_EQ(*again, *target);

  // Refused: an account that is no node, and a signature over another time (another signer).
  for (const eth::Bytes& sig : std::vector<eth::Bytes>{sign(chain.keys[2], day), sign(user, day + 1)}) {
    auto refused = api->GetTenantUsageTarget(spaceText(), tenantText, day, sig);
    ASSERT_FALSE(refused);
    EXPECT_NE(errors::message(refused.error()).find("caller is not a registered space node"), std::string::npos)
        << errors::message(refused.error());
  }
  // A node that is no KMS keeps no usage.
  AccessApiEnv plain{chain.Maker(), tenants.get(), nullptr};
  auto noKms = AccessApi(plain).GetTenantUsageTarget(spaceText(), tenantText, day, sign(user, day));
  ASSERT_FALSE(noKms);
  EXPECT_NE(errors::message(noKms.error()).find("non-KMS instance does not track usage info"), std::string::npos);
}

}  // namespace
}  // namespace vyn::server::api
