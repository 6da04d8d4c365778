// Boot, refresh and status changes of the group bindings on eth/sim with the real contracts, the key manager
// against the fake content node, and a temporary store.
#include "src/server/oauth_binding/binding_context.hpp"

#include <gtest/gtest.h>

#include "src/auth/authorizer.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/server/key_man/key_manager.hpp"
#include "src/server/oauth_binding/group_code.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/server/vyn_db/testing.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::server::oauth_binding {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;

class BindingChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node.Start(), "");
    tm = chain.Manager(0, log.lg());
    auto s = tests::chainsim::DeployContentSpace(*tm, 1);
    ASSERT_TRUE(s) << s.error()->Message();
    space = *s;
    auto cfg = std::make_shared<config::VynSvcConfig>();
    cfg->InitDefaults();
    cfg->FabricUrl = node.Url();
    keyMan = key_man::NewKeyManager(auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(kms), nullptr), cfg);
    bindings = std::make_shared<vyn_db::ActiveBindingDB>(store.db, store.lg());
  }

  Address createGroup() {
    auto c = *tm->MakeClient();
    trans::ClientCloser closer(c);
    auto sp = *cb::NewBaseContentSpace(space.space, c);
    auto r = tm->ExecWaitTrans([&](const auto& o) { return sp.CreateGroup(o); }, true);
    EXPECT_TRUE(r);
    return trans::FindAndUnpackCreateGroup(r->logs)->GroupAddress;
  }
  void setOAuth(const Address& group, bool enabled) {
    auto c = *tm->MakeClient();
    trans::ClientCloser closer(c);
    auto g = *cb::NewBaseAccessControlGroup(group, c);
    ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return g.SetOAuthEnabled(o, enabled); }, true));
  }
  // The group's verifier configuration on the content node, encrypted for the KMS.
  void configure(const Address& group, const std::string& issuer, const std::string& claimsJson) {
    const std::string plain = R"({"issuer":")" + issuer + R"(","claims":)" + claimsJson + "}";
    auto pub = kms.publicKey();
    auto item = *format::KmsEncrypt(eth::asBytes(plain), eth::BytesView(pub.data(), pub.size()));
    node.PutCrypt(id::NewID(id::QLib, space.space.view()), id::NewID(id::Q, group.view()),
                  "tamr.jwtv." + keyMan->GetKMSId().String(), "\"" + item + "\"");
  }
  errors::Result<std::shared_ptr<GroupBindingContext>> boot() {
    return BootBindContext(chain.Maker(), keyMan, bindings, Options{.lg = log.lg()});
  }
  static std::string gid(const Address& a) { return id::NewID(id::Group, a.view()).String(); }

  tests::chainsim::MemoryLog log;
  tests::chainsim::SimChain chain;
  trans::TransManPtr tm;
  tests::chainsim::ContentSpace space;
  eth::PrivateKey kms = chain.keys[2];
  tests::fakes::ContentNode node{tests::fakes::ContentNode::Options{.trustedKms = kms.address()}};
  std::shared_ptr<key_man::KeyManager> keyMan;
  vyn_db::testing::TempStore store;
  std::shared_ptr<vyn_db::ActiveBindingDB> bindings;
};

TEST_F(BindingChainTest, BootAndRefreshOnATemporaryDatabase) {
  const Address a = createGroup(), b = createGroup(), c = createGroup();
  configure(a, "https://id-a.example", R"({"aud":"app-a, app-b","groups":["staff",7]})");
  configure(b, "https://id-b.example", R"({"aud":["app-b"]})");
  configure(c, "https://id-c.example", R"({"groups":"x"})");  // no "aud"
  setOAuth(a, true);
  setOAuth(a, false);
  setOAuth(a, true);   // last state on the chain: enabled
  setOAuth(b, true);
  setOAuth(b, false);  // disabled on the chain, but configured to stay enabled
  setOAuth(c, true);

  auto ctx = boot();
  ASSERT_TRUE(ctx) << ctx.error()->Message();
  EXPECT_EQ((*ctx)->Size(), 0u);
  ASSERT_TRUE((*ctx)->RefreshBindContext(config::OauthConfig{{gid(b), "not-an-id"}}));
  EXPECT_EQ(log.count("configured Oauth group is not valid ID"), 1u);
  EXPECT_EQ(log.field("found and refreshed Oauth GROUP BINDINGS", "count refresh"), "2");  // a and c
  EXPECT_EQ(log.field("found and refreshed Oauth GROUP BINDINGS", "cnt error"), "1");      // c
  EXPECT_EQ(log.count("FAILED to enable oauth for group - invalid binding"), 1u);
  ASSERT_EQ((*ctx)->Size(), 2u);
  auto ba = (*ctx)->Find(gid(a));
  ASSERT_TRUE(ba);
  EXPECT_EQ(ba->Audience, (std::vector<std::string>{"app-a", "app-b"}));
  EXPECT_EQ(ba->SpaceId, id::NewID(id::QSpace, space.space.view()));
  EXPECT_EQ(ba->Claims->at("groups").text(), "[staff 7]");
  EXPECT_FALSE(ba->Claims->contains("aud"));
  // "app-b" is an audience of both.
  EXPECT_EQ((*ctx)->FindBindings("https://id-b.example", "app-b")->size(), 1u);
  EXPECT_EQ((*ctx)->FindBindings("https://id-a.example", "app-b")->size(), 1u);
  EXPECT_EQ((*ctx)->FindBindings("https://id-a.example", "app-c")->size(), 0u);

  // A new process boots the same bindings from the store; the stored configuration without "aud" fails
  // again and the boot goes on.
  auto again = boot();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Size(), 2u);
  EXPECT_EQ(log.field("found and BOOTED Oauth GROUP BINDINGS", "count booted"), "3");
  EXPECT_EQ(log.field("found and BOOTED Oauth GROUP BINDINGS", "count error"), "1");
  EXPECT_EQ(log.count("failed to boot Oauth GROUP BINDING - CONTINUING"), 1u);

  // Disabling removes the binding from memory and store; disabling an unfiled group removes nothing.
  ASSERT_TRUE((*again)->ChangeGroupStatus(a, false));
  EXPECT_EQ(log.field("removed active OAuth GROUP BINDING", "was stored"), "true");
  ASSERT_TRUE((*again)->ChangeGroupStatus(c, false));
  EXPECT_EQ(log.count("removed active OAuth GROUP BINDING"), 1u);
  auto third = boot();
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->Find(gid(a)));
  EXPECT_TRUE((*third)->Find(gid(b)));
}

TEST_F(BindingChainTest, OnlyKnownGroupCodeIsEnabled) {
  auto ctx = boot();
  ASSERT_TRUE(ctx);
  // A content object is no access group, whatever it would answer.
  auto r = (*ctx)->ChangeGroupStatus(space.contents[0], true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Message(), "contract is not an access group of this deployment: " + space.contents[0].hex());
  EXPECT_EQ(log.count("FAILED to enable oauth for group - contract info failure"), 1u);
  EXPECT_EQ((*ctx)->Size(), 0u);

  // The runtime taken from the creation code is exactly the code a group has on the chain.
  const Address g = createGroup();
  {
    auto c = *tm->MakeClient();
    trans::ClientCloser closer(c);
    auto code = c->codeAt(g, std::nullopt);
    ASSERT_TRUE(code && !code->empty());
    EXPECT_TRUE(IsKnownGroupCode(*code));
    eth::Bytes cut(code->begin(), code->end() - 1);
    EXPECT_FALSE(IsKnownGroupCode(cut));
  }

  // A configuration that cannot be fetched; a long error text is logged cut to 200 bytes.
  auto f = (*ctx)->ChangeGroupStatus(g, true);
  ASSERT_FALSE(f);
  EXPECT_EQ(log.count("FAILED to enable oauth for group - fabric fetch failure"), 1u);
  GroupBindingContext longErr(
      chain.Maker(), [](auto&, auto&, auto) -> errors::Result<format::JWTVerifierConfig> {
        return std::unexpected(errors::Str(std::string(300, 'e')));
      },
      bindings, Options{.lg = log.lg()});
  ASSERT_FALSE(longErr.ChangeGroupStatus(g, true));
  EXPECT_EQ(log.field("FAILED to enable oauth for group - fabric fetch failure", "error"), std::string(200, 'e') + "...");

  // Re-enabling with another issuer replaces the stored entry of the earlier one.
  configure(g, "https://one.example", R"({"aud":"x"})");
  ASSERT_TRUE((*ctx)->ChangeGroupStatus(g, true));
  configure(g, "https://two.example", R"({"aud":"x"})");
  ASSERT_TRUE((*ctx)->ChangeGroupStatus(g, true));
  int stored = 0;
  ASSERT_TRUE(bindings->IterateActiveBindings([&](auto&, auto&, const std::string& issuer, auto&) -> errors::Result<void> {
    ++stored;
    EXPECT_EQ(issuer, "https://two.example");
    return {};
  }));
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(chain.OpenClients(), 1);  // the transaction manager's own
}

TEST(BindingClaims, AudienceAndFlattening) {
  struct Case {
    const char* claims;
    std::vector<std::string> aud;  // empty with error set: refused
    bool error = false;
  } cases[] = {
      {R"({"aud":"a, b"})", {"a", "b"}},
      {R"({"aud":" a ,,b "})", {"a", "", "b"}},
      {R"({"aud":["a b"]})", {"a b"}},
      {R"({"aud":[1, true]})", {"1", "true"}},
      {R"({"groups":"g"})", {}, true},
      {R"({"aud":5})", {}, true},
  };
  for (const auto& c : cases) {
    auto j = util::jsonutil::Parse(c.claims);
    ASSERT_TRUE(j);
    auto m = *errors::FromJson(*j).getIf<errors::MapPtr>();
    auto flat = flattenClaimsArrays(m);
    auto aud = handleAudienceClaims(*flat);
    if (c.error) {
      ASSERT_FALSE(aud) << c.claims;
      EXPECT_EQ(aud.error()->Message(), "invalid verifier definition - 'aud' is required in claims");
      continue;
    }
    ASSERT_TRUE(aud) << c.claims;
    EXPECT_EQ(*aud, c.aud) << c.claims;
    EXPECT_FALSE(flat->contains("aud"));
  }
  // Non-empty lists become lists of texts in a fresh map; empty lists and other values stay.
  auto m = *errors::FromJson(*util::jsonutil::Parse(R"({"g":[2.5,"x",false],"e":[],"n":3})")).getIf<errors::MapPtr>();
  auto flat = flattenClaimsArrays(m);
  EXPECT_EQ(flat->at("g").text(), "[2.5 x false]");
  EXPECT_TRUE((*flat->at("g").getIf<errors::ListPtr>())->at(0).is<std::string>());
  EXPECT_TRUE(m->at("g").getIf<errors::ListPtr>()->get()->at(0).is<double>());
  EXPECT_TRUE(flat->at("e").getIf<errors::ListPtr>()->get()->empty());
  EXPECT_EQ(flat->at("n").text(), "3");
}

}  // namespace
}  // namespace vyn::server::oauth_binding
