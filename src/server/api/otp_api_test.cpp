// The one-time code API over the real code store on eth/sim: a tenant owned by the KMS account.
#include "src/server/api/otp_api.hpp"

#include <gtest/gtest.h>

#include "eth/crypto/secp256k1.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/otp/definition.hpp"
#include "src/otp/http.hpp"
#include "src/otp/requests.hpp"
#include "src/otp/sim_fixture_test.hpp"
#include "src/server/svc/rights.hpp"
#include "src/server/api/testing.hpp"
#include "src/server/vyn_db/testing.hpp"

namespace vyn::server::api {
namespace {

using ethutils::Param;

TEST(UnpackJSONParams, Forms) {
  EXPECT_TRUE(unpackJSONParams("")->empty());
  EXPECT_TRUE(unpackJSONParams("null")->empty());
  EXPECT_EQ(unpackJSONParams(R"([1,"a",{"b":2}])")->size(), 3u);
  EXPECT_FALSE(unpackJSONParams("{}"));
  EXPECT_FALSE(unpackJSONParams("[1,"));
  // JSON has no NUL: a text that goes on past one is refused, not read up to it.
  for (const std::string nul : {std::string("[1]\0[2]", 7), std::string("[1]\0", 4), std::string("\0[1]", 4),
                                std::string("null\0[1]", 8)})
    EXPECT_FALSE(unpackJSONParams(nul)) << nul.size();
}

class OtpApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { target = new otp::testing::SimTarget(); }
  static void TearDownTestSuite() {
    delete target;
    target = nullptr;
  }

  OtpApi api(bool kms = true) {
    OtpApiEnv env;
    env.makeClient = target->chain.Maker();
    if (kms) {
      auto tm = target->kms;
      env.makeStore = [tm](const format::id::ID& t) -> errors::Result<std::shared_ptr<otp::MetaHelper>> {
        return otp::MakeOTMetaHelper(t, tm);
      };
      env.kmsAddress = tm->GetAddress();
      env.kmsId = format::id::NewID(format::id::KMS, tm->GetAddress().view());
      env.trustProvider = auth::NewKeyedSecpTrustProvider(target->chain.keys[0]);
    }
    if (realRights) env.checkEditRights = editRights();
    else env.checkEditRights = [](const format::id::ID&, const eth::Address&) { return errors::Result<bool>(true); };
    env.makeIssuerUserAddress = [](std::string_view, std::string_view) {
      return errors::Result<eth::Address>(eth::Address{});
    };
    env.allot = std::chrono::seconds(900);
    env.replay = replay;
    return OtpApi(std::move(env));
  }
  static eth::Bytes sign(const std::vector<Param>& params, const eth::PrivateKey& key, bool clientPacking = true) {
    auto h = ethutils::HashParams(params, clientPacking);
    auto s = eth::Sign(h->view(), key);
    return eth::Bytes(s->begin(), s->end());
  }
  static int64_t now() { return SystemMillis(); }
  // Editor rights as the chain answers them.
  static EditRightsFunc editRights() {
    return [](const format::id::ID& obj, const eth::Address& who) -> errors::Result<bool> {
      auto c = target->chain.Maker()();
      if (!c) return std::unexpected(c.error());
      trans::ClientCloser closer(*c);
      return svc::EditRights(*c, obj, who);
    };
  }

  static inline otp::testing::SimTarget* target = nullptr;
  std::shared_ptr<ReplayGuard> replay = std::make_shared<ReplayGuard>();
  bool realRights = false;
};

TEST_F(OtpApiTest, CreateReadAndListADefinition) {
  const std::string t = target->tenantId.String();
  const int64_t ts = now();
  const std::string params = R"(["xpx:B","ntp:2"])";
  auto sig = sign({t, int32_t(5), params, int64_t(0), ts}, target->chain.keys[0]);
  auto made = api().CreateOTPInstance(t, 5, params, 0, ts, sig);
  ASSERT_TRUE(made) << errors::message(made.error());
  ASSERT_EQ(made->substr(0, 2), "B:");
  const std::string bare = made->substr(2);

  for (const std::string& asked : {*made, bare}) {
    auto info = api().GetOTPInfo(t, asked);
    ASSERT_TRUE(info) << errors::message(info.error());
    EXPECT_EQ(info->ID, bare);
  }
  EXPECT_EQ(errors::message(api().GetOTPInfo(t, "Q").error()), "OTP ID not found: Q");

  auto list = api().ListOTPInfo(t, 0, 100);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Total, int64_t(list->Defs.size()));
  EXPECT_GE(list->Total, 1);
  auto past = api().ListOTPInfo(t, list->Total, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(errors::message(past.error()),
            "requested offset exceeds returned results - result count " + std::to_string(list->Total));
  EXPECT_FALSE(api().ListOTPInfo(t, -1, 1));

  // The same signed call again is refused while its time is still good, also with its signature
  // malleated (S replaced by n - S, V flipped), which still recovers the owner.
  for (const auto& replayed : {sig, testing::MalleateSig(sig)}) {
    auto again = api().CreateOTPInstance(t, 5, params, 0, ts, replayed);
    ASSERT_FALSE(again);
    EXPECT_EQ(errors::message(again.error()), "signed call already used");
  }
}

TEST_F(OtpApiTest, CallerProofTimeAndTargetChecks) {
  const std::string t = target->tenantId.String();
  const std::string params = R"([12])";
  const int64_t ts = now();
  // Node packing recovers some other address: neither owner nor admin.
  auto wrongPacking = api().CreateOTPInstance(t, 1, params, 0, ts,
                                              sign({t, int32_t(1), params, int64_t(0), ts}, target->chain.keys[0], false));
  ASSERT_FALSE(wrongPacking);
  const std::string msg = errors::message(wrongPacking.error());
  EXPECT_TRUE(msg.find("is not currently an admin of target") != std::string::npos ||
              msg == "caller is not owner of target and target does not support admin interface")
      << msg;

  // The owner with a call 20 minutes old.
  const int64_t old = ts - 20 * 60'000;
  auto stale = api().CreateOTPInstance(t, 1, params, 0, old, sign({t, int32_t(1), params, int64_t(0), old}, target->chain.keys[0]));
  ASSERT_FALSE(stale);
  EXPECT_EQ(errors::message(stale.error()), "call timestamp is invalid - too old or to soon");

  // A library is no target for codes.
  const std::string lib = format::id::NewID(format::id::QLib, target->space.library.view()).String();
  auto badKind = api().CreateOTPInstance(lib, 1, params, 0, ts, sign({lib, int32_t(1), params, int64_t(0), ts}, target->chain.keys[0]));
  ASSERT_FALSE(badKind);
  EXPECT_EQ(errors::message(badKind.error()), "invalid type for target: currently space, tenant and group are supported");

  auto notKms = api(false).CreateOTPInstance(t, 1, params, 0, ts, sign({t, int32_t(1), params, int64_t(0), ts}, target->chain.keys[0]));
  ASSERT_FALSE(notKms);
  EXPECT_EQ(errors::message(notKms.error()), "must be KMS instance to create OTP");
}

// Definitions written straight into a target's metadata (as its owner may, with putMeta) pass none of the
// checks of creation. The owner of a tenant that the KMS administers writes some there: one naming content
// of another owner, one naming its own content, one claiming another target. A code is issued only to a
// caller who could have named those objects, and redeemed only when an owner or administrator of the
// target could have.
TEST_F(OtpApiTest, ForgedDefinitionsGrantNothing) {
  realRights = true;
  auto kms = target->kms;
  auto attacker = target->chain.Manager(1);
  auto victims = tests::chainsim::DeployContentSpace(*target->chain.Manager(2), 1);
  auto own = tests::chainsim::DeployContentSpace(*attacker, 1);
  ASSERT_TRUE(victims && own);
  auto client = *attacker->MakeClient();
  trans::ClientCloser closer(client);
  auto t2 = attacker->ExecWaitDeploy<contracts::build::BaseTenantSpace>([&](const eth::bind::TransactOpts& o) {
    return contracts::build::DeployBaseTenantSpace(o, client, target->space.space, "attacker", kms->GetAddress());
  });
  ASSERT_TRUE(t2) << errors::message(t2.error());
  const auto tenant2 = format::id::NewID(format::id::Tenant, t2->first.view());
  const std::string t = tenant2.String();
  auto qidOf = [](const eth::Address& a) { return format::id::NewID(format::id::Q, a.view()).String(); };
  const std::string victimQid = qidOf(victims->contents[0]), ownQid = qidOf(own->contents[0]);

  auto forge = [&](const std::string& qid, const format::id::ID& claimed, std::optional<eth::Address> maker = {}) {
    auto h = otp::MakeOTMetaHelper(tenant2, attacker);
    EXPECT_TRUE(h);
    auto d = otp::MakeNewOTPDef(
        **h, [](const format::id::ID&) -> errors::Err { return nullptr; }, claimed, otp::OTPCodeNTP,
        {"sen:12", "qid:" + qid}, 0, format::id::NewID(format::id::KMS, kms->GetAddress().view()), maker);
    (void)(*h)->Close();
    EXPECT_TRUE(d) << errors::message(d.error());
    return d->ID;
  };
  // The last one names the content's owner as its maker: a record the chain does not bear out (that owner
  // administers nothing of the tenant).
  const std::string foreign = forge(victimQid, tenant2), mine = forge(ownQid, tenant2),
                    elsewhere = forge(ownQid, target->tenantId),
                    claimedMaker = forge(victimQid, tenant2, target->chain.keys[2].address());

  // Issue, signed by the tenant's owner.
  auto issue = [&](const std::string& id) {
    const int64_t ts = now();
    const std::string params = R"(["eml:u1"])";
    return api().IssueOTPCode(t, id, params, ts, sign({t, id, params, ts}, target->chain.keys[1]));
  };
  auto refused = issue(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::message(refused.error()), "invalid operation - caller addr '" + attacker->GetAddress().hex() +
                                                  "' must have at least editor rights on target object '" + victimQid + "'");
  auto otherTarget = issue(elsewhere);
  ASSERT_FALSE(otherTarget);
  EXPECT_EQ(errors::message(otherTarget.error()),
            "OTP definition does not belong to the request target: " + target->tenantId.String());
  ASSERT_TRUE(issue(mine)) << "the owner's own content";

  // Redemption. Codes of the forged definitions, issued without the API's checks (as when a definition
  // is rewritten after its codes were issued).
  otp::testing::SimService sb(*target);
  sb.checkGrants = [&](const otp::OTPDef& d) {
    return CheckDefinitionGrants(d, target->chain.Maker(), editRights(), kms->GetAddress());
  };
  auto password = [&](const std::string& id) {
    auto h = otp::MakeOTMetaHelper(tenant2, kms);
    auto r = otp::GetOTPToken(id, {otp::Json("eml:u1")}, **h, sb.UserAddressFunc(), sb.Provider());
    (void)(*h)->Close();
    EXPECT_TRUE(r) << errors::message(r.error());
    return r->Token;
  };
  auto redeem = [&](const std::string& id) {
    otp::HTTPRequest in{"POST", "/otp/ntp/" + t + "/" + id, {}, "127.0.0.1:5000",
                        otp::Json{{"_PASSWORD", password(id)}, {"_EMAIL", "u1"}}.dump(), false};
    return otp::HandleHTTPRequest(sb, in, nullptr);
  };
  for (const auto& id : {foreign, claimedMaker}) {
    auto reply = redeem(id);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "authorization validation failure: invalid OTP definition - no owner or admin of target '" +
                              t + "' may grant its objects");
  }
  auto elsewhereReply = redeem(elsewhere);
  EXPECT_EQ(elsewhereReply.status, 403);
  EXPECT_EQ(elsewhereReply.body, "authorization validation failure: OTP definition does not belong to the request target: " +
                                     target->tenantId.String());
  EXPECT_EQ(sb.redemptions.load(), 0);
  // Nothing was counted for the refused redemptions.
  auto h = otp::MakeOTMetaHelper(tenant2, kms);
  EXPECT_EQ(*(*h)->GetSegmentCounter(eth::asBytes(otp::SegmentKey(foreign, 0)), 0), 0u);
  (void)(*h)->Close();
  // The owner's own content: the content's owner administers the target and may edit it.
  EXPECT_EQ(redeem(mine).status, 200);
  EXPECT_EQ(sb.redemptions.load(), 1);
}

// The tenant's owner writes into the tenant's metadata whatever it likes, and enlists whom it likes as its
// admins (no consent asked). A code still grants only what the account that wrote its definition could
// grant: forged definitions, and definitions rewritten after their codes were issued, grant nothing of
// someone else's content; definitions made through the API by the owner or an admin keep working.
TEST_F(OtpApiTest, CodesGrantOnlyWhatTheirDefinitionsWriterMay) {
  realRights = true;
  auto kms = target->kms;
  auto owner = target->chain.Manager(1), victim = target->chain.Manager(2), admin = target->chain.Manager(3);
  auto ownerContent = tests::chainsim::DeployContentSpace(*owner, 1);
  auto victimContent = tests::chainsim::DeployContentSpace(*victim, 1);
  auto adminContent = tests::chainsim::DeployContentSpace(*admin, 1);
  ASSERT_TRUE(ownerContent && victimContent && adminContent);
  auto client = *owner->MakeClient();
  trans::ClientCloser closer(client);
  namespace cb = contracts::build;
  auto deployed = owner->ExecWaitDeploy<cb::BaseTenantSpace>([&](const eth::bind::TransactOpts& o) {
    return cb::DeployBaseTenantSpace(o, client, target->space.space, "owned", kms->GetAddress());
  });
  ASSERT_TRUE(deployed) << errors::message(deployed.error());
  const auto tenant = format::id::NewID(format::id::Tenant, deployed->first.view());
  const std::string t = tenant.String();
  // Its admin group: the admin who agreed, and the victim, who was never asked.
  auto group = owner->ExecWaitDeploy<cb::BaseAccessControlGroup>([&](const eth::bind::TransactOpts& o) {
    return cb::DeployBaseAccessControlGroup(o, client, target->space.space);
  });
  ASSERT_TRUE(group) << errors::message(group.error());
  auto g = *cb::NewBaseAccessControlGroup(group->first, client);
  auto ten = *cb::NewBaseTenantSpace(deployed->first, client);
  const auto adminGroupId = ten.GROUPIDADMIN(nullptr);
  ASSERT_FALSE(adminGroupId.err);
  for (const auto& who : {victim->GetAddress(), admin->GetAddress()})
    ASSERT_TRUE(owner->ExecWaitTrans([&](const auto& o) { return g.GrantAccess(o, who); }, true));
  ASSERT_TRUE(owner->ExecWaitTrans([&](const auto& o) { return ten.AddGroup(o, adminGroupId.value, group->first); }, true));
  ASSERT_TRUE(CheckOwnerOrAdmin(target->chain.Maker(), tenant, victim->GetAddress())) << "the victim is enlisted";

  auto qidOf = [](const eth::Address& a) { return format::id::NewID(format::id::Q, a.view()).String(); };
  const std::string ownerQid = qidOf(ownerContent->contents[0]), victimQid = qidOf(victimContent->contents[0]),
                    adminQid = qidOf(adminContent->contents[0]);

  // Through the API, signed by the account that defines, issues or updates.
  auto create = [&](const eth::PrivateKey& key, const std::string& qid) {
    const int64_t ts = now();
    const std::string params = R"(["sen:12","ntp:3","qid:)" + qid + R"("])";
    auto made = api().CreateOTPInstance(t, 4, params, 0, ts, sign({t, int32_t(4), params, int64_t(0), ts}, key));
    EXPECT_TRUE(made) << errors::message(made.error());
    return made ? *made : std::string();
  };
  auto issue = [&](const eth::PrivateKey& key, const std::string& id) {
    const int64_t ts = now();
    const std::string params = R"(["eml:u1"])";
    return api().IssueOTPCode(t, id, params, ts, sign({t, id, params, ts}, key));
  };
  auto update = [&](const eth::PrivateKey& key, const std::string& id, const std::string& params) {
    const int64_t ts = now();
    return api().UpdateOTPInstance(t, id, "update", params, ts, sign({t, id, std::string("update"), params, ts}, key));
  };
  // Straight into the tenant's metadata, as its owner may: a definition of its choosing, or a stored one
  // with some parameters changed.
  auto meta = [&] { return *otp::MakeOTMetaHelper(tenant, owner); };
  auto forge = [&](const std::string& qid, std::optional<eth::Address> maker) {
    auto h = meta();
    auto d = otp::MakeNewOTPDef(
        *h, [](const format::id::ID&) -> errors::Err { return nullptr; }, tenant, otp::OTPCodeNTP,
        {"sen:12", "ntp:3", "qid:" + qid}, 0, format::id::NewID(format::id::KMS, kms->GetAddress().view()), maker);
    (void)h->Close();
    EXPECT_TRUE(d) << errors::message(d.error());
    return d->ID;
  };
  auto rewrite = [&](const std::string& id, const otp::Params& changes) {
    auto h = meta();
    auto raw = h->GetFunc(eth::asBytes(id));
    ASSERT_TRUE(raw);
    auto d = otp::DefFromWrite(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    ASSERT_TRUE(d);
    for (const auto& [k, v] : changes) d->Params.insert_or_assign(k, v);
    ASSERT_FALSE(h->StoreFunc(eth::asBytes(id), eth::asBytes(*d->Write())));
    (void)h->Close();
  };

  otp::testing::SimService sb(*target);
  sb.checkGrants = [&](const otp::OTPDef& d) {
    return CheckDefinitionGrants(d, target->chain.Maker(), editRights(), kms->GetAddress());
  };
  // A code issued without the API's checks (as the owner may have before rewriting its definition).
  auto passwordOf = [&](const std::string& id) {
    auto h = *otp::MakeOTMetaHelper(tenant, kms);
    auto r = otp::GetOTPToken(id, {otp::Json("eml:u1")}, *h, sb.UserAddressFunc(), sb.Provider());
    (void)h->Close();
    EXPECT_TRUE(r) << errors::message(r.error());
    return r ? r->Token : std::string();
  };
  auto redeem = [&](const std::string& id, const std::string& password) {
    otp::HTTPRequest in{"POST", "/otp/ntp/" + t + "/" + id, {}, "127.0.0.1:5000",
                        otp::Json{{"_PASSWORD", password}, {"_EMAIL", "u1"}}.dump(), false};
    return otp::HandleHTTPRequest(sb, in, nullptr);
  };
  auto redeemed = [&](const std::string& id) {
    auto h = *otp::MakeOTMetaHelper(tenant, kms);
    auto n = *h->GetSegmentCounter(eth::asBytes(otp::SegmentKey(id, 0)), 0);
    (void)h->Close();
    return n;
  };
  const std::string refusal =
      "authorization validation failure: invalid OTP definition - no owner or admin of target '" + t +
      "' may grant its objects";
  auto expectRefused = [&](const std::string& id, const std::string& password, const char* what) {
    const int before = sb.redemptions.load();
    auto reply = redeem(id, password);
    EXPECT_EQ(reply.status, 403) << what;
    EXPECT_EQ(reply.body, refusal) << what;
    EXPECT_EQ(sb.redemptions.load(), before) << what << ": no token";
    EXPECT_EQ(redeemed(id), 0u) << what << ": nothing counted";
  };

  // The enlisted victim named as the maker of a definition of the victim's content: without a proof, or
  // with one that is no proof of the KMS key (signed by the owner).
  const std::string enlisted = forge(victimQid, victim->GetAddress());
  expectRefused(enlisted, passwordOf(enlisted), "victim named as maker");
  const std::string falseProof = forge(victimQid, std::nullopt);
  {
    auto h = meta();
    auto raw = h->GetFunc(eth::asBytes(falseProof));
    auto d = *otp::DefFromWrite(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    (void)h->Close();
    ASSERT_FALSE(otp::ProveDefMaker(d, victim->GetAddress(), *auth::NewKeyedSecpTrustProvider(target->chain.keys[1])));
    rewrite(falseProof, d.Params);
  }
  expectRefused(falseProof, passwordOf(falseProof), "proof of another key");

  // Made and issued through the API by the owner, then rewritten to name the victim's content (and the
  // victim as its maker): the proof the definition carries no longer holds.
  const std::string madeByOwner = create(target->chain.keys[1], ownerQid);
  auto ownerCode = issue(target->chain.keys[1], madeByOwner);
  ASSERT_TRUE(ownerCode) << errors::message(ownerCode.error());
  rewrite(madeByOwner, {{"qid", victimQid}});
  expectRefused(madeByOwner, ownerCode->Token, "rewritten after issue");
  rewrite(madeByOwner, {{"qid", victimQid}, {std::string(otp::kDefMakerParam), eth::toChecksumHex(victim->GetAddress())}});
  expectRefused(madeByOwner, ownerCode->Token, "rewritten with the victim as maker");
  auto issuedAgain = issue(target->chain.keys[1], madeByOwner);
  EXPECT_FALSE(issuedAgain) << "nor is a code issued from it";

  // What the owner and the admin define through the API works: the owner's content, and the admin's,
  // which only the admin's proven consent grants; also after the admin updates it.
  const std::string ownerDef = create(target->chain.keys[1], ownerQid);
  auto ownerDefCode = issue(target->chain.keys[1], ownerDef);
  ASSERT_TRUE(ownerDefCode) << errors::message(ownerDefCode.error());
  EXPECT_EQ(redeem(ownerDef, ownerDefCode->Token).status, 200);
  const std::string adminDef = create(target->chain.keys[3], adminQid);
  auto adminCode = issue(target->chain.keys[3], adminDef);
  ASSERT_TRUE(adminCode) << errors::message(adminCode.error());
  auto first = redeem(adminDef, adminCode->Token);
  EXPECT_EQ(first.status, 200) << first.body;
  auto updated = update(target->chain.keys[3], adminDef, R"(["ntp:5"])");
  ASSERT_TRUE(updated) << errors::message(updated.error());
  auto second = redeem(adminDef, adminCode->Token);
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(redeemed(adminDef), 2u);
  // The same definition written by the owner without the admin's proof grants nothing of the admin's.
  rewrite(adminDef, {{"ntp", "9"}});
  const int before = sb.redemptions.load();
  auto third = redeem(adminDef, adminCode->Token);
  EXPECT_EQ(third.status, 403);
  EXPECT_EQ(third.body, refusal);
  EXPECT_EQ(sb.redemptions.load(), before);
  EXPECT_EQ(redeemed(adminDef), 2u);
}

// The tenant's owner writes "qid" and "gid" into definitions in every form a reader of the redemption
// takes, and in forms none does. Every object named in a form that is read is judged, at issue and at
// redemption; a form the checks cannot judge is refused at both.
TEST_F(OtpApiTest, ObjectsAreJudgedInEveryFormTheyAreWrittenIn) {
  realRights = true;
  auto kms = target->kms;
  auto owner = target->chain.Manager(1), victim = target->chain.Manager(2);
  auto own = tests::chainsim::DeployContentSpace(*owner, 1);
  ASSERT_TRUE(own);
  auto client = *owner->MakeClient();
  trans::ClientCloser closer(client);
  namespace cb = contracts::build;
  auto deployed = owner->ExecWaitDeploy<cb::BaseTenantSpace>([&](const eth::bind::TransactOpts& o) {
    return cb::DeployBaseTenantSpace(o, client, target->space.space, "forms", kms->GetAddress());
  });
  ASSERT_TRUE(deployed) << errors::message(deployed.error());
  auto groupOf = [&](const trans::TransManPtr& m) {
    auto c = *m->MakeClient();
    trans::ClientCloser cc(c);
    auto g = m->ExecWaitDeploy<cb::BaseAccessControlGroup>([&](const eth::bind::TransactOpts& o) {
      return cb::DeployBaseAccessControlGroup(o, c, target->space.space);
    });
    EXPECT_TRUE(g) << errors::message(g.error());
    return format::id::NewID(format::id::Group, g->first.view()).String();
  };
  const std::string ownGroup = groupOf(owner), victimGroup = groupOf(victim);
  const auto tenant = format::id::NewID(format::id::Tenant, deployed->first.view());
  const std::string t = tenant.String();
  const std::string ownQid = format::id::NewID(format::id::Q, own->contents[0].view()).String();
  const std::string ownerHex = owner->GetAddress().hex();
  const std::string noRights = "invalid operation - caller addr '" + ownerHex +
                               "' must have at least editor rights on target object '" + victimGroup + "'";
  const std::string gidForm = "invalid OTP definition - 'gid' must be a text or a list of texts";
  const std::string qidForm = "invalid OTP definition - 'qid' must be a text";

  using otp::Json;
  struct Case {
    const char* name;
    Json qid;                      // null: the owner's content as a text
    std::optional<Json> gid;       // none: no "gid"
    std::string issueRefusal;      // the start of the refusal; empty: granted
  };
  const Case cases[] = {
      {"own group as text", nullptr, Json(ownGroup), ""},
      {"own group in a list", nullptr, Json::array({ownGroup}), ""},
      {"another's group as text", nullptr, Json(ownGroup + "," + victimGroup), noRights},
      {"another's group in a list", nullptr, Json::array({victimGroup}), noRights},
      {"another's group after the own in a list", nullptr, Json::array({ownGroup, victimGroup}), noRights},
      {"a list holding a number", nullptr, Json::array({victimGroup, 1}), gidForm},
      {"a list in a list", nullptr, Json::array({Json::array({victimGroup})}), gidForm},
      {"an object", nullptr, Json{{"g", victimGroup}}, gidForm},
      {"content in a list", Json::array({ownQid}), std::nullopt, qidForm},
  };

  otp::testing::SimService sb(*target);
  sb.checkGrants = [&](const otp::OTPDef& d) {
    return CheckDefinitionGrants(d, target->chain.Maker(), editRights(), kms->GetAddress());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight into the tenant's metadata by its owner.
    std::string id;
    {
      auto h = *otp::MakeOTMetaHelper(tenant, owner);
      auto d = otp::MakeNewOTPDef(
          *h, [](const format::id::ID&) -> errors::Err { return nullptr; }, tenant, otp::OTPCodeNTP,
          {"sen:12", "ntp:3", "qid:" + ownQid}, 0, format::id::NewID(format::id::KMS, kms->GetAddress().view()));
      ASSERT_TRUE(d) << errors::message(d.error());
      if (!c.qid.is_null()) d->Params.insert_or_assign("qid", c.qid);
      if (c.gid) d->Params.insert_or_assign("gid", *c.gid);
      ASSERT_FALSE(h->StoreFunc(eth::asBytes(d->ID), eth::asBytes(*d->Write())));
      (void)h->Close();
      id = d->ID;
    }
    const int64_t ts = now();
    const std::string params = R"(["eml:u1"])";
    auto issued = api().IssueOTPCode(t, id, params, ts, sign({t, id, params, ts}, target->chain.keys[1]));
    // Redeemed with a code issued without the API's checks, as one issued before a rewrite would be.
    std::string password;
    {
      auto h = *otp::MakeOTMetaHelper(tenant, kms);
      auto r = otp::GetOTPToken(id, {Json("eml:u1")}, *h, sb.UserAddressFunc(), sb.Provider());
      (void)h->Close();
      ASSERT_TRUE(r) << errors::message(r.error());
      password = r->Token;
    }
    otp::HTTPRequest in{"POST", "/otp/ntp/" + t + "/" + id, {}, "127.0.0.1:5000",
                        Json{{"_PASSWORD", password}, {"_EMAIL", "u1"}}.dump(), false};
    const int before = sb.redemptions.load();
    auto reply = otp::HandleHTTPRequest(sb, in, nullptr);
    if (c.issueRefusal.empty()) {
      EXPECT_TRUE(issued) << errors::message(issued.error());
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(sb.redemptions.load(), before + 1);
    } else {
      ASSERT_FALSE(issued);
      EXPECT_TRUE(errors::message(issued.error()).starts_with(c.issueRefusal)) << errors::message(issued.error());
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "authorization validation failure: invalid OTP definition - no owner or admin of target '" +
                                t + "' may grant its objects");
      EXPECT_EQ(sb.redemptions.load(), before);
    }
  }
}

// The signed calls taken are kept in the node's database: the same call sent again after a restart is
// refused while its time is good, whether it creates a definition or issues a code.
TEST_F(OtpApiTest, ASignedCallIsNotTakenAgainAfterARestart) {
  vyn_db::testing::TempStore store;
  auto guard = [&] { return std::make_shared<ReplayGuard>(nullptr, std::make_shared<vyn_db::UsedCallDB>(store.db)); };
  replay = guard();
  const std::string t = target->tenantId.String();
  const int64_t ts = now();
  const std::string defParams = R"(["sen:12","ntp:2"])";
  const auto createSig = sign({t, int32_t(4), defParams, int64_t(0), ts}, target->chain.keys[0]);
  auto made = api().CreateOTPInstance(t, 4, defParams, 0, ts, createSig);
  ASSERT_TRUE(made) << errors::message(made.error());
  const std::string id = *made, params = R"(["eml:u1"])";
  const auto issueSig = sign({t, id, params, ts}, target->chain.keys[0]);
  ASSERT_TRUE(api().IssueOTPCode(t, id, params, ts, issueSig));

  replay.reset();
  store.Reopen();
  replay = guard();
  auto reissued = api().IssueOTPCode(t, id, params, ts, issueSig);
  ASSERT_FALSE(reissued);
  EXPECT_EQ(errors::message(reissued.error()), "signed call already used");
  auto remade = api().CreateOTPInstance(t, 4, defParams, 0, ts, createSig);
  ASSERT_FALSE(remade);
  EXPECT_EQ(errors::message(remade.error()), "signed call already used");
  // Another call of the same time is taken.
  const std::string other = R"(["eml:u2"])";
  EXPECT_TRUE(api().IssueOTPCode(t, id, other, ts, sign({t, id, other, ts}, target->chain.keys[0])));
}

}  // namespace
}  // namespace vyn::server::api
