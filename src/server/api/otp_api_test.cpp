// The one-time code API over the real code store on eth/sim: a tenant owned by the KMS account.
#include "src/server/api/otp_api.hpp"

#include <gtest/gtest.h>

#include "eth/crypto/secp256k1.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/otp/definition.hpp"
#include "src/otp/http.hpp"
#include "src/otp/requests.hpp"
#include "src/otp/sim_fixture_test.hpp"
#include "src/server/svc/rights.hpp"
#include "src/server/api/testing.hpp"

namespace vyn::server::api {
namespace {

using ethutils::Param;

TEST(UnpackJSONParams, Forms) {
  EXPECT_TRUE(unpackJSONParams("")->empty());
  EXPECT_TRUE(unpackJSONParams("null")->empty());
  EXPECT_EQ(unpackJSONParams(R"([1,"a",{"b":2}])")->size(), 3u);
  EXPECT_FALSE(unpackJSONParams("{}"));
  EXPECT_FALSE(unpackJSONParams("[1,"));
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

}  // namespace
}  // namespace vyn::server::api
